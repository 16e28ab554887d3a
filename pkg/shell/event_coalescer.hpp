#pragma once
// Paces the events of a busy status source on their way to the interface. A page re-renders (and
// the window repaints) for every event it gets, and the mining worker reports many times per task:
// for the named status events only the latest payload matters, so they reach the page at most once
// per gap, latest first wins, and a payload equal to the one last delivered is not sent again.
// Every other event passes at once, in order.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"
#include "pkg/core/sync.hpp"

namespace zelvorant::shell {

class EventCoalescer {
 public:
  using Deliver = std::function<void(const std::string& name, const std::string& payload_json)>;

  // Events named in `coalesced` are paced to one per `gap`; deliver runs on the coalescer's own
  // thread for those and on the emitting thread for the others (never under a lock).
  EventCoalescer(std::vector<std::string> coalesced, core::Duration gap, Deliver deliver);
  ~EventCoalescer();  // Stop()
  EventCoalescer(const EventCoalescer&) = delete;
  EventCoalescer& operator=(const EventCoalescer&) = delete;

  // A paced event is delivered at once when its last delivery is a gap ago, else its latest payload
  // at the end of the gap. The last state always arrives.
  void Emit(const std::string& name, const std::string& payload_json) EXCLUDES(mu_);
  // Delivers every payload still waiting, then stops pacing: later events go through at once.
  // Safe to call more than once and from any thread.
  void Stop() EXCLUDES(mu_);

 private:
  struct Slot {
    std::optional<std::string> sent;     // the payload last delivered
    std::optional<std::string> pending;  // the latest payload not yet delivered
    core::Clock::time_point last{};      // when the last delivery was made
  };
  void run() EXCLUDES(mu_);
  // The name of a slot whose pending payload is due by `now` (all of them when flushing).
  std::optional<std::string> dueLocked(core::Clock::time_point now, bool flushing,
                                       core::Clock::time_point* next) REQUIRES(mu_);

  const std::set<std::string> coalesced_;
  const core::Duration gap_;
  const Deliver deliver_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;  // Stop has been asked: flush and end
  bool done_ GUARDED_BY(mu_) = false;      // the thread has flushed everything and ended
  std::once_flag joined_;
  core::JoiningThread thread_;  // last: starts once the fields above exist
};

}  // namespace zelvorant::shell
