#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

namespace {

constexpr char kDefaultAddr[] = "127.0.0.1:0";
constexpr char kMsgServing[] = "Browser mode: the interface is at %s\n";
constexpr char kMsgOpenYourself[] = "Open this address in a browser: %s (%s)\n";

class BrowserHost : public Host {
 public:
  explicit BrowserHost(BrowserBridge* bridge) : bridge_(bridge) {}
  void Emit(const std::string& name, const std::string& payload_json) override { bridge_->Emit(name, payload_json); }
  core::Result<void> OpenURL(const std::string& url) override { return OpenSystemBrowser(url); }

 private:
  BrowserBridge* bridge_;
};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

core::Result<void> RunBrowser(const Config& cfg) {
  // Blocked here, the stop signals reach only the waiter below (threads started later inherit
  // the mask), so nothing runs in signal-handler context.
  sigset_t stop_set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  auto quit = core::Context::WithCancel(core::Context::Background());
  Config served = cfg;
  served.quit = [quit] { quit->Cancel(); };
  BrowserBridge bridge(served, RandomToken());
  if (auto r = bridge.Start(cfg.ui_addr.empty() ? kDefaultAddr : cfg.ui_addr); !r.ok()) return r;

  std::atomic<bool> leaving{false};
  std::thread waiter([&] {
    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    if (!leaving.load()) quit->Cancel();
  });

  std::string url = "http://127.0.0.1:" + std::to_string(bridge.port()) + "/?token=" + bridge.token();
  std::fprintf(stderr, kMsgServing, url.c_str());
  std::fflush(stderr);
  if (auto opened = OpenSystemBrowser(url); !opened.ok()) {
    std::fprintf(stderr, kMsgOpenYourself, url.c_str(), opened.error().message().c_str());
    std::fflush(stderr);
  }

  auto root = core::Context::Background();
  BrowserHost host(&bridge);
  std::thread startup([&] {
    if (cfg.startup) cfg.startup(root, &host);
  });
  quit->Wait();

  // The waiter still sits in sigwait when the interface asked to quit: a signal aimed at that
  // one thread releases it.
  leaving.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  root->Cancel();
  startup.join();
  bridge.Stop();
  return core::Ok();
}

}  // namespace zelvorant::shell
