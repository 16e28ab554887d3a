#pragma once
// Files and per-user directories.

#include <string>
#include <string_view>

#include "pkg/core/error.hpp"

namespace zelvorant::core {

// Whole file. A missing file fails with an error of kind kNotExist.
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path with mode (for a new file) and writes data.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Writes path + ".tmp" (a fresh file with mode, replacing an earlier temporary file), then renames
// it over path in one step, so readers see the old or the new content whole. On failure the old
// file is untouched.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// Creates path and missing parents with mode; existing directories keep theirs.
Result<void> MkdirAll(const std::string& path, unsigned mode);
// Removes a file; a missing file fails with kind kNotExist.
Result<void> RemoveFile(const std::string& path);
// True when path exists (following links) and is not a directory.
bool IsFile(const std::string& path);
bool IsDir(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

// $HOME, which must be set and absolute.
Result<std::string> UserHomeDir();
// macOS: ~/Library/Application Support. Linux: $XDG_CONFIG_HOME (absolute), else ~/.config.
Result<std::string> UserConfigDir();
// Path of the running executable as the system reports it; "cannot find executable path" when it
// does not.
Result<std::string> ExecutablePath();
// Finds a program on PATH as a shell would (names with a "/" are used as given).
Result<std::string> LookPath(const std::string& name);

}  // namespace zelvorant::core
