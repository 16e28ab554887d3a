#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/core/sys.hpp"
#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {

constexpr char kDefaultAddr[] = "127.0.0.1:0";
// The address with its token is in the page file only: never in an argument or a log line.
constexpr char kMsgServing[] = "Browser mode: the interface is at %s (it opens with the token through %s)\n";
constexpr char kMsgOpenYourself[] = "Open this file in a browser: %s (%s)\n";
constexpr char kMsgNoPage[] = "Browser mode: %s\n";

class BrowserHost : public Host {
 public:
  explicit BrowserHost(BrowserBridge* bridge) : bridge_(bridge) {}
  void Emit(const std::string& name, const std::string& payload_json) override { bridge_->Emit(name, payload_json); }
  core::Result<void> OpenURL(const std::string& url) override { return OpenSystemBrowser(url); }

 private:
  BrowserBridge* bridge_;
};

// The write end of the quit pipe, for the signal handler. Set while RunBrowser's handlers are in
// place.
volatile sig_atomic_t g_quit_fd = -1;

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_quit_fd, &b, 1);
  errno = saved;
}

}  // namespace

core::Result<void> RunBrowser(const Config& cfg) {
  // A signal or the interface's quit writes one byte into this pipe; this thread waits for it.
  // Libraries may start threads before main, so a signal mask could not keep SIGINT/SIGTERM from
  // their default action in all of them; a handler runs wherever the signal lands.
  int quit[2];
  if (core::OpenPipeCloexec(quit) != 0) return core::ErrnoError("pipe", "", errno);
  ::fcntl(quit[1], F_SETFL, ::fcntl(quit[1], F_GETFL) | O_NONBLOCK);
  auto closePipe = [&quit] {
    ::close(quit[0]);
    ::close(quit[1]);
  };

  auto root = core::Context::WithCancel(core::Context::Background());
  // As in the window: calls wait for the restored session, run under root and end with the shell.
  CallRunner calls(cfg.call);
  Config served = cfg;
  served.call = [&calls](const std::string& method, const core::Json& args) { return calls.Call(method, args); };
  const int quit_w = quit[1];
  served.quit = [quit_w] {
    char b = 0;
    [[maybe_unused]] ssize_t n = ::write(quit_w, &b, 1);
  };
  // The page file goes once the browser has come through it (or at the end).
  core::Mutex page_mu;
  std::string page_path;
  auto removePage = [&page_mu, &page_path] {
    std::string path;
    {
      core::MutexLock lock(page_mu);
      path.swap(page_path);
    }
    if (!path.empty()) ::unlink(path.c_str());
  };
  served.on_token_page = removePage;
  BrowserBridge bridge(served, RandomToken());
  if (auto r = bridge.Start(cfg.ui_addr.empty() ? kDefaultAddr : cfg.ui_addr); !r.ok()) {
    closePipe();
    return r;
  }

  g_quit_fd = quit[1];
  struct sigaction sa {};
  sa.sa_handler = &onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int {}, old_term {};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  const std::string base = "http://127.0.0.1:" + std::to_string(bridge.port()) + "/";
  auto page = WriteOpenerPage(UserRuntimeDir(), base + "?token=" + bridge.token());
  if (!page.ok()) {
    std::fprintf(stderr, kMsgNoPage, page.error().message().c_str());
    std::fflush(stderr);
  } else {
    {
      core::MutexLock lock(page_mu);
      page_path = *page;
    }
    std::fprintf(stderr, kMsgServing, base.c_str(), page->c_str());
    std::fflush(stderr);
    if (auto opened = OpenSystemBrowserFile(*page); !opened.ok()) {
      std::fprintf(stderr, kMsgOpenYourself, page->c_str(), opened.error().message().c_str());
      std::fflush(stderr);
    }
  }

  BrowserHost host(&bridge);
  std::thread startup([&] {
    if (cfg.startup) cfg.startup(root, &host);
    calls.Open();
  });
  char b;
  while (::read(quit[0], &b, 1) < 0 && errno == EINTR) {
  }

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  if (cfg.shutdown) cfg.shutdown();
  root->Cancel();
  startup.join();
  calls.Close();
  bridge.Stop();
  removePage();
  g_quit_fd = -1;
  closePipe();
  return core::Ok();
}

}  // namespace zelvorant::shell
