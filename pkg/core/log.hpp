#pragma once
// The two loggers: the worker logger (standard output, "[ZELVORANT:worker] " prefix, microseconds)
// and the process-wide standard logger (standard error, seconds). Each line is written with one
// write call under a lock, so lines from several threads never interleave.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/core/format.hpp"

namespace zelvorant::core {

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logger(Sink sink, std::string prefix, bool microseconds);

  // Writes prefix, local date and time, a blank, msg, and a line feed when msg lacks one.
  void Print(std::string_view msg);
  template <typename... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }
  // Replaces the destination (tests capture lines this way). Returns the previous one.
  Sink SetSink(Sink sink);

  static Sink FdSink(int fd);

 private:
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
  const std::string prefix_;
  const bool micro_;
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
