#pragma once
// Cancellation contexts: cancel with a cause, deadlines, parent -> child propagation, and hooks
// that wake blocking I/O (a curl multi wake-up, a poll pipe) the moment a context ends.
//
// Thread safety: every method may be called from any thread. Hooks run once, on the thread that
// ends the context (or on the registering thread when it has already ended), with no lock held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/core/duration.hpp"
#include "pkg/core/error.hpp"

namespace zelvorant::core {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A new root that never ends unless cancelled itself.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration d);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context and its children. cause defaults to Error::Canceled(). Later calls do nothing.
  void Cancel(Error cause = Error());

  bool Done() const;
  // Error::Canceled() or Error::DeadlineExceeded() once ended; empty before.
  Error Err() const;
  // The cause given to Cancel (or the deadline error); empty before the end.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt when there is none; zero or less when passed).
  std::optional<Duration> Remaining() const;

  // Registers fn to run once when the context ends; runs it at once if it has ended already
  // (then returns 0). Returns an id for RemoveDoneHook.
  uint64_t AddDoneHook(std::function<void()> fn);
  void RemoveDoneHook(uint64_t id);

  // Blocks until the context ends or d has passed. Returns true when the context ended.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Contexts waiting in the process's deadline timer (for tests: it must not grow with contexts
  // that have gone).
  static size_t QueuedDeadlines();

 private:
  Context() = default;
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void endWith(Error err, Error cause);
  void checkDeadline() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  Error err_;          // guarded by mu_
  Error cause_;        // guarded by mu_
  std::optional<Clock::time_point> deadline_;  // constant after construction
  uint64_t next_hook_ = 1;                     // guarded by mu_
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks_;  // guarded by mu_
  ContextPtr parent_;          // constant after construction
  uint64_t parent_hook_ = 0;   // constant after construction
  uint64_t timer_id_ = 0;      // constant after construction; 0: no timer of its own
};

// Waits d or until ctx ends, whichever comes first. Returns true when the whole time passed.
bool SleepFor(const ContextPtr& ctx, Duration d);

}  // namespace zelvorant::core
