/*
 * Serves the UI page, its assets, its calls and an event stream to a browser over HTTP on the
 * loopback address. An acceptor thread gives each admitted connection a thread of its own, which
 * loops through reading a head, judging it, reading the body, handling the request and writing the
 * answer. Emit appends events to a bounded ring under one mutex and wakes the stream threads,
 * which copy what is new and write it outside the lock. Start opens the socket and the stop pipe
 * before the acceptor runs; Stop signals through a flag, the condition variable and the pipe, then
 * joins the threads.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/core/sys.hpp"
#include "pkg/shell/shell_internal.hpp"

// A small HTTP/1.1 server of its own rather than a general library: every request is judged on
// its head (Host, Origin, token, type, length) before one byte of its body is read, every read has
// a deadline for the whole head or body, and connections are counted, so a neighbour that sends a
// huge or a trickling body holds neither memory nor the threads the page's own calls need.

namespace zelvorant::shell {

namespace {

constexpr char kTokenHeader[] = "x-zv-token";
// After the first load the page is reached with this cookie (the port appended) instead of the
// token in the address: browsers send a 127.0.0.1 cookie to every port of that host.
constexpr char kTokenCookie[] = "zv_token_";
constexpr char kCallPrefix[] = "/__zv/call/";
constexpr char kEventsPath[] = "/__zv/events";
constexpr char kQuitPath[] = "/__zv/quit";
// Sent on an event stream resumed from an id the ring no longer holds: the page reloads its state.
constexpr char kReloadEvent[] = "reload";

constexpr char kMsgForbidden[] = "forbidden";
constexpr char kMsgForbiddenPage[] = "forbidden: open the address the program opened, with its token";
constexpr char kMsgMisdirected[] = "misdirected request: this server answers only to 127.0.0.1:%d and localhost:%d";
constexpr char kMsgTooLarge[] = "request body too large";
constexpr char kMsgHeadTooLarge[] = "request head too large";
constexpr char kMsgLengthRequired[] = "a request body needs a Content-Length";
constexpr char kMsgUnsupportedType[] = "calls take application/json";
constexpr char kMsgBadRequest[] = "bad request";
constexpr char kMsgTimeout[] = "request timed out";
constexpr char kMsgNotFound[] = "not found";
constexpr char kMsgMethod[] = "method not allowed";
constexpr char kBusyAnswer[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kErrListen[] = "browser bridge: cannot listen on %s: %s";

// The literal must keep the word __TOKEN__, which handle() replaces with the quoted token when it
// serves the page. Calls carry the token in a header; EventSource cannot set headers, so the
// stream relies on the cookie instead. The name and payload fields read here are the ones Emit
// writes.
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
  // The browser reconnects by itself with Last-Event-ID; the bridge replays what was missed, or
  // says "reload" when it no longer holds it.
  const es = new EventSource('__zv/events');
  es.onmessage = function (e) {
    const ev = JSON.parse(e.data);
    if (window.__zvEmit) window.__zvEmit(ev.name, ev.payload);
  };
  es.addEventListener('reload', function () { location.reload(); });
})();
)JS";

// ---- the wire ----

struct Request {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Compares exactly, so callers pass lower-case names. With repeated headers the first one wins;
  // the pointer stays valid while the request's headers are unchanged.
  const std::string* Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  std::string HeaderOr(std::string_view name) const {
    const auto* v = Header(name);
    return v ? *v : std::string();
  }
  // The decoded value of a query parameter, "" when absent.
  std::string Param(std::string_view key) const {
    for (const auto& part : core::Split(query, '&')) {
      auto eq = part.find('=');
      // With no '=' in the part, eq is npos and substr gives the whole part, so a bare key still
      // matches and yields an empty value.
      if (part.substr(0, eq) != key) continue;
      return eq == std::string::npos ? std::string() : percentDecode(part.substr(eq + 1));
    }
    return {};
  }
  static std::string percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // Both hex digits must lie inside the string: "%41" becomes "A", while a cut-off "%4" or a
      // malformed "%zz" falls through and is copied as it stands.
      if (s[i] == '%' && i + 2 < s.size()) {
        int v = 0;
        auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 32) >= 'a' && (c | 32) <= 'f' ? (c | 32) - 'a' + 10 : -1; };
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi >= 0 && lo >= 0) {
          v = hi * 16 + lo;
          out += static_cast<char>(v);
          i += 2;
          continue;
        }
      }
      out += s[i] == '+' ? ' ' : s[i];
    }
    return out;
  }
};

struct Response {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;   // the connection ends after this answer
  // Set by handle() to tell serve() to hand the socket to streamEvents; the body and status are
  // then not written, and last_event_id says where to resume.
  bool events = false;  // an event stream follows instead of a body
  std::string last_event_id;
};

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

Response textAnswer(int status, std::string text, bool close = false) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.close = close;
  return r;
}

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
// Writing to a connection the client has closed must fail with an error that writeAll can return,
// not raise SIGPIPE, which by default ends the whole process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

// Tokens are compared in time that does not depend on where they first differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects differing bits from every byte instead of stopping at the first mismatch; diff stays
  // 0 only if the strings are equal.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

struct BrowserBridge::Impl {
  Config cfg;
  BridgeLimits limits;
  std::string token;
  std::string epoch;  // this run's prefix of event ids: ids of an earlier run never match

  // Constant after Start.
  int listen_fd = -1;
  // Stop writes one byte and no thread reads it, so the read end stays readable and wakes every
  // poll that includes it, however many threads are waiting.
  int stop_pipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  core::Mutex mu;
  // Signalled when an event is added or stopping is set; the waiters are the event streams, which
  // recheck both under mu.
  std::condition_variable cv;
  // Id of the newest event, 0 before the first. It is raised in the same locked step that appends
  // to the ring, so the ids in the ring are consecutive and ascending.
  uint64_t seq GUARDED_BY(mu) = 0;
  std::deque<std::pair<uint64_t, std::string>> ring GUARDED_BY(mu);  // recent events
  bool stopping GUARDED_BY(mu) = false;
  // Counted apart from the list below, because a thread that has ended stays in that list until it
  // is joined and must not use up a place.
  int open_connections GUARDED_BY(mu) = 0;
  std::list<std::thread> connections GUARDED_BY(mu);
  // A thread cannot join itself, so it leaves its id here as its last act under mu, and the
  // acceptor joins it later in reapFinished.
  std::vector<std::thread::id> finished GUARDED_BY(mu);

  bool stopRequested() {
    core::MutexLock lock(mu);
    return stopping;
  }

  // ---- reading and writing with deadlines ----

  // Waits until fd is ready for events or the deadline passes; false on timeout or stop.
  bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
      // Each wait is cut to at most a second, which also keeps the value within int; the loop then
      // works out the time left again. With 2500 ms left it polls up to three times.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // Stop is looked at before readiness, so a client that keeps sending cannot hold its thread
      // past Stop.
      if (fds[1].revents) return false;
      // Any revents counts, hang-up and error included: the caller's next recv or send then
      // reports what happened to the socket.
      if (fds[0].revents) return true;
    }
  }

  bool writeAll(int fd, std::string_view data) {
    // One deadline covers the whole of data, not each send, so a client that reads a few bytes at
    // a time cannot stretch it.
    auto deadline = Clock::now() + limits.write_timeout;
    while (!data.empty()) {
      // MSG_DONTWAIT keeps the thread out of a blocking send, where neither the deadline nor Stop
      // could reach it. Only a full socket buffer leads to waitFor.
      ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // kClosed means there is nobody to answer: the peer has gone, or no byte of a new request came
  // before the wait ended. The other failures are answered with a status before the connection
  // ends.
  enum class Read { kOk, kClosed, kTimeout, kTooLarge, kBad };

  // Reads one request head into req (buf keeps what came after it). The first byte may take the
  // idle time of a kept-alive connection; from then on the whole head must arrive in time.
  Read readHead(int fd, std::string& buf, Request& req, bool first) {
    auto deadline = Clock::now() + (first ? limits.head_timeout : limits.idle_timeout);
    // Bytes left over from the previous read already begin the next request, so its head is under
    // the head deadline at once, not the idle one.
    bool started = !buf.empty();
    if (started) deadline = Clock::now() + limits.head_timeout;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > limits.max_head) return Read::kTooLarge;
      // A wait that ends before the first byte is an idle connection and closes silently; after
      // the first byte it is an unfinished head and gets a 408.
      if (!waitFor(fd, POLLIN, deadline)) return started ? Read::kTimeout : Read::kClosed;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return Read::kClosed;
      if (!started) {
        started = true;
        // The clock restarts once, at the first byte. With a head_timeout of 300 ms on a new
        // connection, a first byte at 250 ms gives the whole head until 550 ms.
        deadline = Clock::now() + limits.head_timeout;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    // The check in the loop runs only while the blank line is missing. A last chunk of up to 4096
    // bytes can bring both the blank line and an excess, which is caught here.
    if (end > limits.max_head) return Read::kTooLarge;
    std::string head = buf.substr(0, end);
    // Drops the head and its four-byte terminator; what remains is the start of the body or of a
    // following request.
    buf.erase(0, end + 4);
    auto lines = core::Split(head, '\n');
    if (lines.empty()) return Read::kBad;
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
    }
    auto parts = core::Split(lines[0], ' ');
    if (parts.size() != 3 || !core::HasPrefix(parts[2], "HTTP/1.")) return Read::kBad;
    req.method = parts[0];
    std::string target = parts[1];
    if (target.empty() || target[0] != '/') return Read::kBad;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos || colon == 0) return Read::kBad;
      // Names are lowered here once, which is what lets Header() compare exactly.
      req.headers.emplace_back(core::ToLowerASCII(lines[i].substr(0, colon)),
                               core::TrimSpaceCopy(std::string_view(lines[i]).substr(colon + 1)));
    }
    return Read::kOk;
  }

  // Reads exactly n body bytes (some may already be in buf) within the body deadline.
  Read readBody(int fd, std::string& buf, size_t n, std::string& body) {
    auto deadline = Clock::now() + limits.body_timeout;
    while (buf.size() < n) {
      if (!waitFor(fd, POLLIN, deadline)) return Read::kTimeout;
      char chunk[16384];
      // Asks for no more than the body still lacks, so this loop does not read into the next
      // request. Bytes beyond n that readHead had already taken stay in buf.
      ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - buf.size()), MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) return Read::kClosed;
      buf.append(chunk, static_cast<size_t>(got));
    }
    body = buf.substr(0, n);
    buf.erase(0, n);
    return Read::kOk;
  }

  bool writeResponse(int fd, const Response& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    // A 204 has no body, so it carries neither type nor length. For the others the length is what
    // lets the client find the end of the answer on a kept-alive connection.
    if (r.status != 204) {
      out += "Content-Type: " + r.type + "\r\n";
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    }
    out += "X-Content-Type-Options: nosniff\r\n";
    out += r.close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    out += r.body;
    return writeAll(fd, out);
  }

  // ---- rules ----

  bool hostOK(const Request& req) const {
    const std::string host = req.HeaderOr("host");
    const std::string suffix = ":" + std::to_string(port);
    return host == "127.0.0.1" + suffix || core::ToLowerASCII(host) == "localhost" + suffix;
  }

  // A page of another site may not drive the node: its Origin differs from ours.
  bool originOK(const Request& req) const {
    const auto* origin = req.Header("origin");
    // A request without Origin passes, since browsers leave it out of ordinary navigation. The
    // comparison is with the request's own Host, so it means something only after hostOK has tied
    // that Host to this server.
    return origin == nullptr || *origin == "http://" + req.HeaderOr("host");
  }

  // Cookies are shared by all ports of a host; with the port in the name, two bridges running at
  // once do not overwrite each other's cookie.
  std::string cookieName() const { return kTokenCookie + std::to_string(port); }

  bool hasCookie(const Request& req) const {
    // The '=' belongs to the prefix so that the name must match in full: "zv_token_42=" does not
    // match a cookie named zv_token_4242.
    const std::string prefix = cookieName() + "=";
    for (const auto& [k, v] : req.headers) {
      if (k != "cookie") continue;
      for (const auto& part : core::Split(v, ';')) {
        std::string p = core::TrimSpaceCopy(part);
        if (core::HasPrefix(p, prefix) && sameSecret(std::string_view(p).substr(prefix.size()), token)) return true;
      }
    }
    return false;
  }

  bool tokenHeaderOK(const Request& req) const {
    const auto* t = req.Header(kTokenHeader);
    return t != nullptr && sameSecret(*t, token);
  }

  // Judges a request on its head alone. An answer means: refuse, without reading the body.
  std::optional<Response> admit(const Request& req, size_t* body_len) {
    *body_len = 0;
    // The order matters: Host comes first because originOK builds on it, and the token is judged
    // before type and length. Refusals here set close, because the body is left unread and its
    // bytes would otherwise be taken for the next request. A GET's token is checked in handle(),
    // which knows which paths need one.
    if (!hostOK(req)) return textAnswer(421, core::Sprintf(kMsgMisdirected, port, port), true);
    if (!originOK(req)) return textAnswer(403, kMsgForbidden, true);
    const bool post = req.method == "POST";
    if (!post && req.method != "GET") return textAnswer(405, kMsgMethod, true);
    if (post) {
      const bool call = core::HasPrefix(req.path, kCallPrefix);
      if (req.path == kQuitPath && !cfg.quit) return textAnswer(404, kMsgNotFound, true);
      if (!call && req.path != kQuitPath) return textAnswer(404, kMsgNotFound, true);
      // Calls and quit need the header and not the cookie: a browser attaches cookies by itself,
      // but only a script that knows the token can set this header.
      if (!tokenHeaderOK(req)) return textAnswer(403, kMsgForbidden, true);
      if (call) {
        // A form or a no-preflight fetch of another page sends text/plain; calls are JSON.
        auto type = core::ToLowerASCII(req.HeaderOr("content-type"));
        if (!core::HasPrefix(type, "application/json")) return textAnswer(415, kMsgUnsupportedType, true);
      }
    }
    // readBody can only count bytes. The chunks of a body without a stated length would stay in
    // buf and be parsed as another request.
    if (req.Header("transfer-encoding") != nullptr) return textAnswer(411, kMsgLengthRequired, true);
    if (const auto* len = req.Header("content-length")) {
      uint64_t n = 0;
      // Nineteen digits at most are 9999999999999999999, which fits in 64 bits (about 1.8e19), so
      // the sum below cannot wrap before it is compared with the cap.
      if (len->empty() || len->size() > 19) return textAnswer(400, kMsgBadRequest, true);
      for (char c : *len) {
        if (c < '0' || c > '9') return textAnswer(400, kMsgBadRequest, true);
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (n > limits.max_body) return textAnswer(413, kMsgTooLarge, true);
      if (!post && n > 0) return textAnswer(400, kMsgBadRequest, true);
      *body_len = static_cast<size_t>(n);
    }
    return std::nullopt;
  }

  Response handle(const Request& req) {
    if (req.method == "POST" && req.path == kQuitPath) {
      Response r;
      r.status = 204;
      // Runs on this connection's thread and before the 204 is written. The callback must not call
      // Stop itself, which joins this very thread.
      cfg.quit();
      return r;
    }
    if (req.method == "POST") {
      // admit() let through only quit and call paths for POST, so the prefix is there: its 11
      // characters are cut from "/__zv/call/Session" and "Session" is left.
      std::string method = Request::percentDecode(std::string_view(req.path).substr(sizeof kCallPrefix - 1));
      // An empty body counts as a call without arguments.
      auto args = core::ParseJson(req.body.empty() ? "[]" : req.body);
      // Only a starting value; each of the three branches below replaces it.
      core::Result<std::string> out = core::Error::New("");
      if (!args.ok()) {
        out = core::Error::Wrap("arguments: " + args.error().message(), args.error(), core::ErrorKind::kInvalidInput);
      } else if (!args->is_array()) {
        out = core::Error::New("arguments: a JSON array is required", core::ErrorKind::kInvalidInput);
      } else {
        out = cfg.call(method, *args);
      }
      Response r;
      r.type = "application/json";
      // A failed call is still an HTTP 200: the error travels inside the JSON reply, where the
      // page's script reads it.
      r.body = EncodeReply(out);
      return r;
    }
    if (req.path == kEventsPath) {
      // EventSource cannot send the token header, so the cookie or a token in the query is
      // accepted here.
      if (!hasCookie(req) && !sameSecret(req.Param("token"), token)) return textAnswer(403, kMsgForbidden, true);
      Response r;
      r.events = true;
      r.last_event_id = req.HeaderOr("last-event-id");
      if (r.last_event_id.empty()) r.last_event_id = req.Param("lastEventId");
      return r;
    }
    std::string path = req.path.substr(1);
    if (path.empty()) path = "index.html";
    auto asset = cfg.assets ? cfg.assets(path) : std::nullopt;
    if (!asset) return textAnswer(404, kMsgNotFound);
    // Other assets are served without a token. Only index.html goes on below, because the script
    // put into it contains the token.
    if (path != "index.html") {
      Response r;
      r.type = asset->mime;
      r.body = std::string(asset->data);
      return r;
    }
    const bool by_token = sameSecret(req.Param("token"), token);
    if (!by_token && !hasCookie(req)) return textAnswer(403, kMsgForbiddenPage, true);
    // Called only when the address itself held the right token; a reload that relies on the cookie
    // does not trigger it.
    if (by_token && cfg.on_token_page) cfg.on_token_page();
    std::string transport = kTransportJS;
    // 9 is the length of "__TOKEN__". The quoting makes the token a complete JavaScript string
    // literal.
    transport.replace(transport.find("__TOKEN__"), 9, core::JsonQuote(token));
    std::string script = "<script>" + BridgeScript(cfg.methods, transport) + "</script>";
    std::string html(asset->data);
    auto head = html.find("<head>");
    // 6 is the length of "<head>", so the script stands right after the tag and runs before the
    // page's own scripts. Without that tag it goes to the very start.
    html.insert(head == std::string::npos ? 0 : head + 6, script);
    Response r;
    r.type = "text/html; charset=utf-8";
    // The page contains the token, so it must not be kept in a cache. HttpOnly hides the cookie
    // from scripts, and SameSite=Strict keeps it off requests started by other sites.
    r.headers = {{"Cache-Control", "no-store"},
                 {"Set-Cookie", cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict"}};
    r.body = std::move(html);
    return r;
  }

  // The blank line ends the frame, and text must stay on one line, since a line break in it would
  // cut the data field short. Event 7 of epoch ab12cd34 gets the id "ab12cd34-7".
  std::string frameOf(uint64_t id, const std::string& text) const {
    return "id: " + epoch + "-" + std::to_string(id) + "\ndata: " + text + "\n\n";
  }

  // The events after last_event_id, or a reload event when the ring no longer holds them all.
  void streamEvents(int fd, const std::string& last_event_id) {
    uint64_t next;
    std::string first;
    {
      core::MutexLock lock(mu);
      // A stream with nothing to resume starts at the present and gets only later events; so does
      // one told to reload.
      next = seq;
      if (!last_event_id.empty()) {
        uint64_t seen = 0;
        bool ours = core::HasPrefix(last_event_id, epoch + "-");
        if (ours) {
          auto digits = last_event_id.substr(epoch.size() + 1);
          // At most 19 digits, all decimal, so stoull can neither throw nor overflow.
          ours = !digits.empty() && digits.size() < 20 && digits.find_first_not_of("0123456789") == std::string::npos;
          if (ours) seen = std::stoull(digits);
        }
        const uint64_t oldest = ring.empty() ? seq + 1 : ring.front().first;
        // With events 5 to 7 in the ring, a client that has seen 4 resumes, as 4 + 1 reaches the
        // oldest. One that has seen 1 has missed 2 to 4 and must reload; 99 lies beyond seq and
        // reloads too.
        if (ours && seen <= seq && seen + 1 >= oldest) {
          next = seen;
        } else {
          first = "event: " + std::string(kReloadEvent) + "\ndata: {}\n\n";
        }
      }
    }
    // The head goes out once the starting point is fixed: whatever is emitted from here on is sent.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    if (!writeAll(fd, head + first)) return;
    for (;;) {
      // Events are copied under the lock and written after it is released, so a slow client does
      // not hold up Emit or the other streams.
      std::vector<std::pair<uint64_t, std::string>> out;
      {
        core::MutexLock lock(mu);
        lock.WaitFor(cv, limits.keep_alive, [&]() REQUIRES(mu) { return stopping || seq > next; });
        if (stopping) return;
        for (const auto& e : ring) {
          if (e.first > next) out.push_back(e);
        }
        next = seq;
      }
      // The wait ran out with nothing new. The comment line is ignored by EventSource, but writing
      // it shows whether the client is still there.
      if (out.empty()) {
        if (!writeAll(fd, ": keep-alive\n\n")) return;
        continue;
      }
      std::string frames;
      for (const auto& [id, text] : out) frames += frameOf(id, text);
      if (!writeAll(fd, frames)) return;
    }
  }

  // Answers and ends the connection without reading what the client still sends, beyond a short
  // bounded drain: closing with unread data resets the connection, and the client could lose the
  // answer before reading it.
  void refuse(int fd, const Response& r) {
    if (!writeResponse(fd, r)) return;
    ::shutdown(fd, SHUT_WR);
    // Closing on unread bytes resets the connection, and a reset can discard the answer before
    // the client has read it: read and drop what it still sends, for a bounded time and amount
    // (nothing is kept, so memory does not grow with the body offered).
    auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    size_t drained = 0;
    // Ends after a second, after 16 MiB, when the client closes, or as soon as Stop is called,
    // since waitFor then returns false.
    while (drained < (size_t{16} << 20) && waitFor(fd, POLLIN, deadline)) {
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return;
      drained += static_cast<size_t>(n);
    }
  }

  void serve(int fd) {
    // Lives as long as the connection, not the request, because a read may already hold the
    // beginning of the next one.
    std::string buf;
    for (bool first = true;; first = false) {
      Request req;
      switch (readHead(fd, buf, req, first)) {
        case Read::kOk: break;
        case Read::kTooLarge: refuse(fd, textAnswer(431, kMsgHeadTooLarge, true)); return;
        case Read::kTimeout: refuse(fd, textAnswer(408, kMsgTimeout, true)); return;
        case Read::kBad: refuse(fd, textAnswer(400, kMsgBadRequest, true)); return;
        case Read::kClosed: return;
      }
      size_t len = 0;
      if (auto refused = admit(req, &len)) {
        refuse(fd, *refused);
        return;
      }
      if (len > 0) {
        switch (readBody(fd, buf, len, req.body)) {
          case Read::kOk: break;
          case Read::kTimeout: refuse(fd, textAnswer(408, kMsgTimeout, true)); return;
          default: return;
        }
      }
      Response res = handle(req);
      if (res.events) {
        streamEvents(fd, res.last_event_id);
        return;
      }
      if (core::ToLowerASCII(req.HeaderOr("connection")) == "close") res.close = true;
      // Checking for stop after each answer lets a request in progress finish, yet keeps the
      // connection from starting another.
      if (!writeResponse(fd, res) || res.close || stopRequested()) return;
    }
  }

  void reapFinished() REQUIRES(mu) {
    for (auto id : finished) {
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get_id() == id) {
          // Joining while holding mu cannot deadlock: a thread adds its id while it holds mu for
          // the last time, so all that is left for it is to exit.
          it->join();
          connections.erase(it);
          break;
        }
      }
    }
    finished.clear();
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
#ifdef SOCK_CLOEXEC
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
      if (fd < 0) continue;
      int one = 1;
#ifdef SO_NOSIGPIPE
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
      // Calls are small requests and answers on a kept-alive connection: without TCP_NODELAY the
      // answer's second segment waits for the page's delayed ACK (about 40 ms a call).
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the new thread is in the list. That thread needs mu before it can report itself
      // finished, so its id cannot turn up before its entry exists.
      core::MutexLock lock(mu);
      reapFinished();
      if (stopping) {
        ::close(fd);
        return;
      }
      if (open_connections >= limits.max_connections) {
        // Answered at once and closed: a full house never queues a connection behind others.
        [[maybe_unused]] ssize_t w = ::send(fd, kBusyAnswer, sizeof kBusyAnswer - 1, kSendFlags | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      ++open_connections;
      connections.emplace_back([this, fd] {
        serve(fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // The socket is closed before the count drops, so a count of zero means every admitted
        // connection has been closed.
        core::MutexLock done(mu);
        --open_connections;
        finished.push_back(std::this_thread::get_id());
      });
    }
  }
};

BrowserBridge::BrowserBridge(const Config& cfg, std::string token, BridgeLimits limits)
    : impl_(std::make_unique<Impl>()), token_(std::move(token)) {
  impl_->cfg = cfg;
  impl_->limits = limits;
  impl_->token = token_;
  // Fresh for each bridge, so a page left open from an earlier run resumes with a foreign prefix
  // and is told to reload.
  impl_->epoch = RandomToken().substr(0, 8);
}

// The pipe is closed only after Stop has joined the threads that poll it; closed earlier, its
// number could be reused for another file while they still watch it.
BrowserBridge::~BrowserBridge() {
  Stop();
  if (impl_->stop_pipe[0] >= 0) {
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
  }
}

int BrowserBridge::port() const { return impl_->port; }

int BrowserBridge::OpenConnections() const {
  core::MutexLock lock(impl_->mu);
  return impl_->open_connections;
}

// payload_json is inserted unparsed, so it must be valid JSON, and without line breaks because it
// ends up on a single data line. Safe to call from several threads; the order of ids is the order
// in which they take the lock.
void BrowserBridge::Emit(const std::string& name, const std::string& payload_json) {
  core::JsonWriter w;
  w.BeginObject().Member("name", name).Key("payload").Raw(payload_json).EndObject();
  {
    core::MutexLock lock(impl_->mu);
    impl_->ring.emplace_back(++impl_->seq, w.Take());
    while (impl_->ring.size() > impl_->limits.ring) impl_->ring.pop_front();
  }
  impl_->cv.notify_all();
}

// Call it once: assigning a new thread over a running acceptor would end the process. Port 0 lets
// the system pick a port, and getsockname then reads the real one, which the Host check and the
// cookie name need.
core::Result<void> BrowserBridge::Start(const std::string& addr) {
  auto loopbackPort = LoopbackUIPort(addr);
  if (!loopbackPort.ok()) return loopbackPort.error();
  Impl* impl = impl_.get();
  int fd = core::OpenSocketCloexec(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return core::Errorf(kErrListen, addr, core::ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*loopbackPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    // Saved first, because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return core::Errorf(kErrListen, addr, core::ErrnoText(e));
  }
  if (core::OpenPipeCloexec(impl->stop_pipe) != 0) {
    int e = errno;
    ::close(fd);
    return core::Errorf(kErrListen, addr, core::ErrnoText(e));
  }
  impl->listen_fd = fd;
  impl->port = ntohs(sa.sin_port);
  // Comes last: the new thread reads listen_fd, port and the pipe without a lock, so they must be
  // set by now.
  impl->acceptor = std::thread([impl] { impl->acceptLoop(); });
  return core::Ok();
}

// Must not run on the acceptor or on a connection's thread, as it joins them. A later call finds
// stopping set and returns at once.
void BrowserBridge::Stop() {
  {
    core::MutexLock lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->stop_pipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->stop_pipe[1], &b, 1);
  }
  // Joined before the list is taken, so that no further connection can be added to it afterwards.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::list<std::thread> left;
  {
    core::MutexLock lock(impl_->mu);
    // The list is moved out so the joins happen without mu; each connection's thread needs mu to
    // sign off, and joining under it would wait forever.
    left.swap(impl_->connections);
  }
  for (auto& t : left) t.join();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

}  // namespace zelvorant::shell
