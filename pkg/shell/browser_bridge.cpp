#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kTokenHeader[] = "X-ZV-Token";
// After the first load the page is reached with this cookie instead of the token in the address.
constexpr char kTokenCookie[] = "zv_token_";
constexpr char kTransportJS[] = R"JS(
const zvToken = __TOKEN__;
function zvTransport(method, argsJSON) {
  return fetch('__zv/call/' + encodeURIComponent(method), {
    method: 'POST', headers: {'Content-Type': 'application/json', 'X-ZV-Token': zvToken}, body: argsJSON,
  }).then(function (r) { return r.text(); });
}
window.runtime = window.runtime || {};
window.runtime.Quit = function () {
  // The program may be gone before it answers; either way it is quitting.
  return fetch('__zv/quit', {method: 'POST', headers: {'X-ZV-Token': zvToken}}).then(function () {}, function () {});
};
// The token stays out of the address bar and the history; reloads use the cookie.
if (location.search.indexOf('token=') >= 0) history.replaceState(null, '', location.pathname + location.hash);
(function listen() {
  const es = new EventSource('__zv/events?token=' + encodeURIComponent(zvToken));
  es.onmessage = function (e) {
    const ev = JSON.parse(e.data);
    if (window.__zvEmit) window.__zvEmit(ev.name, ev.payload);
  };
})();
)JS";
}  // namespace

struct BrowserBridge::Impl {
  Config cfg;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  core::Mutex mu;
  std::condition_variable cv;
  uint64_t seq GUARDED_BY(mu) = 0;
  std::deque<std::pair<uint64_t, std::string>> log GUARDED_BY(mu);  // recent events
  bool stopping GUARDED_BY(mu) = false;
};

BrowserBridge::BrowserBridge(const Config& cfg, std::string token) : impl_(std::make_unique<Impl>()), token_(std::move(token)) {
  impl_->cfg = cfg;
}

BrowserBridge::~BrowserBridge() { Stop(); }

int BrowserBridge::port() const { return impl_->port; }

void BrowserBridge::Emit(const std::string& name, const std::string& payload_json) {
  core::JsonWriter w;
  w.BeginObject().Member("name", name).Key("payload").Raw(payload_json).EndObject();
  {
    core::MutexLock lock(impl_->mu);
    impl_->log.emplace_back(++impl_->seq, w.Take());
    while (impl_->log.size() > 256) impl_->log.pop_front();
  }
  impl_->cv.notify_all();
}

core::Result<void> BrowserBridge::Start(const std::string& addr) {
  auto loopbackPort = LoopbackUIPort(addr);
  if (!loopbackPort.ok()) return loopbackPort.error();
  const std::string host = "127.0.0.1";
  const int port = *loopbackPort;
  Impl* impl = impl_.get();
  const std::string token = token_;
  auto& srv = impl->server;
  // Calls are small requests and answers on a kept-alive connection: without TCP_NODELAY the
  // answer's second segment waits for the page's delayed ACK (about 40 ms a call).
  srv.set_tcp_nodelay(true);
  // The cookie is named after the port: instances on other ports keep theirs.
  auto cookieName = [impl] { return kTokenCookie + std::to_string(impl->port); };
  auto hasCookie = [cookieName, token](const httplib::Request& req) {
    for (const auto& part : core::Split(req.get_header_value("Cookie"), ';')) {
      if (core::TrimSpaceCopy(part) == cookieName() + "=" + token) return true;
    }
    return false;
  };
  auto originOK = [](const httplib::Request& req) {
    // A page of another site may not drive the node: its Origin differs from ours.
    if (!req.has_header("Origin")) return true;
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
  };
  srv.Post(R"(/__zv/call/([A-Za-z]+))", [impl, token, originOK](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value(kTokenHeader) != token || !originOK(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    auto args = core::ParseJson(req.body.empty() ? "[]" : req.body);
    core::Result<std::string> out = args.ok() ? impl->cfg.call(req.matches[1], *args) : core::Result<std::string>(args.error());
    res.set_content(EncodeReply(out), "application/json");
  });
  srv.Post("/__zv/quit", [impl, token, originOK](const httplib::Request& req, httplib::Response& res) {
    if (!impl->cfg.quit) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (req.get_header_value(kTokenHeader) != token || !originOK(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    res.status = 204;
    impl->cfg.quit();
  });
  srv.Get("/__zv/events", [impl, token, hasCookie](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("token") != token && !hasCookie(req)) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    uint64_t start;
    {
      core::MutexLock lock(impl->mu);
      start = impl->seq;
    }
    auto next = std::make_shared<uint64_t>(start);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [impl, next](size_t, httplib::DataSink& sink) {
      std::vector<std::string> out;
      {
        core::MutexLock lock(impl->mu);
        lock.WaitFor(impl->cv, std::chrono::seconds(15), [&]() REQUIRES(impl->mu) { return impl->stopping || impl->seq > *next; });
        if (impl->stopping) return false;
        for (const auto& [id, text] : impl->log) {
          if (id > *next) out.push_back(text);
        }
        *next = impl->seq;
      }
      if (out.empty()) return sink.write(": keep-alive\n\n", 14);
      for (const auto& text : out) {
        std::string frame = "data: " + text + "\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
      }
      return true;
    });
  });
  srv.Get(R"(/(.*))", [impl, token, hasCookie, cookieName](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    if (path.empty()) path = "index.html";
    auto asset = impl->cfg.assets ? impl->cfg.assets(path) : std::nullopt;
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (path == "index.html") {
      if (req.get_param_value("token") != token && !hasCookie(req)) {
        res.status = 403;
        res.set_content("forbidden: open the address printed at start, with its token", "text/plain");
        return;
      }
      std::string transport = kTransportJS;
      transport.replace(transport.find("__TOKEN__"), 9, core::JsonQuote(token));
      std::string script = "<script>" + BridgeScript(impl->cfg.methods, transport) + "</script>";
      std::string html(asset->data);
      auto head = html.find("<head>");
      html.insert(head == std::string::npos ? 0 : head + 6, script);
      res.set_header("Cache-Control", "no-store");
      res.set_header("Set-Cookie", cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_content(html, "text/html; charset=utf-8");
      return;
    }
    res.set_content(std::string(asset->data), std::string(asset->mime));
  });
  if (port == 0) {
    impl->port = srv.bind_to_any_port(host);
  } else {
    impl->port = srv.bind_to_port(host, port) ? port : -1;
  }
  if (impl->port <= 0) return core::Error::New("browser bridge: cannot listen on " + addr);
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  return core::Ok();
}

void BrowserBridge::Stop() {
  {
    core::MutexLock lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zelvorant::shell
