// core::ParseDuration on arbitrary text, and the FormatDuration / ParseDuration round trip both for
// what parsed and for arbitrary nanosecond counts.

#include <cstdint>
#include <cstring>

#include "pkg/core/duration.hpp"
#include "pkg/core/strings.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using zelvorant::core::Duration;
using zelvorant::core::FormatDuration;
using zelvorant::core::ParseDuration;
namespace fz = zelvorant::fuzz;

// Checks ParseDuration and FormatDuration against each other: whatever is parsed, or taken as a
// raw count, must print to text that parses back to the same value. Only the value has to survive,
// so the printed form may differ from the input's spelling.
void roundTrip(Duration d) {
  std::string shown = FormatDuration(d);
  auto back = ParseDuration(shown);
  fz::Require(back.ok(), "a printed duration does not parse", shown);
  fz::Require(*back == d, "a printed duration parses to another value", shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fz::AsText(data, size);
  auto d = ParseDuration(text);
  if (d.ok()) {
    roundTrip(*d);
  } else {
    fz::RequireOneLineError(d.error(), "ParseDuration error");
    fz::Require(zelvorant::core::HasPrefix(d.error().message(), "time: "), "ParseDuration error wording",
                d.error().message());
  }
  // Any bit pattern is a valid count, negatives included. memcpy avoids a misaligned read.
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, sizeof ns);
    roundTrip(Duration(ns));
  }
  return 0;
}
