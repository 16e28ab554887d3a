// The local bridge as a page reaches it: a request as it arrives on the loopback socket (headers
// with Cookie, Host and Origin, the token in the query or the header, the body) through the
// routes to the bound methods' argument reading, and the window's script message {"m","a"}.
//
// Input: a mode byte, then the raw request (mode 0) or the script message (mode 1). In a request,
// "@TOKEN@" and "@PORT@" stand for this run's token and port, so inputs can pass the checks.
// Bound methods that only read and change local state run for real; the others (network, engine,
// mining) answer a fixed refusal, so a run never leaves the machine or starts programs.

#include <set>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "pkg/config/config.hpp"
#include "pkg/shell/shell_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/loopback.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
namespace app = zelvorant::app;
namespace shell = zelvorant::shell;

constexpr char kToken[] = "fuzz-token-0123456789";
constexpr char kRefused[] = "not run by the fuzz target";
constexpr char kEventStream[] = "text/event-stream";

const std::set<std::string>& localMethods() {
  static const std::set<std::string> kLocal = {"GetMiningHistory", "SetMiningSettings", "GetMiningSettings",
                                               "Session",          "TaskChannel",       "GetMiningStatus"};
  return kLocal;
}

struct Bridge {
  app::App* node = nullptr;
  shell::BrowserBridge* bridge = nullptr;
};

Bridge& bridge() {
  static Bridge b = [] {
    fz::ScratchConfigHome();
    app::AppOptions options;
    // Nothing listens at port 1 of loopback: were a call to reach out, it would fail at once.
    options.Config = zelvorant::config::Read(zelvorant::config::LookupIn({
        {zelvorant::config::kEnvMasterAPIURL, "http://127.0.0.1:1"},
        {zelvorant::config::kEnvMasterGRPCURL, "127.0.0.1:1"},
        {zelvorant::config::kEnvRegistrationHTTPAddr, "http://127.0.0.1:1"},
        {zelvorant::config::kEnvOllamaHost, "http://127.0.0.1:1"},
    }));
    options.MiningSettingsPath = core::JoinPath(fz::ScratchConfigHome(), "mining_settings.json");
    Bridge out;
    out.node = new app::App(options);  // lives as long as the program: the bridge's threads use it
    shell::Config cfg;
    cfg.methods = app::BoundMethodNames();
    cfg.assets = [](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "index.html") return shell::Asset{"<html><head></head><body></body></html>", "text/html"};
      if (path == "assets/app.js") return shell::Asset{"void 0;", "text/javascript"};
      return std::nullopt;
    };
    app::App* node = out.node;
    cfg.call = [node](const std::string& method, const core::Json& args) -> core::Result<std::string> {
      if (localMethods().count(method) == 0) return core::Error::New(kRefused);
      return app::CallBound(*node, method, args);
    };
    out.bridge = new shell::BrowserBridge(cfg, kToken);
    if (!out.bridge->Start("127.0.0.1:0").ok()) fz::Fail("the bridge did not start");
    return out;
  }();
  return b;
}

std::string substitute(std::string_view text, int port) {
  std::string out(text);
  for (auto [from, to] : {std::pair<std::string_view, std::string>{"@TOKEN@", kToken},
                          std::pair<std::string_view, std::string>{"@PORT@", std::to_string(port)}}) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

void request(std::string_view raw) {
  Bridge& b = bridge();
  const int port = b.bridge->port();
  const std::string answer = fz::Exchange(port, substitute(raw, port), kEventStream, 1);
  // The event stream stays open: wake its handler until a write to the closed connection fails
  // (the first may still land in the socket's buffer), so that no handler waits on it for long.
  if (answer.find(kEventStream) != std::string::npos) {
    for (int i = 0; i < 3; ++i) {
      b.bridge->Emit("fuzz", "null");
      std::this_thread::yield();
    }
  }
  if (answer.empty()) return;
  fz::Require(answer.rfind("HTTP/1.1 ", 0) == 0, "an answer that is not HTTP", answer.substr(0, 40));
  // A refusal never carries the page or a call's result. (Pipelined requests get more answers
  // after the first: only the first is the refusal.)
  if (answer.rfind("HTTP/1.1 403", 0) == 0) {
    const std::string first = answer.substr(0, answer.find("HTTP/1.1 ", 1));
    fz::Require(first.find(kToken) == std::string::npos, "a refusal told the token");
    fz::Require(first.find("\"ok\"") == std::string::npos, "a refusal carried a call's answer");
  }
}

void scriptMessage(std::string_view text) {
  auto call = shell::DecodeScriptMessage(text);
  if (!call.ok()) {
    fz::RequireOneLineError(call.error(), "DecodeScriptMessage");
    return;
  }
  fz::Require(!call->method.empty(), "a call without a method");
  Bridge& b = bridge();
  core::Result<std::string> out =
      localMethods().count(call->method) != 0 ? app::CallBound(*b.node, call->method, call->args)
                                              : core::Result<std::string>(core::Error::New(kRefused));
  if (!out.ok()) fz::RequireOneLineError(out.error(), "bound call");
  auto reply = core::ParseJson(shell::EncodeReply(out));
  fz::Require(reply.ok() && reply->is_object(), "a reply that is not a JSON object");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bridge();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  if (in.Byte() % 2 == 0) {
    request(in.Rest());
  } else {
    scriptMessage(in.Rest());
  }
  return 0;
}
