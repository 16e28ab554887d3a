#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "engine/internal/svc/manager_common.hpp"
#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace {

constexpr char kLockFile[] = "engine.lock";
constexpr unsigned kLockMode = 0600;
constexpr unsigned kDataDirMode = 0755;
// How often a stopper looks whether the lock is free yet (no event tells it).
constexpr auto kLockPoll = std::chrono::milliseconds(50);
// After SIGKILL the kernel releases the lock as the process goes.
constexpr auto kKillWait = std::chrono::seconds(5);

core::Result<int> openLock(const std::string& path) {
  if (auto r = core::MkdirAll(core::DirName(path), kDataDirMode); !r.ok()) return r.error();
  // Close-on-exec: a child that inherited the descriptor would hold the lock after we are gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) return core::ErrnoError("open", path, errno);
  return fd;
}

pid_t readHolder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(buf, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// True when some process holds the lock; *holder then names it when the file does.
core::Result<bool> held(const std::string& path, pid_t* holder) {
  auto fd = openLock(path);
  if (!fd.ok()) return fd.error();
  bool busy = ::flock(*fd, LOCK_EX | LOCK_NB) != 0;
  if (busy) {
    *holder = readHolder(*fd);
  } else {
    ::flock(*fd, LOCK_UN);
  }
  ::close(*fd);
  return busy;
}

bool waitFree(const std::string& path, core::Duration limit) {
  const auto until = core::Clock::now() + limit;
  pid_t ignored = 0;
  for (;;) {
    auto busy = held(path, &ignored);
    if (!busy.ok() || !*busy) return true;
    if (core::Clock::now() >= until) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace

std::string InstanceLockPath(const engine::Config& cfg) { return core::JoinPath(cfg.DataDir, kLockFile); }

core::Result<std::unique_ptr<InstanceLock>> InstanceLock::TryAcquire(const std::string& path, pid_t* holder) {
  *holder = 0;
  auto fd = openLock(path);
  if (!fd.ok()) return fd.error();
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    *holder = readHolder(*fd);
    ::close(*fd);
    return std::unique_ptr<InstanceLock>();
  }
  // Written over the old content before it is cut, so a reader never finds the file empty.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(*fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::ftruncate(*fd, static_cast<off_t>(pid.size())) != 0) {
    int e = errno;
    ::close(*fd);
    return core::ErrnoError("write", path, e);
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(*fd));
}

InstanceLock::~InstanceLock() {
  // A pid left behind would name a process that may be another program by the time it is read.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

core::Result<pid_t> StopLockHolder(const std::string& path, core::Duration grace) {
  pid_t holder = 0;
  auto busy = held(path, &holder);
  if (!busy.ok()) return busy.error();
  if (!*busy || holder <= 0 || holder == ::getpid()) return 0;
  // The file may still name a holder that was killed (a new one is between taking the lock and
  // writing its pid), and that pid may be another program's by now: only our program is signalled.
  if (!internal::runsOurProgram(holder)) return 0;
  ::kill(holder, SIGTERM);
  if (waitFree(path, grace)) return holder;
  if (!internal::runsOurProgram(holder)) return holder;
  ::kill(holder, SIGKILL);
  waitFree(path, kKillWait);
  return holder;
}

}  // namespace zelvorant::svc
