/*
 * Builds timestamped log lines and hands each finished line to a replaceable sink. A message first
 * passes the level check, then gets prefix, local time and level tag, and goes to a copy of the
 * sink taken under the mutex. The sinks made here write to a file descriptor that they never
 * close.
 */
#include "pkg/core/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "pkg/core/strings.hpp"

namespace zelvorant::core {

namespace {
constexpr char kWorkerPrefix[] = "[ZELVORANT:worker] ";
// Indexed by the numeric value of LogLevel, so the order must match the enum; info has an empty
// slot.
constexpr const char* kLevelTags[] = {"error: ", "warn: ", "", "debug: "};
}

Logger::Logger(Sink sink, std::string prefix, bool microseconds)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), micro_(microseconds) {}

Logger::Sink Logger::FdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // write may take only part of the line, so the loop sends the rest; an error other than
      // EINTR drops what is left.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  };
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  const std::string word = ToLowerUnicode(TrimSpace(text));
  if (word == "error") return LogLevel::kError;
  if (word == "warn") return LogLevel::kWarn;
  if (word == "info") return LogLevel::kInfo;
  if (word == "debug") return LogLevel::kDebug;
  return std::nullopt;
}

void Logger::PrintAt(LogLevel level, std::string_view msg) {
  // Higher numbers are more verbose: at the default kInfo (2), kDebug (3) is dropped and kWarn (1)
  // passes.
  if (static_cast<int>(level) > level_.load()) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  if (micro_) {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
  } else {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  std::string line;
  line.reserve(prefix_.size() + 32 + msg.size());
  line += prefix_;
  line += stamp;
  if (level != LogLevel::kInfo) line += kLevelTags[static_cast<int>(level)];
  line.append(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  // The sink is copied out so a slow terminal never blocks SetSink; FdSink writes the line in one
  // call for lines below the pipe buffer size, which keeps lines whole across threads.
  if (sink) sink(line);
}

// The swap leaves the old sink in the parameter. A PrintAt that copied it before the swap may
// still call it after this returns.
Logger::Sink Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  std::swap(sink, sink_);
  return sink;
}

std::shared_ptr<Logger> NewWorkerLogger() {
  return std::make_shared<Logger>(Logger::FdSink(STDOUT_FILENO), kWorkerPrefix, true);
}

Logger& StdLogger() {
  // Never deleted, so code that runs during static destruction can still log.
  static Logger* logger = new Logger(Logger::FdSink(STDERR_FILENO), "", false);
  return *logger;
}

}  // namespace zelvorant::core
