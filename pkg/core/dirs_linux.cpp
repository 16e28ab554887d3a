/*
 * Finds the per-user config directory and the running program's path on Linux, from the
 * environment and /proc; failures come back as an Error.
 */
#include <unistd.h>

#include <climits>

#include "pkg/core/files.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::core {

Result<std::string> UserConfigDir() {
  std::string xdg = Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return Error::New("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  // Tested before UserHomeDir so that the error can name both variables.
  if (Getenv("HOME").empty()) return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  auto home = UserHomeDir();
  if (!home.ok()) return home.error();
  return JoinPath(*home, ".config");
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so n alone sets the string's length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error::New("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace zelvorant::core
