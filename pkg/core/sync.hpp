#pragma once
// Portable thread helpers: a joining thread that stops through a Context, and a shared_ptr holder
// that readers and one writer may use at once. std::jthread and std::atomic<std::shared_ptr> do
// the same, but macOS's libc++ has neither.

#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/core/context.hpp"

namespace zelvorant::core {

// Like std::jthread: a thread that is asked to stop and joined when its owner goes away. The
// function may take a ContextPtr, which ends on request_stop() (its stop token). The names follow
// std::thread's so the type drops in where a std::jthread stood.
//
// Thread safety: one owner calls the members; request_stop() may also come from any thread that
// holds a reference.
class JoiningThread {
 public:
  JoiningThread() noexcept = default;

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoiningThread>>>
  explicit JoiningThread(F&& fn) : stop_(Context::Background()) {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, ContextPtr>) {
      thread_ = std::thread([f = std::forward<F>(fn), ctx = stop_]() mutable { f(ctx); });
    } else {
      thread_ = std::thread(std::forward<F>(fn));
    }
  }

  // Asks the running thread (if any) to stop and waits for it.
  ~JoiningThread() { reset(); }

  JoiningThread(JoiningThread&& other) noexcept = default;
  // Stops and joins the thread this one held before taking over the other's.
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    if (this != &other) {
      reset();
      thread_ = std::move(other.thread_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  // Ends the thread's stop context; the thread decides when to return.
  void request_stop() {
    if (stop_) stop_->Cancel();
  }
  // The context handed to the function; nullptr for a default-constructed thread.
  const ContextPtr& stop_context() const noexcept { return stop_; }

 private:
  void reset() {
    if (!thread_.joinable()) return;
    request_stop();
    thread_.join();
  }

  std::thread thread_;
  ContextPtr stop_;
};

// A shared_ptr that one thread may replace while others read it, with load()/store() like
// std::atomic<std::shared_ptr<T>>. The lock is held only to copy the pointer, never while the
// pointee is used or destroyed.
template <typename T>
class SharedHolder {
 public:
  SharedHolder() = default;
  explicit SharedHolder(std::shared_ptr<T> v) : v_(std::move(v)) {}
  SharedHolder(const SharedHolder&) = delete;
  SharedHolder& operator=(const SharedHolder&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<T> v) {
    {
      std::lock_guard lock(mu_);
      v_.swap(v);
    }
    // v now holds the old value: it is released here, outside the lock.
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    v_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;  // guarded by mu_
};

}  // namespace zelvorant::core
