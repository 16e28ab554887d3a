#include "pkg/core/log.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace zelvorant::core {

namespace {
constexpr char kWorkerPrefix[] = "[ZELVORANT:worker] ";
}

Logger::Logger(Sink sink, std::string prefix, bool microseconds)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), micro_(microseconds) {}

Logger::Sink Logger::FdSink(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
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

void Logger::Print(std::string_view msg) {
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

Logger::Sink Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  std::swap(sink, sink_);
  return sink;
}

std::shared_ptr<Logger> NewWorkerLogger() {
  return std::make_shared<Logger>(Logger::FdSink(STDOUT_FILENO), kWorkerPrefix, true);
}

Logger& StdLogger() {
  static Logger* logger = new Logger(Logger::FdSink(STDERR_FILENO), "", false);
  return *logger;
}

}  // namespace zelvorant::core
