#pragma once
// The client's own log file: every line the window, browser mode or zelvorant-node logs also goes
// to <per-user configuration folder>/zelvorant-helm/logs/client.log (folder 0700, file 0600),
// with secrets taken out first. At 10 MiB the file becomes client.log.1 (older ones move up to
// .3, the oldest is dropped) and a fresh one starts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"

namespace zelvorant::clientlog {

inline constexpr char kFileName[] = "client.log";
inline constexpr uint64_t kRotateBytes = uint64_t{10} << 20;
inline constexpr int kKeep = 3;

// <per-user configuration folder>/zelvorant-helm/logs
core::Result<std::string> LogsDir();

// Secrets out of one line: bearer tokens, the values of token, password and secret fields (JSON
// or key=value) and passwords in addresses become "[hidden]".
std::string Scrub(std::string_view line);

class LogFile {
 public:
  // Creates dir (0700) and opens dir/client.log for appending (0600).
  static core::Result<std::shared_ptr<LogFile>> Open(const std::string& dir, uint64_t rotate_bytes = kRotateBytes);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the line scrubbed, in one write; rotates first when it would pass the limit. Another
  // process appending to the same file is fine: a rotation it made is noticed and followed.
  void Write(std::string_view line);
  const std::string& path() const { return path_; }

 private:
  LogFile(std::string dir, uint64_t rotate_bytes) : dir_(std::move(dir)), path_(core::JoinPath(dir_, kFileName)), limit_(rotate_bytes) {}
  core::Result<void> openLocked() REQUIRES(mu_);
  void rotateLocked() REQUIRES(mu_);

  const std::string dir_;
  const std::string path_;
  const uint64_t limit_;
  core::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  uint64_t size_ GUARDED_BY(mu_) = 0;
};

// The logger writes each line, scrubbed, to terminal (empty: nowhere) and to the file.
void Attach(const std::shared_ptr<LogFile>& file, core::Logger& logger, core::Logger::Sink terminal);

// Opens the client log in LogsDir() and attaches the standard logger (terminal: standard error)
// at level. nullptr, after one line on standard error, when the file cannot be opened: the
// terminal still gets every line.
std::shared_ptr<LogFile> Start(core::LogLevel level);

}  // namespace zelvorant::clientlog
