#include "pkg/core/context.hpp"

#include <map>
#include <utility>
#include <thread>

namespace zelvorant::core {

namespace {

// One process-wide thread ends contexts whose deadline has passed, so that hooks fire on time even
// when nobody is polling Done(). A context leaves the queue when it is destroyed: a finished task's
// context must not wait out a deadline hours away.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  // Returns the id for Remove.
  uint64_t Add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      queue_.emplace(Key{when, id}, std::move(ctx));
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
    return id;
  }
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(Key{when, id});
  }
  size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: wait_until keeps a reference while the lock is released, and Remove may erase
      // the entry meanwhile.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context> w = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto c = w.lock()) c->Done();  // Done() ends a context whose deadline has passed
      w.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> queue_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr c(new Context());
  // A deadline taken from the parent needs no timer of its own: the parent's ends both.
  bool inherited = false;
  if (parent) {
    auto pd = parent->Deadline();
    if (pd && (!deadline || *pd <= *deadline)) {
      deadline = pd;
      inherited = true;
    }
  }
  c->deadline_ = deadline;
  if (parent) {
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    std::weak_ptr<Context> weak_parent = parent;
    c->parent_hook_ = parent->AddDoneHook([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (child && p) child->endWith(p->Err(), p->Cause());
    });
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      c->endWith(Error::DeadlineExceeded(), Error::DeadlineExceeded());
    } else if (!inherited) {
      c->timer_id_ = DeadlineTimer::Get().Add(*deadline, c);
    }
  }
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration d) {
  return makeChild(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

Context::~Context() {
  if (timer_id_ != 0) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
  if (parent_ && parent_hook_ != 0) parent_->RemoveDoneHook(parent_hook_);
}

size_t Context::QueuedDeadlines() { return DeadlineTimer::Get().Queued(); }

void Context::Cancel(Error cause) {
  endWith(Error::Canceled(), cause.ok() ? Error::Canceled() : cause);
}

void Context::endWith(Error err, Error cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> hooks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err.ok() ? Error::Canceled() : err;
    cause_ = cause.ok() ? err_ : cause;
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  for (auto& h : hooks) h.second();
}

void Context::checkDeadline() const {
  if (deadline_ && Clock::now() >= *deadline_) {
    const_cast<Context*>(this)->endWith(Error::DeadlineExceeded(), Error::DeadlineExceeded());
  }
}

bool Context::Done() const {
  {
    std::lock_guard lock(mu_);
    if (done_) return true;
  }
  checkDeadline();
  std::lock_guard lock(mu_);
  return done_;
}

Error Context::Err() const {
  Done();
  std::lock_guard lock(mu_);
  return err_;
}

Error Context::Cause() const {
  Done();
  std::lock_guard lock(mu_);
  return cause_;
}

std::optional<Clock::time_point> Context::Deadline() const { return deadline_; }

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*deadline_ - Clock::now());
}

uint64_t Context::AddDoneHook(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = next_hook_++;
      hooks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveDoneHook(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->first == id) {
      hooks_.erase(it);
      return;
    }
  }
}

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock lock(mu_);
  for (;;) {
    if (done_) return true;
    auto limit = until;
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    if (Clock::now() >= limit) break;
    cv_.wait_until(lock, limit);
  }
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  while (!done_) {
    if (deadline_) {
      cv_.wait_until(lock, *deadline_);
      lock.unlock();
      checkDeadline();
      lock.lock();
    } else {
      cv_.wait(lock);
    }
  }
}

bool SleepFor(const ContextPtr& ctx, Duration d) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return !ctx->WaitFor(d);
}

}  // namespace zelvorant::core
