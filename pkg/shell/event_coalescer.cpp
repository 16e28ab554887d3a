/*
 * Sends unpaced events straight through on the emitting thread and parks paced ones in a slot per
 * name, where a newer payload replaces the waiting one. The worker thread sleeps until a slot
 * falls due, delivers it with the lock released and looks again. Stopping makes every waiting slot
 * due, and once the worker has finished, paced events also go straight through.
 */
#include "pkg/shell/event_coalescer.hpp"

#include <algorithm>
#include <utility>

namespace zelvorant::shell {

EventCoalescer::EventCoalescer(std::vector<std::string> coalesced, core::Duration gap, Deliver deliver)
    : coalesced_(coalesced.begin(), coalesced.end()),
      gap_(gap),
      deliver_(std::move(deliver)),
      thread_([this] { run(); }) {}

EventCoalescer::~EventCoalescer() { Stop(); }

void EventCoalescer::Emit(const std::string& name, const std::string& payload_json) {
  if (coalesced_.count(name) == 0) {
    deliver_(name, payload_json);
    return;
  }
  {
    core::MutexLock lock(mu_);
    if (!done_) {
      Slot& slot = slots_[name];
      // An unset sent equals no payload, so the first one for a name always becomes pending.
      if (slot.sent == payload_json) {
        // Back to what the page shows: nothing to send, not even an older change still waiting.
        slot.pending.reset();
      } else {
        slot.pending = payload_json;
      }
      cv_.notify_all();
      return;
    }
  }
  deliver_(name, payload_json);
}

void EventCoalescer::Stop() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Concurrent callers wait in call_once until the first has finished.
  std::call_once(joined_, [this] { thread_ = core::JoiningThread(); });
}

std::optional<std::string> EventCoalescer::dueLocked(core::Clock::time_point now, bool flushing,
                                                     core::Clock::time_point* next) {
  *next = core::Clock::time_point::max();
  for (auto& [name, slot] : slots_) {
    if (!slot.pending) continue;
    // With a 20 ms gap and a delivery at 100 ms, the next is due at 120 ms; a name never sent is
    // due now.
    const core::Clock::time_point due = slot.sent ? slot.last + gap_ : now;
    if (flushing || due <= now) return name;
    *next = std::min(*next, due);
  }
  return std::nullopt;
}

void EventCoalescer::run() {
  core::MutexLock lock(mu_);
  for (;;) {
    core::Clock::time_point next;
    const bool flushing = stopping_;
    const auto now = core::Clock::now();
    if (auto name = dueLocked(now, flushing, &next)) {
      Slot& slot = slots_[*name];
      std::string payload = std::move(*slot.pending);
      slot.pending.reset();
      // Recorded before unlocking, so an Emit during the delivery compares with the payload now on
      // its way.
      slot.sent = payload;
      slot.last = now;
      lock.Unlock();
      deliver_(*name, payload);
      lock.Lock();
      continue;
    }
    if (flushing) break;
    if (next == core::Clock::time_point::max()) {
      lock.Wait(cv_);
    } else {
      lock.WaitUntil(cv_, next);
    }
  }
  // Set under the same lock hold that found no slot pending, so an Emit is either flushed here or
  // delivers its payload itself.
  done_ = true;
}

}  // namespace zelvorant::shell
