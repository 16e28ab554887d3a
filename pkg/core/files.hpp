#pragma once
// Files and per-user directories.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.hpp"

namespace zelvorant::core {

// Whole file. A missing file fails with an error of kind kNotExist.
Result<std::string> ReadFile(const std::string& path);
// Whole file, refused when it holds more than max_bytes: "read <path>: file is larger than <N>
// bytes", recognised by IsFileTooLarge. Never reads more than max_bytes + 1 bytes, so a huge or
// endless file costs no memory. A missing file fails with kind kNotExist.
Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes);
bool IsFileTooLarge(const Error& err);
// The last max_lines non-blank lines (trimmed) of at most the last max_bytes of a text file; a tail
// cut inside a line starts at the next whole one. A missing file gives no lines.
Result<std::vector<std::string>> TailLines(const std::string& path, size_t max_lines, size_t max_bytes);
// Creates or truncates path with mode (for a new file) and writes data.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);
// Writes a fresh temporary file beside path (path + "." + random + ".tmp", created with mode), then
// renames it over path in one step, so readers see the old or the new content whole. The name is
// unique per write, so writers in other threads or processes never share (and truncate) one
// temporary file; the last rename wins. The folder is synced after the rename, so the new name
// survives a power loss once this returns. On failure the old file is untouched and the temporary
// file is removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// Creates path and missing parents with mode; existing directories keep theirs.
Result<void> MkdirAll(const std::string& path, unsigned mode);
// Removes a file; a missing file fails with kind kNotExist.
Result<void> RemoveFile(const std::string& path);
// Renames from over to in one step (same file system).
Result<void> RenameFile(const std::string& from, const std::string& to);

// An exclusive advisory lock (flock) on a lock file, held until the object is destroyed. It orders
// cooperating writers in other processes and, since each lock holds its own open file, threads of
// this process too. Nothing stops a writer that does not take it.
class FileLock {
 public:
  // Opens (creating with mode 0600) the lock file and waits for the lock.
  static Result<FileLock> Acquire(const std::string& lock_path);
  // Like Acquire without waiting: when another open file holds the lock, fails with *busy set and
  // *holder the text that holder published (empty when it has not yet).
  static Result<FileLock> TryAcquire(const std::string& lock_path, bool* busy, std::string* holder);
  // Replaces the lock file's content (the holder's pid, say) through the held descriptor.
  Result<void> Publish(std::string_view text);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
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
