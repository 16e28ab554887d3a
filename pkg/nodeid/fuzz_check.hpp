#pragma once
// Properties the fuzz target checks on arbitrary input; the tests replay the seed corpus through it.

#include <string>
#include <string_view>

namespace zelvorant::nodeid {

// Writes content as node_id under the current configuration directory, then checks that Ensure
// returns a stored UUID as stored (file untouched), refuses a file beyond the 4096-byte cap (file
// untouched) and replaces anything else with a fresh one.
// Empty when all holds; otherwise what failed.
std::string checkNodeIdFile(std::string_view content);

}  // namespace zelvorant::nodeid
