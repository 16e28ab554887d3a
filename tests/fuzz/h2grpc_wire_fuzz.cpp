// The gRPC wire rules of h2grpc: length-prefixed frames cut from DATA arriving in arbitrary pieces
// (against one piece), the status a stream ends with from its headers and trailers, grpc-message
// percent coding, grpc-timeout values and dial targets.
//
// Input: limit, HTTP status, flags and reset-code bytes, 8 bytes of timeout, then content-type,
// grpc-status and grpc-message as "\n"-ended fields, then the DATA bytes.

#include <cctype>
#include <string>
#include <vector>

#include "pkg/h2grpc/wire.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace wire = zelvorant::h2grpc::wire;
namespace fz = zelvorant::fuzz;

// Splits one input into a frame limit, header values and body bytes, then holds the wire functions
// to properties rather than to fixed answers. The body goes through FrameReader twice, whole and
// in pieces, and both runs must agree. The result of the whole run then joins the header values in
// a StreamOutcome, so the final status is judged on frames that were really read. Percent coding,
// timeouts and targets are checked separately on the same fields.
constexpr int kStatuses[] = {200, 200, 200, 200, 0, 400, 401, 403, 404, 429, 500, 502, 503, 504, 302, 204};

struct Frames {
  std::vector<std::string> messages;
  bool failed = false;
  std::string error;
  bool partial = false;
};

// Feeds data to a new reader until it runs out or a frame is refused; nothing after the refusal is
// fed. A seed of 0 passes everything in one call, any other seed picks the piece lengths.
Frames readFrames(std::string_view data, size_t max, uint32_t seed) {
  wire::FrameReader reader(max);
  Frames f;
  while (!data.empty()) {
    size_t piece = data.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      // Lengths run from 1 to 9, capped at what is left, so a cut can fall inside a frame's 5-byte
      // prefix as well as inside its message. The shift takes the generator's upper bits, as its
      // low bits repeat after short cycles.
      piece = std::min<size_t>(data.size(), 1 + (seed >> 16) % 9);
    }
    auto r = reader.Feed(data.substr(0, piece));
    data.remove_prefix(piece);
    if (!r.ok()) {
      f.failed = true;
      f.error = r.error().message();
      fz::RequireOneLineError(r.error(), "FrameReader error");
      fz::Require(core::RpcCodeOf(r.error()) == 8 || core::RpcCodeOf(r.error()) == 13,
                  "a frame error that is neither ResourceExhausted nor Internal", f.error);
      break;
    }
  }
  f.messages = reader.Messages();
  f.partial = reader.Partial();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  // Ranges from 0 to 2040 in steps of 8: a byte of 5 gives 40. At 0 only empty messages may be
  // delivered.
  const size_t max = static_cast<size_t>(in.Byte()) * 8;
  // 200 fills four of the sixteen slots, so a quarter of the byte values can get past the HTTP
  // status needed for a good ending.
  const int status = kStatuses[in.Byte() % std::size(kStatuses)];
  const uint8_t flags = in.Byte();
  const uint32_t resetCode = in.Byte() % 16;
  const int64_t timeoutNs = static_cast<int64_t>(in.U64());
  const std::string_view contentType = in.Field('\n');
  const std::string_view grpcStatus = in.Field('\n');
  const std::string_view grpcMessage = in.Field('\n');
  const std::string_view body = in.Rest();

  // Frames: the same messages and the same verdict however the bytes arrive.
  Frames whole = readFrames(body, max, 0);
  // Setting the low bit keeps the seed from being 0, which would mean one piece. Taking it from
  // the size makes a saved input split the same way on each run.
  Frames pieces = readFrames(body, max, static_cast<uint32_t>(body.size()) | 1);
  fz::Require(whole.failed == pieces.failed && whole.error == pieces.error, "the frame verdict depends on the pieces");
  if (!whole.failed) {
    fz::Require(whole.messages == pieces.messages, "the messages depend on the pieces");
    fz::Require(whole.partial == pieces.partial, "the unfinished frame depends on the pieces");
    std::string again;
    for (const std::string& m : whole.messages) {
      fz::Require(m.size() <= max, "a message above the limit was delivered");
      again += wire::EncodeFrame(m);
    }
    // Re-encoding must give back the start of the body. For "hi" that is 7 bytes, a 5-byte prefix
    // and the text; with a 9-byte body, 2 bytes remain and partial must be true.
    fz::Require(body.substr(0, again.size()) == again, "the messages are not the frames that arrived");
    fz::Require(whole.partial == (again.size() < body.size()), "bytes after the last whole frame were lost");
  }

  // The stream's final status.
  wire::StreamOutcome o;
  o.http_status = status;
  o.have_content_type = (flags & 1) != 0;
  o.content_type = std::string(contentType);
  o.have_grpc_status = (flags & 2) != 0;
  o.grpc_status = std::string(grpcStatus);
  o.grpc_message = std::string(grpcMessage);
  o.reset_code = (flags & 4) != 0 ? resetCode : 0;
  o.messages = whole.failed ? 0 : whole.messages.size();
  o.partial = whole.partial;
  core::Error head = wire::HeaderError(o);
  core::Error final = wire::FinalError(o);
  if (final.ok()) {
    fz::Require(head.ok(), "a stream whose headers failed ended well");
    fz::Require(o.http_status == 200 && o.have_content_type && wire::IsGrpcContentType(o.content_type),
                "a stream ended well without a gRPC answer's headers");
    // grpc-status is 1*DIGIT read as a number: "0" and "00" are both OK.
    fz::Require(o.have_grpc_status && !o.grpc_status.empty() &&
                    o.grpc_status.find_first_not_of('0') == std::string::npos && o.messages == 1 && !o.partial,
                "a stream ended well without status 0 and exactly one whole message");
  } else {
    fz::Require(!final.message().empty(), "a stream status without a message");
    fz::Require(core::RpcCodeOf(final) != 0, "a failed stream carries the OK code");
  }
  if (!head.ok()) fz::RequireOneLineError(head, "HeaderError");

  // grpc-message coding.
  std::string encoded = wire::PercentEncode(grpcMessage);
  // Bytes above 0x7f fail whether char is signed or not: as negative values they miss the lower
  // bound, otherwise the upper.
  for (char c : encoded) {
    fz::Require(c >= 0x20 && c <= 0x7e, "PercentEncode left a byte outside printable ASCII");
  }
  fz::Require(wire::PercentDecode(encoded) == grpcMessage, "PercentDecode does not undo PercentEncode");
  (void)wire::PercentDecode(grpcMessage);

  // grpc-timeout: at most 8 digits and a unit.
  std::string t = wire::EncodeTimeout(core::Duration(timeoutNs));
  fz::Require(t.size() >= 2 && t.size() <= 9, "grpc-timeout length", t);
  // Case matters: in gRPC "m" is milliseconds and "M" is minutes.
  fz::Require(std::string_view("numSMH").find(t.back()) != std::string_view::npos, "grpc-timeout unit", t);
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    fz::Require(std::isdigit(static_cast<unsigned char>(t[i])) != 0, "grpc-timeout digits", t);
  }

  // Dial targets.
  auto target = wire::ParseTarget(contentType);
  if (target.ok()) {
    fz::Require(!target->host.empty() && !target->port.empty(), "a target without host or port was accepted");
  } else {
    fz::RequireOneLineError(target.error(), "ParseTarget error");
  }
  return 0;
}
