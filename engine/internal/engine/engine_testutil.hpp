#pragma once
// Test helpers shared by the engine's test programs: temporary folders, environment overrides
// undone at the end of a test, free loopback ports, captured log lines and small files.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::enginetest {

// Bounds a wait so a broken build fails instead of hanging; never a speed requirement.
constexpr auto kPatience = std::chrono::seconds(60);

inline std::string StubPath() { return std::string(ZV_BIN_DIR) + "/ollama-stub"; }
inline std::string EnginePath() { return std::string(ZV_BIN_DIR) + "/zelvorant-engine"; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-engine-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets or unsets variables for the life of the object, then puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void Set(const std::string& k, const std::string& v) {
    remember(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void Unset(const std::string& k) {
    remember(k);
    ::unsetenv(k.c_str());
  }

 private:
  void remember(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A port that was free a moment ago on 127.0.0.1.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Collects the lines a Logger writes and lets a test wait for them.
class LogCapture {
 public:
  LogCapture()
      : logger_([this](std::string_view line) {
                  std::lock_guard lock(mu_);
                  lines_.emplace_back(line);
                  cv_.notify_all();
                },
                "", false) {}
  core::Logger& logger() { return logger_; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines holding `part`, in order.
  std::vector<std::string> Matching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until `count` lines hold `part`; false after kPatience.
  bool WaitFor(const std::string& part, size_t count = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += l.find(part) != std::string::npos;
      return n >= count;
    });
  }
  std::string Joined() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  core::Logger logger_;
};

// The number after "pid=" in a log line, or -1.
inline long PidIn(const std::string& line) {
  auto k = line.find("pid=");
  if (k == std::string::npos) return -1;
  return std::strtol(line.c_str() + k + 4, nullptr, 10);
}

inline bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True when a process that is not our child has ended: gone, or a zombie its new parent has not
// collected yet (the init of a container may never collect it).
inline bool ProcessEnded(pid_t pid) {
  if (ProcessGone(pid)) return true;
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const auto k = stat.rfind(')');
  return k != std::string::npos && k + 2 < stat.size() && (stat[k + 2] == 'Z' || stat[k + 2] == 'X');
}

// Polls until ProcessEnded; a process that is not our child gives no event to wait for.
inline bool WaitEnded(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!ProcessEnded(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

// Holds a loopback port bound (not listening) for its lifetime, as another program would.
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_;
};

}  // namespace zelvorant::enginetest
