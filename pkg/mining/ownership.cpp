/*
 * Lets one worker at a time mine for a node by locking a file named after the node id. Claim
 * creates the folder, tries the lock and, once it has it, writes its pid there for later
 * claimants. If the lock is taken, the holder's pid picks the refusal message.
 */
#include "pkg/mining/ownership.hpp"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace zelvorant::mining {

namespace {

constexpr char kLockPrefix[] = "mining-";
constexpr char kLockSuffix[] = ".lock";
constexpr char kErrOtherProcess[] = "already mining in another process, pid %d";
constexpr char kErrThisProcess[] = "already mining";
constexpr char kErrUnknownHolder[] = "already mining in another process";
constexpr unsigned kDirMode = 0700;
// A holder publishes its pid right after taking the lock; a reader that comes in between waits
// this long for it.
constexpr int kPidReadTries = 25;
constexpr auto kPidReadPause = std::chrono::milliseconds(20);

// Parsing stops at the newline Claim writes, so "412\n" gives 412; empty or non-numeric text gives
// 0, meaning no pid yet.
long parsePid(const std::string& text) {
  long pid = std::strtol(text.c_str(), nullptr, 10);
  return pid > 0 ? pid : 0;
}

}  // namespace

std::string NodeOwnership::LockPath(const std::string& dir, const std::string& node_id) {
  std::string name = kLockPrefix;
  for (char c : core::TrimSpaceCopy(node_id)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    // Slashes are replaced too, so an id can't add a folder level: "a/b" gives mining-a_b.lock.
    name += plain ? c : '_';
  }
  return core::JoinPath(dir, name + kLockSuffix);
}

core::Result<std::unique_ptr<NodeOwnership>> NodeOwnership::Claim(const std::string& dir, const std::string& node_id) {
  if (auto made = core::MkdirAll(dir, kDirMode); !made.ok()) return made.error();
  const std::string path = LockPath(dir, node_id);
  for (int i = 0;; ++i) {
    bool busy = false;
    std::string holder;
    auto lock = core::FileLock::TryAcquire(path, &busy, &holder);
    if (lock.ok()) {
      if (auto pub = lock->Publish(std::to_string(::getpid()) + "\n"); !pub.ok()) return pub.error();
      return std::unique_ptr<NodeOwnership>(new NodeOwnership(std::move(lock).value()));
    }
    if (!busy) return lock.error();
    long pid = parsePid(holder);
    if (pid == static_cast<long>(::getpid())) return core::Error::New(kErrThisProcess);
    if (pid > 0) return core::Error::New(core::Sprintf(kErrOtherProcess, static_cast<int64_t>(pid)));
    // The 25th try returns without sleeping, so the pauses total 24 * 20 = 480 ms. Each pass
    // retries the lock as well, so a claim can still succeed if the holder lets go meanwhile.
    if (i + 1 >= kPidReadTries) return core::Error::New(kErrUnknownHolder);
    std::this_thread::sleep_for(kPidReadPause);
  }
}

}  // namespace zelvorant::mining
