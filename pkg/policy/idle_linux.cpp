// Idle time on Linux. The X11 screen-saver extension answers from the X server's own input
// counter without a round trip to anything else; libX11 and libXss are loaded at run time so the
// client starts (and mines) on machines without them. Without a display, logind's idle hint is
// read through `loginctl`: one short program every few seconds, and only while "only when idle" is
// on, costs less than keeping a D-Bus connection and linking libsystemd for one property.

#include <dlfcn.h>

#include <charconv>
#include <ctime>

#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {

namespace {

constexpr char kEnvDisplay[] = "DISPLAY";
constexpr char kEnvSessionID[] = "XDG_SESSION_ID";
constexpr const char* kLibX11[] = {"libX11.so.6", "libX11.so"};
constexpr const char* kLibXss[] = {"libXss.so.1", "libXss.so"};
constexpr auto kLoginctlLimit = std::chrono::seconds(5);
// logind's hint is asked at most this often: a program start costs about 20 ms of a core, and the
// idle time between answers is counted on from the hint's own start.
constexpr auto kLoginctlInterval = std::chrono::seconds(30);

constexpr char kErrX11Query[] = "X11 screen saver: query failed";
constexpr char kErrX11Open[] = "X11: cannot open display %s";
constexpr char kErrLoginctl[] = "loginctl: %w";
constexpr char kErrLoginctlExit[] = "loginctl: %v";

// The layout of XScreenSaverInfo (X11/extensions/scrnsaver.h), declared here so no X headers are
// needed to build.
struct XssInfo {
  unsigned long window;
  int state;
  int kind;
  unsigned long til_or_since;
  unsigned long idle;  // milliseconds since the last input
  unsigned long eventMask;
};

using OpenDisplayFn = void* (*)(const char*);
using CloseDisplayFn = int (*)(void*);
using DefaultRootFn = unsigned long (*)(void*);
using FreeFn = int (*)(void*);
using QueryExtensionFn = int (*)(void*, int*, int*);
using AllocInfoFn = XssInfo* (*)();
using QueryInfoFn = int (*)(void*, unsigned long, XssInfo*);

void* openFirst(const char* const* names, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (void* h = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

class X11Idle : public IdleSource {
 public:
  // nullptr when there is no display, no libXss or the server lacks the extension.
  static std::unique_ptr<X11Idle> Open() {
    std::string display = core::Getenv(kEnvDisplay);
    if (display.empty()) return nullptr;
    auto x = std::unique_ptr<X11Idle>(new X11Idle(display));
    x->x11_ = openFirst(kLibX11, std::size(kLibX11));
    x->xss_ = openFirst(kLibXss, std::size(kLibXss));
    if (!x->x11_ || !x->xss_) return nullptr;
    x->open_ = reinterpret_cast<OpenDisplayFn>(::dlsym(x->x11_, "XOpenDisplay"));
    x->close_ = reinterpret_cast<CloseDisplayFn>(::dlsym(x->x11_, "XCloseDisplay"));
    x->root_ = reinterpret_cast<DefaultRootFn>(::dlsym(x->x11_, "XDefaultRootWindow"));
    x->free_ = reinterpret_cast<FreeFn>(::dlsym(x->x11_, "XFree"));
    x->has_ = reinterpret_cast<QueryExtensionFn>(::dlsym(x->xss_, "XScreenSaverQueryExtension"));
    x->alloc_ = reinterpret_cast<AllocInfoFn>(::dlsym(x->xss_, "XScreenSaverAllocInfo"));
    x->query_ = reinterpret_cast<QueryInfoFn>(::dlsym(x->xss_, "XScreenSaverQueryInfo"));
    if (!x->open_ || !x->close_ || !x->root_ || !x->free_ || !x->has_ || !x->alloc_ || !x->query_) return nullptr;
    if (!x->IdleSeconds().ok()) return nullptr;
    return x;
  }

  ~X11Idle() override {
    if (xss_) ::dlclose(xss_);
    if (x11_) ::dlclose(x11_);
  }

  core::Result<int64_t> IdleSeconds() override {
    // A connection per reading: Xlib ends the whole process when a connection it holds breaks, so
    // none is kept between readings that are seconds apart.
    void* dpy = open_(display_.c_str());
    if (!dpy) return core::Errorf(kErrX11Open, display_);
    int64_t idle = -1;
    int ev = 0, err = 0;
    if (has_(dpy, &ev, &err)) {
      if (XssInfo* info = alloc_()) {
        if (query_(dpy, root_(dpy), info)) idle = static_cast<int64_t>(info->idle / 1000);
        free_(info);
      }
    }
    close_(dpy);
    if (idle < 0) return core::Error::New(kErrX11Query);
    return idle;
  }

 private:
  explicit X11Idle(std::string display) : display_(std::move(display)) {}
  const std::string display_;
  void* x11_ = nullptr;
  void* xss_ = nullptr;
  OpenDisplayFn open_ = nullptr;
  CloseDisplayFn close_ = nullptr;
  DefaultRootFn root_ = nullptr;
  FreeFn free_ = nullptr;
  QueryExtensionFn has_ = nullptr;
  AllocInfoFn alloc_ = nullptr;
  QueryInfoFn query_ = nullptr;
};

class LogindIdle : public IdleSource {
 public:
  core::Result<int64_t> IdleSeconds() override {
    auto now = core::Clock::now();
    if (!askedAt_ || now - *askedAt_ >= kLoginctlInterval) {
      askedAt_ = now;
      auto r = ask();
      if (!r.ok()) return r.error();
      idleSinceUs_ = *r;
    }
    if (idleSinceUs_ <= 0) return int64_t{0};
    // IdleSinceHint is wall-clock microseconds since the epoch.
    int64_t now_us = static_cast<int64_t>(std::time(nullptr)) * 1000000;
    return idleSinceUs_ < now_us ? (now_us - idleSinceUs_) / 1000000 : int64_t{0};
  }

 private:
  // When the session went idle (microseconds since the epoch), or 0 while it is in use.
  core::Result<int64_t> ask() {
    std::string session = core::TrimSpaceCopy(core::Getenv(kEnvSessionID));
    core::ProcessOptions launch;
    launch.argv = {"loginctl", "show-session", session.empty() ? "self" : session, "-p", "IdleHint", "-p",
                   "IdleSinceHint"};
    launch.stdout_mode = core::Output::kCapture;
    auto ctx = core::Context::WithTimeout(core::Context::Background(), kLoginctlLimit);
    auto r = core::RunProcess(ctx, launch);
    if (!r.ok()) return core::Errorf(kErrLoginctl, r.error());
    if (!r->exit_error.ok()) return core::Errorf(kErrLoginctlExit, r->exit_error);
    return ParseLoginctlIdle(r->out);
  }

  std::optional<core::Clock::time_point> askedAt_;
  int64_t idleSinceUs_ = 0;
};

}  // namespace

std::unique_ptr<IdleSource> NewX11IdleSource() { return X11Idle::Open(); }

// Picks X11 or logind at the first reading, so a client that never needs idle time never
// touches the display.
class LinuxIdle : public IdleSource {
 public:
  core::Result<int64_t> IdleSeconds() override {
    if (!inner_) {
      inner_ = X11Idle::Open();
      if (!inner_) inner_ = std::make_unique<LogindIdle>();
    }
    return inner_->IdleSeconds();
  }

 private:
  std::unique_ptr<IdleSource> inner_;
};

std::unique_ptr<IdleSource> NewLinuxIdleSource() { return std::make_unique<LinuxIdle>(); }

Sources DefaultSources(const std::string& power_dir, const ThermalDirs& thermal) {
  return Sources{NewLinuxIdleSource(), NewSysfsPowerSource(power_dir), NewSysfsThermalSource(thermal)};
}

}  // namespace zelvorant::policy
