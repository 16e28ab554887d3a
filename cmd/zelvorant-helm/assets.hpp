#pragma once
// The interface files (frontend/dist) compiled into the client.

#include <optional>
#include <string_view>

#include "pkg/shell/shell.hpp"

namespace zelvorant::helm {

// The file at path ("index.html", "assets/index-abc.js"), or nullopt.
std::optional<shell::Asset> FindAsset(std::string_view path);

}  // namespace zelvorant::helm
