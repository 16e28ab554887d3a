/*
 * Holds calls back until the runner is opened, then passes them to one function, on the caller's
 * thread or on a new thread for each posted call. Both routes wait at the same gate, and closing
 * it turns waiting calls away with kErrShellClosed. One mutex guards the two flags and the list of
 * posted threads.
 */
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

struct CallRunner::Impl {
  CallFn call;
  core::Mutex mu;
  std::condition_variable cv;
  bool open GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  struct Running {
    std::thread thread;
    bool done = false;  // guarded by mu
  };
  std::list<Running> running GUARDED_BY(mu);  // finished ones are joined by the next Post or Close

  // Waits until the runner opens or closes; true when the call may run.
  bool admit() {
    core::MutexLock lock(mu);
    lock.Wait(cv, [this]() REQUIRES(mu) { return open || closed; });
    // Closed wins over open, so a waiter that wakes to find both set is refused.
    return !closed;
  }
};

CallRunner::CallRunner(CallFn call) : impl_(std::make_unique<Impl>()) { impl_->call = std::move(call); }

CallRunner::~CallRunner() { Close(); }

void CallRunner::Open() {
  {
    core::MutexLock lock(impl_->mu);
    impl_->open = true;
  }
  impl_->cv.notify_all();
}

core::Result<std::string> CallRunner::Call(const std::string& method, const core::Json& args) {
  if (!impl_->admit()) return core::Error::New(kErrShellClosed);
  // Runs without the lock, so calls may overlap. Close waits for posted calls, not for direct
  // callers already past the gate.
  return impl_->call(method, args);
}

void CallRunner::Post(std::string method, core::Json args, std::function<void(core::Result<std::string>)> done) {
  Impl* impl = impl_.get();
  std::list<Impl::Running> finished;
  core::MutexLock lock(impl->mu);
  if (impl->closed) {
    lock.Unlock();
    done(core::Error::New(kErrShellClosed));
    return;
  }
  for (auto it = impl->running.begin(); it != impl->running.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), impl->running, it);
    it = next;
  }
  auto& slot = impl->running.emplace_back();
  // The lock is still held, so the new thread cannot pass admit or set done before slot.thread is
  // assigned. List nodes keep their address through splice and swap, which keeps the slot
  // reference valid.
  slot.thread = std::thread([this, impl, &slot, method = std::move(method), args = std::move(args),
                             done = std::move(done)] {
    done(Call(method, args));
    core::MutexLock guard(impl->mu);
    slot.done = true;
  });
  lock.Unlock();
  for (auto& f : finished) f.thread.join();
}

void CallRunner::Close() {
  std::list<Impl::Running> all;
  {
    core::MutexLock lock(impl_->mu);
    impl_->closed = true;
    all.swap(impl_->running);
  }
  impl_->cv.notify_all();
  // Joined without the lock, because each thread needs mu to set done before it ends.
  for (auto& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

}  // namespace zelvorant::shell
