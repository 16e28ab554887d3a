#pragma once
#ifndef ZV_ENGINE_INTERNAL
#error "engine/internal is private to zelvorant-engine: only the engine's own targets include it"
#endif
// Test helpers of the engine's test programs: its programs' paths, small files, processes that are
// not our children, and a port held by somebody else; the rest comes from tests/support.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::enginetest {

// The shared test support, under the names the engine's tests use.
using testsupport::EnvGuard;
using testsupport::FreePort;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WaitUntil;
inline constexpr auto kPatience = testsupport::kWait;

inline std::string StubPath() { return std::string(ZV_BIN_DIR) + "/ollama-stub"; }
inline std::string EnginePath() { return std::string(ZV_BIN_DIR) + "/zelvorant-engine"; }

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
  return WaitUntil([pid] { return ProcessEnded(pid); });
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
