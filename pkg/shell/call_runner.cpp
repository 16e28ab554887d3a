#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

struct CallRunner::Impl {
  CallFn call;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;    // guarded by mu
  bool closed = false;  // guarded by mu
  struct Running {
    std::thread thread;
    bool done = false;
  };
  std::list<Running> running;  // guarded by mu; finished ones are joined by the next Post or Close

  // Waits until the runner opens or closes; true when the call may run.
  bool admit() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open || closed; });
    return !closed;
  }
};

CallRunner::CallRunner(CallFn call) : impl_(std::make_unique<Impl>()) { impl_->call = std::move(call); }

CallRunner::~CallRunner() { Close(); }

void CallRunner::Open() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->open = true;
  }
  impl_->cv.notify_all();
}

core::Result<std::string> CallRunner::Call(const std::string& method, const core::Json& args) {
  if (!impl_->admit()) return core::Error::New(kErrShellClosed);
  return impl_->call(method, args);
}

void CallRunner::Post(std::string method, core::Json args, std::function<void(core::Result<std::string>)> done) {
  Impl* impl = impl_.get();
  std::list<Impl::Running> finished;
  std::unique_lock lock(impl->mu);
  if (impl->closed) {
    lock.unlock();
    done(core::Error::New(kErrShellClosed));
    return;
  }
  for (auto it = impl->running.begin(); it != impl->running.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), impl->running, it);
    it = next;
  }
  auto& slot = impl->running.emplace_back();
  slot.thread = std::thread([this, impl, &slot, method = std::move(method), args = std::move(args),
                             done = std::move(done)] {
    done(Call(method, args));
    std::lock_guard guard(impl->mu);
    slot.done = true;
  });
  lock.unlock();
  for (auto& f : finished) f.thread.join();
}

void CallRunner::Close() {
  std::list<Impl::Running> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    all.swap(impl_->running);
  }
  impl_->cv.notify_all();
  for (auto& r : all) {
    if (r.thread.joinable()) r.thread.join();
  }
}

}  // namespace zelvorant::shell
