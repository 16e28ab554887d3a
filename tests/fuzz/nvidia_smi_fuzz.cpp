// The readers of nvidia-smi's query line and of video memory texts, and the score they feed.
// Input: one byte of processor count, then the text.

#include <cmath>

#include "pkg/core/strings.hpp"
#include "pkg/profiler/profiler_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace profiler = zelvorant::profiler;
namespace fz = zelvorant::fuzz;

}  // namespace

// Feeds one text to three readers, then passes what they gave to the hardware score; text that
// cannot be parsed is a normal outcome, as long as its error fits on one line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  // Taking 8 off lets the count fall below zero: byte 0 gives -8, byte 8 gives 0 and byte 255
  // gives 247.
  const int64_t cpus = static_cast<int64_t>(in.Byte()) - 8;
  std::string_view text = in.Rest();

  // These values stand when the GPU line is refused, so the score is still computed, with 0 GiB
  // and the name "N/A".
  double gib = 0;
  std::string name = "N/A";
  auto g = profiler::parseNvidiaSMIQueryLine(text);
  if (g.ok()) {
    fz::Require(std::isfinite(g->gib), "a GPU line gave memory that is not a finite number");
    fz::Require(g->name.find(',') == std::string::npos, "a GPU name holds the separator");
    fz::Require(core::TrimSpace(g->name) == g->name, "a GPU name was not trimmed");
    fz::Require(!profiler::isVirtualGPU(g->name), "a virtual adapter was accepted");
    gib = g->gib;
    name = g->name;
  } else {
    fz::RequireOneLineError(g.error(), "parseNvidiaSMIQueryLine error");
  }

  double vram = profiler::parseVRAMString(text);
  fz::Require(std::isfinite(vram), "parseVRAMString gave a number that is not finite");

  auto f = profiler::parseDecimalFloat(text);
  if (f.ok()) {
    fz::Require(std::isfinite(*f), "parseDecimalFloat gave a number that is not finite");
  } else {
    fz::RequireOneLineError(f.error(), "parseDecimalFloat error");
  }

  // Both readings are scored because the two parsers may take different numbers from the same
  // text.
  for (double memory : {gib, vram}) {
    int64_t score = profiler::computeHardwareScore(text, name, cpus, memory);
    fz::Require(score >= 0 && score <= 1000, "a hardware score outside 0..1000");
  }
  return 0;
}
