#pragma once
// Properties the fuzz target checks on arbitrary input; the tests replay the seed corpus through it.

#include <string>
#include <string_view>

namespace zelvorant::envloader {

// Empty when ParseDotenv behaves on text; otherwise what went wrong.
std::string checkDotenv(std::string_view text);

}  // namespace zelvorant::envloader
