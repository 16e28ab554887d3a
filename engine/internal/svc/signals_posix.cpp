#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitStopSignal() {
  sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// The waiter takes the signal with sigwait, so nothing runs in signal-handler context. Stop wakes
// it by directing SIGTERM at that one thread after raising `stopping`.
struct SignalContext::Waiter {
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

SignalContext::SignalContext()
    : ctx_(core::Context::WithCancel(core::Context::Background())), waiter_(std::make_unique<Waiter>()) {
  Waiter* w = waiter_.get();
  core::ContextPtr ctx = ctx_;
  w->thread = std::thread([w, ctx] {
    WaitStopSignal();
    if (!w->stopping.load()) ctx->Cancel();
    w->finished.store(true);
  });
}

SignalContext::~SignalContext() { Stop(); }

void SignalContext::Stop() {
  if (!waiter_ || !waiter_->thread.joinable()) return;
  waiter_->stopping.store(true);
  if (!waiter_->finished.load()) pthread_kill(waiter_->thread.native_handle(), SIGTERM);
  waiter_->thread.join();
}

}  // namespace zelvorant::svc
