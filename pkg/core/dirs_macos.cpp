/*
 * Finds the per-user config directory under the home directory and asks dyld for the running
 * program's path.
 */
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>

#include "pkg/core/files.hpp"

namespace zelvorant::core {

Result<std::string> UserConfigDir() {
  auto home = UserHomeDir();
  if (!home.ok()) return home.error();
  return JoinPath(*home, "Library/Application Support");
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // Nonzero means the path did not fit in buf.
  if (_NSGetExecutablePath(buf, &size) != 0) return Error::New("cannot find executable path");
  return std::string(buf);
}

}  // namespace zelvorant::core
