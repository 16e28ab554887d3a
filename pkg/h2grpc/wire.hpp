#pragma once
// The gRPC-over-HTTP/2 wire rules the channel applies, kept apart from the I/O so that tests and
// fuzz targets reach them directly. Internal to h2grpc.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::h2grpc::wire {

// One message in its length-prefixed frame: flag 0 (uncompressed), 4-byte big-endian length, bytes.
std::string EncodeFrame(std::string_view message);

// Reads length-prefixed messages from DATA chunks as they arrive.
class FrameReader {
 public:
  explicit FrameReader(size_t max_message) : max_(max_message) {}
  // Appends data and cuts out whole messages. Fails (as a status error) on a message above the
  // limit, as soon as its prefix is seen, and on a compressed message; the reader is then spent.
  [[nodiscard]] core::Result<void> Feed(std::string_view data);
  std::vector<std::string>& Messages() { return messages_; }
  // Bytes of an unfinished frame are waiting.
  bool Partial() const { return !pending_.empty(); }

 private:
  size_t max_;
  std::string pending_;
  std::vector<std::string> messages_;
};

// grpc-timeout value: at most 8 digits and a unit (n u m S M H), rounded up; "0n" when d <= 0.
std::string EncodeTimeout(core::Duration d);

// grpc-message decoding: "%XX" with two hex digits becomes that byte; anything else stays as is.
std::string PercentDecode(std::string_view s);
// The encoding servers apply: bytes outside printable ASCII, and '%', as "%XX".
std::string PercentEncode(std::string_view s);

// True for "application/grpc" and "application/grpc+..." / "application/grpc;..." (any case).
bool IsGrpcContentType(std::string_view content_type);

// The gRPC code for an HTTP status of a non-gRPC answer (400 Internal, 401 Unauthenticated,
// 403 PermissionDenied, 404 Unimplemented, 429/502/503/504 Unavailable, others Unknown).
int CodeFromHttpStatus(int status);
// "unexpected HTTP status code received from server: 404 (Not Found)".
std::string HttpStatusMessage(int status);

// The gRPC code and text for a stream reset by the peer with an HTTP/2 error code.
int CodeFromH2Error(uint32_t error_code);
std::string H2ErrorName(uint32_t error_code);

// The status a finished stream carries, from what arrived on it.
struct StreamOutcome {
  int http_status = 0;        // 0: no :status arrived
  bool have_content_type = false;
  std::string content_type;
  bool have_grpc_status = false;
  std::string grpc_status;    // raw header text
  std::string grpc_message;   // raw (still percent-encoded)
  uint32_t reset_code = 0;    // HTTP/2 error code the stream closed with (0: closed normally)
  size_t messages = 0;        // whole messages received
  bool partial = false;       // an unfinished frame remained
};
// OK (code 0) or the status error of the stream. A non-OK result from the headers alone
// (HTTP status, content-type) can be computed as soon as the header block is complete.
core::Error HeaderError(const StreamOutcome& o);
core::Error FinalError(const StreamOutcome& o);

// host and port of "host:port" / "[v6]:port"; fails on anything else.
struct HostPort {
  std::string host;
  std::string port;
};
[[nodiscard]] core::Result<HostPort> ParseTarget(std::string_view target);

}  // namespace zelvorant::h2grpc::wire
