/*
 * Converts gRPC messages, timeouts and statuses to and from their form on an HTTP/2 stream,
 * without doing I/O. On the way out, EncodeFrame and EncodeTimeout build the body and the timeout
 * value. On the way in, DATA chunks go through FrameReader::Feed, which keeps unfinished bytes
 * between calls, and the rest of what a stream delivered is gathered in a StreamOutcome that
 * FinalError reduces to one status, asking HeaderError on the way. Stream failures are built by
 * StatusError, while ParseTarget, which runs on the address text, returns a plain error.
 */
#include "pkg/h2grpc/wire.hpp"

#include <charconv>

#include "pkg/h2grpc/h2grpc.hpp"

namespace zelvorant::h2grpc {

namespace {

// Indexed by the numeric gRPC code, so the order is fixed: 14 gives Unavailable.
constexpr const char* kCodeNames[] = {
    "OK",       "Canceled",          "Unknown",            "InvalidArgument", "DeadlineExceeded",
    "NotFound", "AlreadyExists",     "PermissionDenied",   "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",        "Unimplemented",      "Internal",        "Unavailable",
    "DataLoss", "Unauthenticated",
};
constexpr std::string_view kStatusErrorFormat = "rpc error: code = %s desc = %s";

}  // namespace

// A peer may send a number outside the table; 17 becomes Code(17) instead of an out-of-range read.
std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) return kCodeNames[code];
  return "Code(" + std::to_string(code) + ")";
}

core::Error StatusError(int code, std::string message) {
  // The text must be formatted before message is moved away in the return.
  std::string text = core::Sprintf(kStatusErrorFormat, CodeName(code), message);
  return core::Error::Rpc(code, std::move(message), std::move(text));
}

namespace wire {

namespace {

constexpr std::string_view kGrpcContentType = "application/grpc";
constexpr std::string_view kTooLarge = "grpc: received message larger than max (%d vs. %d)";
constexpr std::string_view kCompressed =
    "grpc: compressed flag set but no grpc-encoding was negotiated for this call";
constexpr std::string_view kHttpStatus = "unexpected HTTP status code received from server: %d (%s)";
constexpr std::string_view kContentType = "transport: received unexpected content-type %q";
constexpr std::string_view kNoContentType = "malformed header: missing HTTP content-type";
constexpr std::string_view kMalformedStatus = "transport: malformed grpc-status: %q";
constexpr std::string_view kReset = "stream terminated by RST_STREAM with error code: %s";
constexpr std::string_view kNoTrailers = "server closed the stream without sending trailers";
constexpr std::string_view kNoMessage =
    "cardinality violation: expected <Message> for non server-streaming RPCs, but received <EOF>";
constexpr std::string_view kExtraMessage =
    "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another message";
constexpr std::string_view kTruncated = "unexpected EOF";
constexpr std::string_view kBadTarget = "h2grpc: invalid target %q: %s";

constexpr size_t kPrefix = 5;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The length goes out high byte first: a 300-byte message (0x12C) gets the prefix 00 00 00 01 2C.
std::string EncodeFrame(std::string_view message) {
  std::string out;
  out.reserve(kPrefix + message.size());
  auto n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

// Chunk borders need not match frame borders, so bytes gather in pending_ and each pass of the
// loop cuts one whole frame at off. The consumed front is erased once at the end, which saves
// shifting the buffer for every message.
core::Result<void> FrameReader::Feed(std::string_view data) {
  pending_.append(data);
  size_t off = 0;
  while (pending_.size() - off >= kPrefix) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(pending_[off + i])); };
    uint32_t len = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    // The length is checked before the wait for the body, so an oversized message is refused
    // without collecting the rest of it. A length equal to max_ is accepted, and messages cut out
    // earlier stay in messages_.
    if (len > max_) {
      pending_.clear();
      return StatusError(kResourceExhausted, core::Sprintf(kTooLarge, len, static_cast<uint64_t>(max_)));
    }
    if (b(0) != 0) {
      pending_.clear();
      return StatusError(kInternal, std::string(kCompressed));
    }
    // The loop condition guarantees a full prefix, so this subtraction cannot wrap. A length of 0
    // yields an empty message.
    if (pending_.size() - off - kPrefix < len) break;
    messages_.emplace_back(pending_, off + kPrefix, len);
    off += kPrefix + len;
  }
  pending_.erase(0, off);
  return core::Ok();
}

// Picks the finest unit whose value fits in eight digits. 20 s becomes 20000000u; 100 s plus 1 ns
// is 100000001 in microseconds, one digit too many, so it becomes 100001m.
std::string EncodeTimeout(core::Duration d) {
  if (d.count() <= 0) return "0n";
  struct Unit {
    int64_t ns;
    char name;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1000, 'u'},
                                    {1000000, 'm'},
                                    {1000000000, 'S'},
                                    {60LL * 1000000000, 'M'},
                                    {3600LL * 1000000000, 'H'}};
  constexpr int64_t kMaxDigits = 99999999;
  int64_t ns = d.count();
  for (const auto& u : kUnits) {
    // Rounded up so the peer is not told a shorter time than the caller allowed. Adding after the
    // division avoids the overflow that ns + u.ns - 1 could hit near INT64_MAX.
    int64_t v = ns / u.ns + (ns % u.ns != 0 ? 1 : 0);
    if (v <= kMaxDigits) return std::to_string(v) + u.name;
  }
  return std::to_string(kMaxDigits) + "H";
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign too close to the end for two digits is copied as it is. Decoded bytes are not
    // looked at again, so %2541 gives %41 and not A.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Escaping the percent sign itself is what lets PercentDecode restore the text; a line feed
    // becomes %0A, so the message cannot break a header value.
    if (c < 0x20 || c > 0x7e || c == '%') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool IsGrpcContentType(std::string_view content_type) {
  std::string ct = core::ToLowerASCII(content_type);
  if (ct == kGrpcContentType) return true;
  if (!core::HasPrefix(ct, kGrpcContentType) || ct.size() == kGrpcContentType.size()) return false;
  // The character after the prefix decides: application/grpc+json passes, application/grpc-web
  // does not.
  char next = ct[kGrpcContentType.size()];
  return next == '+' || next == ';';
}

int CodeFromHttpStatus(int status) {
  switch (status) {
    case 400: return kInternal;
    case 401: return kUnauthenticated;
    case 403: return kPermissionDenied;
    case 404: return kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return kUnavailable;
    default: return kUnknown;
  }
}

std::string HttpStatusMessage(int status) {
  std::string_view text;
  switch (status) {
    case 200: text = "OK"; break;
    case 204: text = "No Content"; break;
    case 301: text = "Moved Permanently"; break;
    case 302: text = "Found"; break;
    case 400: text = "Bad Request"; break;
    case 401: text = "Unauthorized"; break;
    case 403: text = "Forbidden"; break;
    case 404: text = "Not Found"; break;
    case 405: text = "Method Not Allowed"; break;
    case 408: text = "Request Timeout"; break;
    case 413: text = "Request Entity Too Large"; break;
    case 415: text = "Unsupported Media Type"; break;
    case 429: text = "Too Many Requests"; break;
    case 500: text = "Internal Server Error"; break;
    case 501: text = "Not Implemented"; break;
    case 502: text = "Bad Gateway"; break;
    case 503: text = "Service Unavailable"; break;
    case 504: text = "Gateway Timeout"; break;
    default: break;
  }
  return core::Sprintf(kHttpStatus, status, text);
}

int CodeFromH2Error(uint32_t error_code) {
  switch (error_code) {
    case 0x3: return kResourceExhausted;  // FLOW_CONTROL_ERROR
    case 0x7: return kUnavailable;        // REFUSED_STREAM
    case 0x8: return kCanceled;           // CANCEL
    case 0xb: return kResourceExhausted;  // ENHANCE_YOUR_CALM
    case 0xc: return kPermissionDenied;   // INADEQUATE_SECURITY
    default: return kInternal;
  }
}

std::string H2ErrorName(uint32_t error_code) {
  static constexpr const char* kNames[] = {
      "NO_ERROR",      "PROTOCOL_ERROR",  "INTERNAL_ERROR",    "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM",   "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  if (error_code < std::size(kNames)) return kNames[error_code];
  // A uint32_t needs at most eight hex digits. to_chars writes no terminator, so r.ptr marks the
  // end of the text.
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, error_code, 16);
  return "unknown error code 0x" + std::string(buf, r.ptr);
}

// Passes only status 200 with a gRPC content type. A 404 with text/html gives Unimplemented and
// both complaints joined by a semicolon; a 200 with text/html gives Unknown, as 200 falls to the
// default of CodeFromHttpStatus.
core::Error HeaderError(const StreamOutcome& o) {
  bool http_ok = o.http_status == 200;
  bool grpc_type = o.have_content_type && IsGrpcContentType(o.content_type);
  if (http_ok && grpc_type) return {};
  int code = o.http_status == 0 ? kInternal : CodeFromHttpStatus(o.http_status);
  std::string msg;
  if (!http_ok && o.http_status != 0) msg = HttpStatusMessage(o.http_status);
  if (!grpc_type) {
    std::string part = o.have_content_type ? core::Sprintf(kContentType, o.content_type) : std::string(kNoContentType);
    msg = msg.empty() ? part : msg + "; " + part;
  }
  return StatusError(code, std::move(msg));
}

// The order of checks ranks the evidence: a reset before any :status, bad headers, the server's
// own grpc-status, a reset after good headers, and last a close without trailers. A grpc-status
// that arrived thus wins over a later reset.
core::Error FinalError(const StreamOutcome& o) {
  if (o.http_status == 0 && o.reset_code != 0) {
    return StatusError(CodeFromH2Error(o.reset_code), core::Sprintf(kReset, H2ErrorName(o.reset_code)));
  }
  if (core::Error e = HeaderError(o)) return e;
  if (o.have_grpc_status) {
    int code = 0;
    const std::string& s = o.grpc_status;
    auto r = std::from_chars(s.data(), s.data() + s.size(), code);
    // from_chars alone would accept -1, so the text must be digits only; a number too big for int
    // counts as malformed too.
    bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return StatusError(kInternal, core::Sprintf(kMalformedStatus, s));
    }
    if (code != kOK) return StatusError(code, PercentDecode(o.grpc_message));
    // An OK status still has to come with exactly one whole message, as the call is unary.
    if (o.partial) return StatusError(kInternal, std::string(kTruncated));
    if (o.messages == 0) return StatusError(kInternal, std::string(kNoMessage));
    if (o.messages > 1) return StatusError(kInternal, std::string(kExtraMessage));
    return {};
  }
  if (o.reset_code != 0) {
    return StatusError(CodeFromH2Error(o.reset_code), core::Sprintf(kReset, H2ErrorName(o.reset_code)));
  }
  return StatusError(kInternal, std::string(kNoTrailers));
}

// [::1]:8443 gives host ::1 and port 8443. An IPv6 address needs its brackets: ::1:80 is refused,
// since the part before the last colon still holds colons.
core::Result<HostPort> ParseTarget(std::string_view target) {
  auto bad = [&](std::string_view why) { return core::Error::New(core::Sprintf(kBadTarget, target, why)); };
  HostPort hp;
  std::string_view rest;
  if (!target.empty() && target.front() == '[') {
    size_t close = target.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    hp.host = std::string(target.substr(1, close - 1));
    rest = target.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("missing port in address");
    rest.remove_prefix(1);
    if (hp.host.find(':') == std::string::npos) return bad("brackets are only for IPv6 addresses");
  } else {
    size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = std::string(target.substr(0, colon));
    rest = target.substr(colon + 1);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (hp.host.empty()) return bad("missing host");
  for (char c : hp.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '[' || c == ']') return bad("invalid host");
  }
  int port = 0;
  auto r = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  // r.ptr must reach the end of the text, so 80a fails instead of being read as 80.
  if (rest.empty() || r.ec != std::errc() || r.ptr != rest.data() + rest.size() || port < 1 || port > 65535) {
    return bad("invalid port");
  }
  hp.port = std::string(rest);
  return hp;
}

}  // namespace wire
}  // namespace zelvorant::h2grpc
