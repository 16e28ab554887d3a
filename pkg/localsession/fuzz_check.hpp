#pragma once
// Properties the fuzz target checks on arbitrary input; the tests replay the seed corpus through it.

#include <string>
#include <string_view>

namespace zelvorant::localsession {

// Writes content as the session file under the current configuration directory, then checks Load
// and a Save/Load round trip of content as a token. Empty when all holds; otherwise what failed.
std::string checkSessionFile(std::string_view content);

}  // namespace zelvorant::localsession
