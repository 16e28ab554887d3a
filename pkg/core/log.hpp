#pragma once
// The two loggers: the worker logger (standard output, "[ZELVORANT:worker] " prefix, microseconds)
// and the process-wide standard logger (standard error, seconds). Each line is written with one
// write call under a lock, so lines from several threads never interleave.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/format.hpp"

namespace zelvorant::core {

// How much a logger writes: each level includes those above it. Info is the default, and lines
// printed without a level are info.
enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };
// "error", "warn", "info" or "debug", any case, blanks around ignored; nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger(Sink sink, std::string prefix, bool microseconds);

  // Writes prefix, local date and time, a blank, msg, and a line feed when msg lacks one.
  // An info line.
  void Print(std::string_view msg) { PrintAt(LogLevel::kInfo, msg); }
  template <typename... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }
  // A line at a level: dropped when the logger's level is lower; error, warning and debug lines
  // carry "error: ", "warn: " or "debug: " after the time.
  void PrintAt(LogLevel level, std::string_view msg);
  void SetLevel(LogLevel level) { level_.store(static_cast<int>(level)); }
  // Replaces the destination (tests capture lines this way). Returns the previous one.
  Sink SetSink(Sink sink);

  static Sink FdSink(int fd);

 private:
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
  const std::string prefix_;
  const bool micro_;
  std::atomic<int> level_{static_cast<int>(LogLevel::kInfo)};
};

// The worker logger of the mining service: standard output, "[ZELVORANT:worker] ", microseconds.
std::shared_ptr<Logger> NewWorkerLogger();
// The process-wide standard logger on standard error.
Logger& StdLogger();

template <typename... A>
void Logf(std::string_view fmt, const A&... args) {
  StdLogger().Print(Sprintf(fmt, args...));
}

}  // namespace zelvorant::core
