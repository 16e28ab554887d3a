// The answer readers of the Master Node's HTTP API clients: the shared object decoding
// (masterhttp), the account API's error-text extraction (masterauth), the network summary
// (masternetwork) and the express signup verdicts (mlm). Input: two bytes of HTTP status, then the
// answer body.

#include "pkg/core/strings.hpp"
#include "pkg/masterauth/masterauth.hpp"
#include "pkg/masterhttp/masterhttp.hpp"
#include "pkg/masternetwork/masternetwork.hpp"
#include "pkg/mlm/mlm.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;

// Keep this non-empty and free of outer spaces: extractErrMessage can return it, and its result is
// checked for both.
constexpr std::string_view kFallback = "fallback text";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  // The remainder is 0 to 699, so status runs from -50 to 649, beyond the valid HTTP codes at both
  // ends; a combined value of 250 gives 200.
  const int status = (in.Byte() << 8 | in.Byte()) % 700 - 50;
  std::string_view body = in.Rest();
  // A separate parse of the same body, used below to judge what the readers accepted.
  auto doc = core::ParseJson(body);

  auto obj = zelvorant::masterhttp::DecodeObject(body, "T");
  if (obj.ok()) {
    fz::Require(doc.ok() && (doc->is_object() || doc->is_null()), "DecodeObject accepted a body of another shape");
    // A body of null is accepted too, and even then the result must be an object.
    fz::Require(obj->is_object(), "DecodeObject returned something other than an object");
  } else {
    fz::RequireOneLineError(obj.error(), "DecodeObject error");
  }

  std::string shown = zelvorant::masterauth::extractErrMessage(body, kFallback);
  fz::Require(!shown.empty(), "extractErrMessage gave an empty text");
  fz::Require(core::TrimSpace(shown) == shown, "extractErrMessage gave an untrimmed text", shown);
  if (core::TrimSpace(body).empty()) fz::Require(shown == kFallback, "a blank body did not give the fallback");

  auto summary = zelvorant::masternetwork::decodeSummary(body);
  if (summary.ok()) {
    // This holds one way only: decodeSummary may still refuse a body that DecodeObject takes.
    fz::Require(obj.ok(), "a summary decoded from a body that is not an object");
  } else {
    fz::RequireOneLineError(summary.error(), "decodeSummary error");
  }

  auto signup = zelvorant::mlm::parseLightRegisterSuccess(body);
  if (signup.ok()) {
    // Success requires valid JSON here, with no check on its shape.
    fz::Require(doc.ok(), "a signup answer that is not JSON was taken as success");
  } else {
    fz::Require(!signup.error().message().empty(), "a refused signup without a message");
  }
  // Runs for every status and body, even 200 or a body just accepted as a signup, and must still
  // yield an error with a message.
  core::Error verdict = zelvorant::mlm::parseMLMError(status, body);
  fz::Require(!verdict.ok() && !verdict.message().empty(), "parseMLMError gave no error");
  core::Error mapped = zelvorant::mlm::mapMLMTextError(body);
  fz::Require(!mapped.ok(), "mapMLMTextError gave no error");
  return 0;
}
