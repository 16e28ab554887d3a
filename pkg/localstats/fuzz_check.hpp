#pragma once
// Properties the fuzz target checks on arbitrary input; the tests replay the seed corpus through it.

#include <string>
#include <string_view>

namespace zelvorant::localstats {

// Writes content as the totals file under the current configuration directory, then checks that a
// save always succeeds, moves a file that does not load aside unchanged (and only such a file),
// reads back, and rewrites a file it wrote byte for byte. Empty when all holds; otherwise what
// failed.
std::string checkStatsFile(std::string_view content);

}  // namespace zelvorant::localstats
