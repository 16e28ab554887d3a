/*
 * Connects the web interface to native code. BridgeScript produces the JavaScript that gives the
 * page one function per method; a call travels as a JSON message, which DecodeScriptMessage
 * unpacks, and its result goes back through EncodeReply, with ErrorCode naming the kind of
 * failure. The script and the C++ side must agree on the short keys ok, v, e and code. MimeFor and
 * RandomToken are independent helpers.
 */
#include <random>

#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kErrMalformedMessage[] = "malformed bridge message";
// The error codes of failed calls: stable, for the interface to decide by.
constexpr char kCodeAuthRejected[] = "auth_rejected";
constexpr char kCodeUnreachable[] = "unreachable";
constexpr char kCodeTimeout[] = "timeout";
constexpr char kCodeCanceled[] = "canceled";
constexpr char kCodeInvalidInput[] = "invalid_input";
constexpr char kCodeNotFound[] = "not_found";
constexpr char kCodeConflict[] = "conflict";
constexpr char kCodeUnavailable[] = "unavailable";
// The fallback when nothing else matches. The script uses the same word for a reply without a
// code, so change both together.
constexpr char kCodeInternal[] = "internal";
}  // namespace

// The transport text is pasted inside the closure and must define zvTransport(name, argsJson),
// returning a promise of the reply text. It stays invisible to the page, as do the listeners,
// apart from the functions placed on window.
std::string BridgeScript(const std::vector<std::string>& methods, std::string_view transport_js) {
  core::JsonWriter names;
  names.BeginArray();
  for (const auto& m : methods) names.String(m);
  names.EndArray();
  std::string js = "(function(){\n";
  js.append(transport_js);
  js += R"JS(
const listeners = Object.create(null);
window.runtime = window.runtime || {};
window.runtime.EventsOn = function (name, fn) {
  (listeners[name] = listeners[name] || []).push(fn);
  return function () { listeners[name] = (listeners[name] || []).filter(function (f) { return f !== fn; }); };
};
window.__zvEmit = function (name, payload) {
  (listeners[name] || []).slice().forEach(function (fn) { try { fn(payload); } catch (e) { console.error(e); } });
};
const app = {};
)JS";
  // A JSON array of strings is also a valid JavaScript literal, so the names need no further
  // escaping.
  js += "const names = " + names.str() + ";\n";
  js += R"JS(names.forEach(function (m) {
  app[m] = function () {
    const args = Array.prototype.slice.call(arguments);
    return zvTransport(m, JSON.stringify(args)).then(function (text) {
      const r = JSON.parse(text);
      if (r.ok) return r.v;
      // The code is for deciding, the message for showing (docs/bridge.md lists the codes).
      const err = new Error(r.e);
      err.code = r.code || 'internal';
      throw err;
    });
  };
});
window.go = window.go || {};
window.go.main = window.go.main || {};
window.go.main.App = app;
})();
)JS";
  return js;
}

// The arguments are JSON inside a JSON string, as in {"m":"Save","a":"[1,2]"}, so they are parsed
// in a second step. A bad envelope gives the fixed message, while bad arguments return the
// parser's own error.
core::Result<BridgeCall> DecodeScriptMessage(std::string_view text) {
  auto msg = core::ParseJson(text);
  if (!msg.ok() || !msg->is_object()) return core::Error::New(kErrMalformedMessage);
  auto m = msg->find("m");
  auto a = msg->find("a");
  if (m == msg->end() || a == msg->end() || !m->is_string() || !a->is_string() ||
      m->get_ref<const std::string&>().empty()) {
    return core::Error::New(kErrMalformedMessage);
  }
  auto args = core::ParseJson(a->get_ref<const std::string&>());
  if (!args.ok()) return args.error();
  return BridgeCall{m->get<std::string>(), std::move(*args)};
}

// An RPC status decides first; an error without a listed status falls through to the kinds. For
// example, status 6 (already exists) and 9 (failed precondition) both become "conflict".
std::string ErrorCode(const core::Error& err) {
  using core::ErrorKind;
  // gRPC status codes, as the Master Node's task service answers them.
  switch (core::RpcCodeOf(err)) {
    case 1: return kCodeCanceled;
    case 3: return kCodeInvalidInput;
    case 4: return kCodeTimeout;
    case 5: return kCodeNotFound;
    case 6: case 9: case 10: return kCodeConflict;
    case 7: case 16: return kCodeAuthRejected;
    case 14: return kCodeUnreachable;
    default: break;
  }
  // Cancellation and deadlines first: a canceled sign-in is canceled whatever it was doing.
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::kCanceled, kCodeCanceled},
      {ErrorKind::kDeadlineExceeded, kCodeTimeout},
      {ErrorKind::kAuthRejected, kCodeAuthRejected},
      {ErrorKind::kUnreachable, kCodeUnreachable},
      {ErrorKind::kInvalidInput, kCodeInvalidInput},
      {ErrorKind::kNotExist, kCodeNotFound},
      {ErrorKind::kConflict, kCodeConflict},
      {ErrorKind::kEmailTaken, kCodeConflict},
      {ErrorKind::kAuthNotAvailable, kCodeUnavailable},
  };
  // The first match wins, so an error that matches several kinds gets the code listed earliest.
  for (const auto& [kind, code] : kinds) {
    if (core::Is(err, kind)) return code;
  }
  return kCodeInternal;
}

std::string EncodeReply(const core::Result<std::string>& r) {
  core::JsonWriter w;
  w.BeginObject();
  if (r.ok()) {
    // The value is inserted as it is, so a successful result must already be valid JSON text; a
    // plain word without quotes would break the reply.
    w.Member("ok", true).Key("v").Raw(*r);
  } else {
    w.Member("ok", false).Member("e", r.error().message()).Member("code", ErrorCode(r.error()));
  }
  w.EndObject();
  return w.Take();
}

std::string MimeFor(std::string_view path) {
  auto ends = [&](std::string_view s) { return core::HasSuffix(path, s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".json")) return "application/json";
  if (ends(".md")) return "text/markdown; charset=utf-8";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".mp4")) return "video/mp4";
  if (ends(".webm")) return "video/webm";
  // Unknown endings are served as plain bytes, with no guess from the content.
  return "application/octet-stream";
}

std::string RandomToken() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += kHex[rd() & 15];
  // Each digit uses the low four bits of one random number, so 32 digits carry 128 bits.
  return t;
}

}  // namespace zelvorant::shell
