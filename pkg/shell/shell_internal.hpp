#pragma once
// The shell's own internals, shared by its transports and its tests: the bridge script and reply
// encoding, the loopback browser bridge, the call runner, link rules. Private to pkg/shell: the
// package's targets define ZV_SHELL_INTERNAL; anyone else including this file is stopped here.
#ifndef ZV_SHELL_INTERNAL
#error "pkg/shell/shell_internal.hpp is private to pkg/shell: include pkg/shell/shell.hpp"
#endif

#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

// What the loopback bridge allows one connection; the product's values are the defaults, tests
// shorten the times.
struct BridgeLimits {
  size_t max_body = 1 << 20;     // larger bodies: 413, unread
  size_t max_head = 16 << 10;    // request line and headers: 431 beyond
  std::chrono::milliseconds head_timeout{10000};   // the whole head, from its first byte
  std::chrono::milliseconds body_timeout{10000};   // the whole body, from the end of the head
  std::chrono::milliseconds idle_timeout{60000};   // a kept-alive connection between requests
  std::chrono::milliseconds write_timeout{10000};  // a reader that takes nothing is dropped
  std::chrono::milliseconds keep_alive{15000};     // a comment line on a quiet event stream
  int max_connections = 32;                        // beyond: 503 and closed at once
  size_t ring = 256;                               // events kept for a resuming stream
};

// The script that defines window.go and window.runtime. transport_js defines
// `function zvTransport(method, argsJSON) -> Promise<string>` resolving to {"ok":…,"v"|"e":…}.
std::string BridgeScript(const std::vector<std::string>& methods, std::string_view transport_js);
// {"ok":true,"v":<value>} or {"ok":false,"e":"message","code":"<ErrorCode>"}.
std::string EncodeReply(const core::Result<std::string>& r);
// A call as the window's script sends it, {"m":"<method>","a":"<JSON of the arguments>"}: the method
// and the parsed arguments, or why it is not one.
struct BridgeCall {
  std::string method;
  core::Json args;
};
[[nodiscard]] core::Result<BridgeCall> DecodeScriptMessage(std::string_view text);
// The stable code of an error, from its kind and its causes' (the interface decides by it, shows
// the message): "auth_rejected", "unreachable", "timeout", "canceled", "invalid_input",
// "not_found", "conflict", "unavailable" or "internal".
std::string ErrorCode(const core::Error& err);

// The loopback HTTP bridge, usable without a window. Start returns once it listens. Every request
// is judged on its head before its body is read: Host must be 127.0.0.1:PORT or localhost:PORT
// (421), an Origin must be that address (403), calls and quit need the token header (403), calls
// take application/json (415) of at most limits.max_body bytes with a Content-Length (413, 411).
class BrowserBridge {
 public:
  BrowserBridge(const Config& cfg, std::string token, BridgeLimits limits = {});
  ~BrowserBridge();
  [[nodiscard]] core::Result<void> Start(const std::string& addr);
  void Emit(const std::string& name, const std::string& payload_json);
  void Stop();
  int port() const;
  const std::string& token() const { return token_; }
  // Connections being served at this moment.
  int OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string token_;
};

std::string RandomToken();

// The user's own folder for files of this session: XDG_RUNTIME_DIR, else TMPDIR, else /tmp.
std::string UserRuntimeDir();
// Writes a new page (mode 0600, a fresh name in dir) that sends the browser on to url, so url
// (which holds the token) is never an argument any local user could read in the process list.
// Returns the page's path; the caller removes it.
[[nodiscard]] core::Result<std::string> WriteOpenerPage(const std::string& dir, const std::string& url);
// Hands a local file (an absolute path) to the system's opener, as OpenSystemBrowser does an address.
[[nodiscard]] core::Result<void> OpenSystemBrowserFile(const std::string& path);

// The port of a ZELVORANT_UI_ADDR value, which must name the loopback interface: "127.0.0.1:PORT"
// or "localhost:PORT" (both bound as 127.0.0.1), PORT 0 for any free port. Any other host, such
// as 0.0.0.0 or a LAN address, fails: the bridge drives the node.
[[nodiscard]] core::Result<int> LoopbackUIPort(std::string_view addr);

}  // namespace zelvorant::shell

namespace zelvorant::shell {

// Runs bound calls for a transport. Every call gets its own thread, so a short local call (status,
// stop, session) never waits behind slow network calls; calls that arrive before Open() (the
// start-up hook has returned, the saved session is restored) wait for it, so the interface never
// sees the state from before the restore. Thread-safe.
class CallRunner {
 public:
  explicit CallRunner(CallFn call);
  ~CallRunner();  // Close()
  CallRunner(const CallRunner&) = delete;
  CallRunner& operator=(const CallRunner&) = delete;

  void Open();
  // Runs the call on the calling thread once open; fails with kErrShellClosed after Close().
  [[nodiscard]] core::Result<std::string> Call(const std::string& method, const core::Json& args);
  // Runs the call on a thread of its own and hands the reply to done on that thread.
  void Post(std::string method, core::Json args, std::function<void(core::Result<std::string>)> done);
  // Refuses new calls and waits for the running ones; the caller cancels their context first.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr char kErrShellClosed[] = "the window is closing";

// Where a navigation of the web view goes: the interface's own pages stay in the view; links to
// the web, mail and telephone go to the system's handler; anything else is refused.
enum class LinkTarget { kView, kExternal, kRefuse };
LinkTarget ClassifyLink(std::string_view uri);
// Hands uri to the system's handler (xdg-open, or open on macOS), detached; only addresses that
// ClassifyLink sends out are handed on.
[[nodiscard]] core::Result<void> OpenExternal(const std::string& uri);

}  // namespace zelvorant::shell
