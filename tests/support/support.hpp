#pragma once
// Test support shared by every C++ test program (link zv_test_support): temporary folders,
// environment variables set for one test, captured logger lines, loopback ports and a wait for a
// condition. Real peers (devmaster, ollama-stub) are in tests/support/peers.hpp.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"

namespace zelvorant::testsupport {

// Generous bound for anything a test waits on, so a broken build fails instead of hanging; never
// a speed requirement.
inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(60);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// Aborts when none can be made: no test could run meaningfully without it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return core::JoinPath(path_, name); }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets and unsets environment variables for the life of the guard, then puts back the values
// they had before the first change.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& key, const std::string& value);
  void Unset(const std::string& key);
  // Sets key to value, or unsets it for nullopt.
  void Put(const std::string& key, const std::optional<std::string>& value);

 private:
  void remember(const std::string& key);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets TZ and tells the C library for the life of the guard; the old zone comes back after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const std::string& tz);
  ~ZoneGuard();
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<EnvGuard> env_;
};

// Sets the process's file-creation mask for the life of the guard.
class UmaskGuard {
 public:
  explicit UmaskGuard(unsigned mask);
  ~UmaskGuard();
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  unsigned old_;
};

// The permission bits of path (07777); records a test failure and gives 0 when it cannot be read.
unsigned FileMode(const std::string& path);

// Waits until the kernel lists a process waiting for a flock(2) on path (/proc/locks, Linux): the
// moment a thread is blocked on the file's lock.
bool WaitForFlockWaiter(const std::string& path, std::chrono::milliseconds limit = kWait);

// A home of one test's own: HOME is <root>/home and XDG_CONFIG_HOME <root>/cfg until it goes.
class TempHome {
 public:
  TempHome();
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvGuard env_;
};

// Polls cond every 10 ms until it holds or `limit` passes; returns whether it held. For states
// that announce themselves by no event (another process's counters, a file); prefer a capture's
// WaitFor where there is a line to wait for.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWait);

// A loopback port that was free a moment ago: taken from the kernel, then released, so nobody
// listens on it.
int FreePort();

// Collects the lines a logger writes. LogCapture() owns a logger (logger()) for code that takes
// one; LogCapture(target) captures an existing logger until the capture goes.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(core::Logger& target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The owned logger; for a capture of another logger, that logger.
  core::Logger& logger() { return *target_; }

  std::vector<std::string> Lines() const EXCLUDES(mu_);
  std::string Text() const;
  bool Has(std::string_view needle) const;
  // How often needle occurs in the captured lines.
  size_t Count(std::string_view needle) const;
  // The lines that hold part, in order.
  std::vector<std::string> Matching(std::string_view part) const;
  // Waits until `count` lines hold needle; false after limit.
  bool WaitFor(std::string_view needle, size_t count = 1, std::chrono::milliseconds limit = kWait) const
      EXCLUDES(mu_);

 private:
  core::Logger::Sink sink();

  mutable core::Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::optional<core::Logger> own_;
  core::Logger* target_ = nullptr;
  core::Logger::Sink previous_;
};

// Holds a handler until the test lets it go (or a guard time passes, so a failed test cannot leave
// a server's stop waiting for ever).
class Gate {
 public:
  void Open() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

}  // namespace zelvorant::testsupport
