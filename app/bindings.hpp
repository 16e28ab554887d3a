#pragma once
// The bound methods of App as the interface calls them: by name, with a JSON array of arguments,
// answering one JSON value (null for methods without a result) or the method's error.

#include <string>
#include <vector>

#include "app/app.hpp"

namespace zelvorant::app {

// Every exported method, as offered under window.go.main.App.
const std::vector<std::string>& BoundMethodNames();

// How many arguments method takes (0 for an unknown one).
size_t BoundMethodArity(const std::string& method);

// Calls method with args (a JSON array; missing string arguments read as ""). An unknown method
// (not_found), more arguments than it takes or an argument of the wrong type (invalid_input) fails
// with a one-line message and calls nothing.
[[nodiscard]] core::Result<std::string> CallBound(App& app, const std::string& method, const core::Json& args);

}  // namespace zelvorant::app
