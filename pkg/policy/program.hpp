#pragma once
// Private to pkg/policy: runs one of the small system programs the sources ask.

#include <string>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::policy::internal {

// The program's standard output; fails when it cannot start, runs past a few seconds or exits
// non-zero, naming argv[0].
[[nodiscard]] core::Result<std::string> RunProgram(const std::vector<std::string>& argv);

}  // namespace zelvorant::policy::internal
