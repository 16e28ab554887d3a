#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/internal/engine/engine.hpp"
#include "pkg/core/socket.hpp"
#include "pkg/core/url.hpp"

namespace zelvorant::engine {

// The probe speaks plain HTTP/1.1 itself: one GET to a local server whose status line is all that
// matters, so the engine needs no HTTP library (and none of the TLS stacks one brings along).

namespace {
constexpr char kDefaultBase[] = "http://127.0.0.1:11434";
constexpr char kVersionPath[] = "/api/version";
constexpr char kMsgUnreachable[] = "cannot reach inference API at %s (%w)";
constexpr char kMsgBadStatus[] = "inference API at %s returned HTTP %d";
constexpr char kMsgScheme[] = "unsupported protocol scheme in %q: the probe speaks plain http";
constexpr char kMsgNoHost[] = "no host in %q";
constexpr char kMsgBadPort[] = "invalid port in %q";
constexpr char kMsgMalformed[] = "malformed HTTP response %q";
constexpr char kMsgHeadTooLarge[] = "HTTP response head larger than %d bytes";
constexpr char kMsgClosedEarly[] = "EOF: the server closed the connection before answering";
constexpr char kHTTPScheme[] = "http://";
constexpr char kDefaultPort[] = "80";
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxHead = 65536;   // status line and headers; the body is never read
constexpr size_t kShownLine = 64;    // of a malformed status line, in the error
}  // namespace

namespace {
std::string cleanBase(const std::string& base_in) {
  std::string base = core::PrepareBaseURL(base_in);
  if (base.empty()) base = kDefaultBase;
  return base;
}

struct Target {
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;
  std::string authority;  // for the Host header
  std::string path;
};

core::Result<Target> parseTarget(const std::string& url) {
  if (url.size() < sizeof kHTTPScheme - 1 ||
      core::ToLowerASCII(url.substr(0, sizeof kHTTPScheme - 1)) != kHTTPScheme) {
    return core::Errorf(kMsgScheme, url);
  }
  const std::string rest = url.substr(sizeof kHTTPScheme - 1);
  const size_t cut = rest.find_first_of("/?#");
  Target t;
  t.authority = rest.substr(0, cut);
  t.path = cut == std::string::npos ? "/" : rest.substr(cut);
  if (t.path[0] != '/') t.path = "/" + t.path;
  std::string_view auth = t.authority;
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return core::Errorf(kMsgNoHost, url);
    t.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return core::Errorf(kMsgBadPort, url);
      port = after.substr(1);
    }
  } else {
    const size_t colon = auth.rfind(':');
    t.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (t.host.empty()) return core::Errorf(kMsgNoHost, url);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Errorf(kMsgBadPort, url);
  }
  t.port = port.empty() ? std::string(kDefaultPort) : std::string(port);
  return t;
}

// The status code of a complete response head ("HTTP/1.x NNN reason\r\n..."), or an error.
core::Result<int> statusOf(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const bool ok = line.size() >= 12 && core::HasPrefix(line, "HTTP/1.") && line[8] == ' ' &&
                  line.find_first_not_of("0123456789", 9) >= 12 && (line.size() == 12 || line[12] == ' ');
  if (!ok) return core::Errorf(kMsgMalformed, line.substr(0, kShownLine));
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// An open socket, closed when it goes.
struct Socket {
  int fd = -1;
  ~Socket() { core::sock::Close(fd); }
};

// Milliseconds left before ctx's deadline, at least 1 (the caller checks ctx itself).
int msLeft(const core::ContextPtr& ctx) {
  const auto left = ctx->Remaining().value_or(kProbeTimeout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 1, 60 * 60 * 1000));
}

// The status of GET url, within ctx (which has a deadline). A context that ends stops every wait at
// once: its done hook wakes the poll. Interim 1xx answers are skipped, as an HTTP client does.
core::Result<int> getStatus(const core::ContextPtr& ctx, const std::string& url) {
  auto target = parseTarget(url);
  if (!target.ok()) return target.error();
  auto waker = core::sock::Waker::New();
  if (!waker.ok()) return waker.error();
  std::shared_ptr<core::sock::Waker> wake = *waker;
  const uint64_t hook = ctx->AddDoneHook([wake] { wake->Wake(); });
  struct HookGuard {
    const core::ContextPtr& ctx;
    uint64_t id;
    ~HookGuard() { ctx->RemoveDoneHook(id); }
  } guard{ctx, hook};
  // Any failure once the context has ended is the context's.
  auto fail = [&](core::Error e) { return ctx->Done() ? ctx->Err() : std::move(e); };

  Socket s;
  {
    const auto limit = ctx->Remaining().value_or(kProbeTimeout);
    auto fd = core::sock::Connect(target->host, target->port, limit, *wake, [&] { return ctx->Done(); });
    if (!fd.ok()) return fail(fd.error());
    s.fd = *fd;
  }
  const std::string req = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->authority +
                          "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string head;
  char buf[4096];
  for (;;) {
    if (ctx->Done()) return ctx->Err();
    size_t moved = 0;
    if (sent < req.size()) {
      auto n = core::sock::SendSome(s.fd, req.data() + sent, req.size() - sent);
      if (!n.ok()) return fail(n.error());
      moved = *n;
      sent += moved;
    } else {
      bool eof = false;
      auto n = core::sock::RecvSome(s.fd, buf, sizeof buf, &eof);
      if (!n.ok()) return fail(n.error());
      moved = *n;
      head.append(buf, moved);
      for (size_t end = head.find("\r\n\r\n"); end != std::string::npos; end = head.find("\r\n\r\n")) {
        auto status = statusOf(head);
        if (!status.ok()) return status.error();
        if (*status >= 200 || *status < 100 || *status == 101) return *status;
        head.erase(0, end + 4);
      }
      if (head.size() > kMaxHead) return core::Errorf(kMsgHeadTooLarge, static_cast<long long>(kMaxHead));
      if (eof) return fail(core::Error::New(kMsgClosedEarly));
    }
    if (moved == 0) core::sock::Poll(s.fd, sent < req.size(), *wake, msLeft(ctx));
  }
}
}  // namespace

core::Result<int> internal::versionStatus(const core::ContextPtr& ctx, const std::string& base_in) {
  const std::string base = cleanBase(base_in);
  auto probe_ctx = core::Context::WithTimeout(ctx, kProbeTimeout);
  auto status = getStatus(probe_ctx, base + kVersionPath);
  probe_ctx->Cancel();
  if (!status.ok()) return core::Errorf(kMsgUnreachable, base, status.error());
  return status;
}

core::Result<void> ProbeAPI(const core::ContextPtr& ctx, const std::string& base_in) {
  auto status = internal::versionStatus(ctx, base_in);
  if (!status.ok()) return status.error();
  if (*status != 200) return core::Errorf(kMsgBadStatus, cleanBase(base_in), *status);
  return core::Ok();
}

}  // namespace zelvorant::engine
