#pragma once
// A mutex that clang's thread-safety analysis can follow. Fields a lock guards are declared
// GUARDED_BY(mu_), functions that expect the lock held REQUIRES(mu_); clang's -Wthread-safety
// then reports every access made without the lock. The macros expand to nothing elsewhere.
//
// std::lock_guard and std::unique_lock are invisible to the analysis (libstdc++ carries no
// annotations), so code takes a core::Mutex through core::MutexLock, which also waits on a
// std::condition_variable.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define ZV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ZV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelvorant::core {

// A std::mutex with a capability. lock()/unlock() keep std's names so generic code (std::scoped_lock
// of several) still works, but prefer MutexLock, which the analysis follows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a callback run under the lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock()/Lock() let a scope drop the lock around a call that must
// not run under it; the destructor releases it only when held. Wait* release the lock while
// blocked and hold it again on return; a predicate that reads guarded fields is written
// [&]() REQUIRES(mu_) { ... } so the analysis knows it runs under the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  // False when the time ran out with pred still false.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv.wait_for(lock_, d, std::move(pred));
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    return cv.wait_until(lock_, t, std::move(pred));
  }
  // Without a predicate: returns on a notification, a spurious wake-up or the deadline.
  template <typename Clock, typename Dur>
  std::cv_status WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& t) {
    return cv.wait_until(lock_, t);
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lock_, d);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelvorant::core
