// The readers of Linux tool output the profiler relies on: os-release text and `lspci -mm -nn`.

#include "pkg/core/strings.hpp"
#include "pkg/profiler/profiler_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace profiler = zelvorant::profiler;
namespace fz = zelvorant::fuzz;

}  // namespace

// Both readers get the same whole input, so each also meets text written in the other's format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fz::AsText(data, size);

  std::string pretty = profiler::prettyNameFromOSRelease(text);
  fz::Require(pretty.find('\n') == std::string::npos, "PRETTY_NAME spans lines");
  // Trimming a second time must change nothing; an empty result passes both checks.
  fz::Require(core::TrimSpace(pretty) == pretty, "PRETTY_NAME was not trimmed");

  // No listed displays is a valid outcome, since the checks run once per entry.
  for (const profiler::pciDisplay& d : profiler::parseLspciDisplays(text)) {
    fz::Require(!d.slot.empty(), "a display controller without a slot");
    // Only the slot must be non-empty; an empty name passes.
    fz::Require(d.slot.find('\n') == std::string::npos && d.name.find('\n') == std::string::npos,
                "a display controller spans lines");
    (void)profiler::isVirtualGPU(d.checkText);
  }
  return 0;
}
