#pragma once
// The desktop shell: a GTK window with a WebKit web view showing the interface files compiled into
// the program, the bridge that offers the bound methods as window.go.main.App.<Method>(...)
// Promises and delivers named events to runtime.EventsOn listeners, and opening addresses in the
// default browser. Optionally (ui_addr) the same files and bridge are served over loopback HTTP,
// calls as POST and events as Server-Sent Events, guarded by a random token and Host and Origin
// checks (docs/bridge.md holds the contract).

#include <chrono>
#include <cstdint>
#include <memory>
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
  // Runs once, on a worker thread, while the window is being built (so a saved session is
  // restored while WebKit starts); ctx ends when the shell ends. Events it emits before the page
  // listens are not seen by the page.
  std::function<void(core::ContextPtr ctx, Host* host)> startup;
  // Runs once when the window has been closed (or the signal arrived), before ctx ends and the
  // calls still running are cancelled: the moment to give work in progress back.
  std::function<void()> shutdown;
  // "127.0.0.1:PORT" turns the loopback browser bridge on.
  std::string ui_addr;
  // The steps of the first paint go to standard error as "ui trace: <step> <ms since the epoch>".
  bool trace = false;
  // Called (on a bridge thread) when the interface calls runtime.Quit(); unset: the bridge offers
  // no quit. Browser mode sets it.
  std::function<void()> quit;
  // Called (on a bridge thread) whenever the page is loaded with the token in its address; browser
  // mode then removes the file that sent the browser there.
  std::function<void()> on_token_page;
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

// The content type of an interface file, by its name's ending (the program's asset table uses it).
std::string MimeFor(std::string_view path);

// The policy for this machine. Compositing on a software rasteriser (llvmpipe, Xvfb) costs a large
// share of a core for every animation frame, so without a GPU the view never composites; with one
// it composites when the page asks. override: "always", "on-demand" or "never" (any letter case;
// anything else: none);
// software_gl: LIBGL_ALWAYS_SOFTWARE is set; render_node: a /dev/dri/renderD* node exists.
GPUPolicy ChooseGPUPolicy(std::string_view override, bool software_gl, bool render_node);
// The same with the values of this machine.
GPUPolicy ChooseGPUPolicyHere(std::string_view override);

}  // namespace zelvorant::shell
