/*
 * Lets tests change process-wide state and get it back, and wait on other threads and processes.
 * The guards record the old value before changing it and restore it in the destructor, so scope
 * decides how long a change lasts. Conditions that send no event are polled through WaitUntil,
 * while LogCapture and Gate sleep on a condition variable that the logging or opening thread
 * notifies.
 */
#include "tests/support/support.hpp"

#include <netinet/in.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace zelvorant::testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, since an exception leaving a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ZoneGuard::ZoneGuard(const std::string& tz) {
  env_.emplace();
  env_->Set("TZ", tz);
  ::tzset();
}

ZoneGuard::~ZoneGuard() {
  // TZ must be back before tzset reads it. That is why env_ is optional: a plain member would be
  // restored only after this body.
  env_.reset();
  ::tzset();
}

void EnvGuard::Set(const std::string& key, const std::string& value) {
  remember(key);
  ::setenv(key.c_str(), value.c_str(), 1);
}

void EnvGuard::Unset(const std::string& key) {
  remember(key);
  ::unsetenv(key.c_str());
}

void EnvGuard::Put(const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    Set(key, *value);
  } else {
    Unset(key);
  }
}

void EnvGuard::remember(const std::string& key) {
  for (const auto& [k, v] : saved_) {
    if (k == key) return;  // the value from before the guard is the one to restore
  }
  // nullopt records a variable that was not set, to be unset again; one set to an empty string is
  // saved as such.
  const char* v = std::getenv(key.c_str());
  saved_.emplace_back(key, v ? std::optional<std::string>(v) : std::nullopt);
}

TempHome::TempHome() {
  env_.Set("XDG_CONFIG_HOME", dir_.Join("cfg"));
  env_.Set("HOME", dir_.Join("home"));
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // The clock is checked after cond, so cond runs at least once even with a zero limit, and once
    // more after the last sleep.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

UmaskGuard::UmaskGuard(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
UmaskGuard::~UmaskGuard() { ::umask(static_cast<mode_t>(old_)); }

unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  return st.st_mode & 07777;
}

bool WaitForFlockWaiter(const std::string& path, std::chrono::milliseconds limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // The colon and blank pin down the whole number: inode 567 gives ":567 ", which does not match
  // ":5678 ".
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  return WaitUntil(
      [&] {
        auto locks = core::ReadFile("/proc/locks");
        if (!locks.ok()) return false;
        for (const auto& line : core::Split(*locks, '\n')) {
          bool waiter = line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos;
          if (waiter && line.find(inode) != std::string::npos) return true;
        }
        return false;
      },
      limit);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel choose one; getsockname then reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

core::Logger::Sink LogCapture::sink() {
  return [this](std::string_view line) {
    {
      core::MutexLock lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  };
}

// The sink uses mu_, cv_ and lines_, which are declared before own_ and so outlive the logger.
LogCapture::LogCapture() : own_(std::in_place, sink(), "", false), target_(&*own_) {}

LogCapture::LogCapture(core::Logger& target) : target_(&target) { previous_ = target.SetSink(sink()); }

LogCapture::~LogCapture() {
  // A borrowed logger can outlive the capture, so it must stop calling a sink that holds this.
  if (!own_) target_->SetSink(previous_);
}

std::vector<std::string> LogCapture::Lines() const {
  core::MutexLock lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

bool LogCapture::Has(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

size_t LogCapture::Count(std::string_view needle) const {
  const std::string t = Text();
  size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<std::string> LogCapture::Matching(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& l : Lines()) {
    if (l.find(part) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view needle, size_t count, std::chrono::milliseconds limit) const {
  core::MutexLock lock(mu_);
  return lock.WaitFor(cv_, limit, [&]() REQUIRES(mu_) {
    size_t n = 0;
    // Each line adds at most 1, so a line holding needle twice counts once here but twice in
    // Count.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n >= count;
  });
}

void Gate::Open() {
  {
    core::MutexLock lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

void Gate::Wait() {
  core::MutexLock lock(mu_);
  // Nothing closes the gate again, so a Wait after Open returns at once.
  lock.WaitFor(cv_, std::chrono::seconds(60), [this]() REQUIRES(mu_) { return open_; });
}

}  // namespace zelvorant::testsupport
