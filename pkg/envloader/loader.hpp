#pragma once
// Internal parts of Init, declared for this package's tests.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::envloader {

using Merged = std::map<std::string, std::string>;

using Report = std::function<void(const std::string&)>;

// Copies the pairs of the .env file at path into merged, replacing earlier values. A file that
// cannot be read changes nothing and reports nothing; each line skipped goes to report.
void mergeFile(const std::string& path, Merged& merged, const Report& report);

// The directory holding the running executable, symbolic links resolved.
[[nodiscard]] core::Result<std::string> exeDir();

// Init with its sources replaceable: the defaults text, the executable-directory lookup and where
// skipped lines are reported (unset: the standard logger, prefixed "envloader: ").
struct Sources {
  std::string_view defaults;
  std::function<core::Result<std::string>()> exeDir;
  Report report;
};
[[nodiscard]] core::Result<void> initFrom(const Sources& sources);

}  // namespace zelvorant::envloader
