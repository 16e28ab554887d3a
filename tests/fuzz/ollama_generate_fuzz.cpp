// The tolerant reading of an /api/generate answer body, and its steps on the same text.

#include <string>

#include "pkg/core/strings.hpp"
#include "pkg/ollama/ollama_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace ollama = zelvorant::ollama;
namespace fz = zelvorant::fuzz;

// One of the four is enough: a record with Done set counts even when its text is empty and both
// counts are zero.
bool holdsSomething(const ollama::generateAPIResponse& r) {
  return !r.Response.empty() || r.PromptEvalCount != 0 || r.EvalCount != 0 || r.Done;
}

}  // namespace

// Runs the strict, the loose and the combined reading on the same body, then checks that the
// combined result agrees with the strict one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fz::AsText(data, size);

  auto strict = ollama::readGenerateStrict(body);
  if (strict.ok()) {
    fz::Require(core::ParseJson(body).ok(), "the strict reading accepted text that is not JSON");
  } else {
    fz::RequireOneLineError(strict.error(), "readGenerateStrict error");
  }

  // An empty result is allowed here; the check applies once the loose reading claims an answer.
  if (auto loose = ollama::flexibleOllamaLine(body)) {
    fz::Require(holdsSomething(*loose), "the loose reading accepted an answer that holds nothing");
  }

  auto parsed = ollama::parseGenerateResponse(body);
  if (parsed.ok()) {
    fz::Require(holdsSomething(*parsed), "an accepted answer holds no text, no count and no done");
  } else {
    fz::RequireOneLineError(parsed.error(), "parseGenerateResponse error");
    // The length is taken after trimming, so a body of two spaces, "x" and a newline must be
    // reported as len=1.
    const std::string want = "ollama response JSON: could not parse body (len=" +
                             std::to_string(core::TrimSpace(body).size()) + ")";
    fz::Require(parsed.error().message() == want, "parseGenerateResponse error wording", parsed.error().message());
  }
  // A strict record that means something is taken as it is.
  if (strict.ok() && ollama::meaningfulStrict(*strict)) {
    // Testing parsed.ok() first keeps the field comparisons from touching a result that holds an
    // error.
    fz::Require(parsed.ok() && parsed->Response == strict->Response && parsed->Done == strict->Done &&
                    parsed->PromptEvalCount == strict->PromptEvalCount && parsed->EvalCount == strict->EvalCount,
                "a meaningful strict record was not taken as it is");
  }
  return 0;
}
