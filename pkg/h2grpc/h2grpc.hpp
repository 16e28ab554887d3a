#pragma once
// A gRPC unary client over HTTP/2 on nghttp2: plaintext ("h2c" with prior knowledge), or over TLS
// (OpenSSL, ALPN "h2", the peer's certificate checked) for a target written https://host:port.
//
// We need our own client because the gRPC C++ library always sends content-type application/grpc
// and cannot send application/grpc+json. nghttp2 does the HTTP/2 framing, HPACK, flow control and
// PING answers; this package does the gRPC part: length-prefixed messages, grpc-timeout, status
// from trailers (also trailers-only answers), keep-alive, GOAWAY draining, reconnection.
//
// Failed calls return core::Error::Rpc(code, message, "rpc error: code = <Name> desc = <message>")
// (the text Go peers and our logs use); read the code with core::RpcCodeOf. Codes made locally:
//   Canceled (1)          the call's Context was cancelled, or the Channel was closed
//   DeadlineExceeded (4)  the Context's deadline passed (the stream is reset with CANCEL)
//   ResourceExhausted (8) an answer message above Options::MaxReceiveMessageSize
//   Internal (13)         protocol violations, codec failures
//   Unavailable (14)      the peer cannot be reached, its TLS handshake or certificate failed
//                         ("authentication handshake failed: ..."), or the connection was lost mid-call
// Everything else comes from the server's grpc-status or the HTTP status of its answer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::h2grpc {

// gRPC status codes.
enum Code : int {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", ..., "Unauthenticated"; "Code(17)" for codes outside the table.
std::string CodeName(int code);
// The error of a call that ended with status code (not OK) and message.
core::Error StatusError(int code, std::string message);
// True when err says the connection itself failed or is gone, rather than a status the server
// answered over a live connection: a connect that failed (refused, unreachable, name not
// resolved), a connection lost or reset mid-call, a GOAWAY, a keep-alive without answer, or a
// deadline that passed with no answer. A caller that holds server-side state bound to the
// connection (a worker registration) should assume it lost.
bool IsConnectionFailure(const core::Error& err);

// ---- Codecs ------------------------------------------------------------------------------------

// Base of every message a codec carries; a codec downcasts to the interface it understands.
class Message {
 public:
  virtual ~Message() = default;
};

// Encodes a message to one byte string and decodes one from the bytes of an answer message.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string Name() const = 0;
  virtual core::Result<std::string> Marshal(const Message& msg) const = 0;
  virtual core::Result<void> Unmarshal(std::string_view data, Message& msg) const = 0;
};

// ---- Channel -----------------------------------------------------------------------------------

struct Options {
  // Content subtype of the codec the calls' messages are in (Name() of the Codec given to Invoke).
  // Non-empty: requests carry content-type application/grpc+<CodecName>; empty: application/grpc.
  std::string CodecName{};
  std::string UserAgent = "zelvorant-h2grpc/1.0";
  // A PING goes out after KeepaliveTime without any bytes from the server, also with no call in
  // progress; the connection is closed when nothing arrives within KeepaliveTimeout after it.
  // A GOAWAY "too_many_pings" doubles the time for later connections, as gRPC clients do.
  core::Duration KeepaliveTime = std::chrono::seconds(30);
  core::Duration KeepaliveTimeout = std::chrono::seconds(20);
  // Limit of one TCP connect attempt (calls still end at their own deadline first).
  core::Duration ConnectTimeout = std::chrono::seconds(20);
  // Larger answer messages fail the call with ResourceExhausted.
  size_t MaxReceiveMessageSize = 4 << 20;
  // https:// targets only: PEM file of the roots trusted instead of the system's store (tests
  // use a certificate authority of their own). Empty: the system's store.
  std::string TLSRootCAFile{};
};

// True for a target written "https://host:port" (the scheme in any letter case): the channel then
// speaks HTTP/2 over TLS. Every other target is plaintext HTTP/2. The one rule for "is this
// channel encrypted": what the interface shows asks it too.
bool IsTLSTarget(std::string_view target);

// A client connection to one target. Created lazily: nothing goes over the network until the
// first call; each call uses the current HTTP/2 connection or opens one (after a loss, after a
// GOAWAY). Each open connection has one background I/O thread. A call the server provably never
// processed (refused by a GOAWAY or REFUSED_STREAM, or queued on a connection that died before
// sending it) is retried on a fresh connection, at most 3 attempts in all, as gRPC clients do;
// a failed connect is not retried.
//
// Thread safety: every method may be called from any thread; calls run concurrently on one
// connection. The Channel must outlive the calls running on it (Close from another thread is fine).
class Channel {
 public:
  // target is "host:port" or "[v6-address]:port" (plaintext), or either form after "https://" (TLS:
  // certificate checked against the host or address given); a host name is resolved through DNS
  // (getaddrinfo) when a connection is opened. Fails only when target cannot be parsed.
  [[nodiscard]] static core::Result<std::shared_ptr<Channel>> Dial(std::string_view target,
                                                                   Options options = {});
  ~Channel();  // Close()
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One unary call of method (a path such as "/pkg.Service/Method") with an already encoded
  // request message. Returns the answer message's bytes, or the call's status error. The
  // Context's deadline is sent as grpc-timeout; its end (cancel or deadline) ends the call at once
  // with Canceled "context canceled" / DeadlineExceeded "context deadline exceeded" (RPC status
  // errors: core::IsCanceled is false for them, test core::RpcCodeOf). A null ctx never ends.
  [[nodiscard]] core::Result<std::string> UnaryCall(const core::ContextPtr& ctx, std::string_view method,
                                                    std::string_view request);

  // UnaryCall through codec: encodes request, decodes the answer into response. Encoding and
  // decoding failures end the call with Internal ("grpc: error while marshaling: ..." /
  // "grpc: failed to unmarshal the received message: ..."); on failure response may be partly set.
  [[nodiscard]] core::Result<void> Invoke(const core::ContextPtr& ctx, std::string_view method, const Codec& codec,
                                          const Message& request, Message& response);

  // Ends every call in flight with Canceled and closes the connections; later calls fail with
  // Canceled. Waits for the I/O threads to end. Idempotent.
  void Close();

  const std::string& Target() const { return target_; }
  // The channel's connections use TLS (the target began with "https://").
  bool TLS() const;

 private:
  struct Impl;
  Channel(std::string target, std::string host, std::string port, Options options);
  std::string target_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvorant::h2grpc
