#pragma once
// The desktop shell: a GTK window with a WebKit web view showing the interface files compiled into
// the program, the bridge that offers the bound methods as window.go.main.App.<Method>(...)
// Promises and delivers named events to runtime.EventsOn listeners, and opening addresses in the
// default browser. Optionally (ui_addr) the same files and bridge are served over loopback HTTP,
// calls as POST and events as Server-Sent Events, guarded by a random token and an Origin check.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::shell {

struct Asset {
  std::string_view data;
  std::string mime;
};

// Answers one JSON value (as text) or the method's error.
using CallFn = std::function<core::Result<std::string>(const std::string& method, const core::Json& args)>;

// Delivers events and opens addresses; every method may be called from any thread.
class Host {
 public:
  virtual ~Host() = default;
  virtual void Emit(const std::string& name, const std::string& payload_json) = 0;
  [[nodiscard]] virtual core::Result<void> OpenURL(const std::string& url) = 0;
};

enum class GPUPolicy { kAlways, kOnDemand, kNever };

struct Config {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  uint8_t bg_r = 0, bg_g = 0, bg_b = 0, bg_a = 255;
  std::string icon_png;  // empty: no window icon
  bool translucent = false;
  GPUPolicy gpu = GPUPolicy::kAlways;
  std::string program_name;
  // Interface files by path ("index.html", "assets/x.js"); nullopt when absent.
  std::function<std::optional<Asset>(std::string_view path)> assets;
  std::vector<std::string> methods;
  CallFn call;
  // Runs once, on a worker thread, when the window exists; ctx ends when the shell ends.
  std::function<void(core::ContextPtr ctx, Host* host)> startup;
  // "127.0.0.1:PORT" turns the loopback browser bridge on.
  std::string ui_addr;
  // Called (on a bridge thread) when the interface calls runtime.Quit(); unset: the bridge offers
  // no quit. Browser mode sets it.
  std::function<void()> quit;
};

// Runs until the window is closed (or, without a display but with ui_addr, until SIGINT/SIGTERM).
// Where no native window is compiled in, this is RunBrowser.
[[nodiscard]] core::Result<void> Run(const Config& cfg);

// Browser mode: serves the interface and the bridge on loopback (ui_addr, or 127.0.0.1 on a free
// port) behind a random token, opens the system browser once on the address with the token (the
// page keeps it in a cookie), and runs until the interface calls runtime.Quit() or the process
// gets SIGINT/SIGTERM (its handlers replace the default ones while it runs). Fails only when it
// cannot listen.
[[nodiscard]] core::Result<void> RunBrowser(const Config& cfg);

// Hands an http(s) address to the system's browser (open on macOS, xdg-open elsewhere) without
// waiting for the browser. Fails when the address is not http(s) or the opener is missing.
[[nodiscard]] core::Result<void> OpenSystemBrowser(const std::string& url);

// ---- Internals shared by the two transports (exposed for tests) ----

// The script that defines window.go and window.runtime. transport_js defines
// `function zvTransport(method, argsJSON) -> Promise<string>` resolving to {"ok":…,"v"|"e":…}.
std::string BridgeScript(const std::vector<std::string>& methods, std::string_view transport_js);
// {"ok":true,"v":<value>} or {"ok":false,"e":"message"}.
std::string EncodeReply(const core::Result<std::string>& r);
std::string MimeFor(std::string_view path);

// The loopback HTTP bridge, usable without a window. Start returns once it listens.
class BrowserBridge {
 public:
  BrowserBridge(const Config& cfg, std::string token);
  ~BrowserBridge();
  [[nodiscard]] core::Result<void> Start(const std::string& addr);
  void Emit(const std::string& name, const std::string& payload_json);
  void Stop();
  int port() const;
  const std::string& token() const { return token_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
};

std::string RandomToken();

}  // namespace zelvorant::shell
