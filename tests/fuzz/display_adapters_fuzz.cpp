// The reader of `system_profiler -json SPDisplaysDataType` output.

#include <cmath>

#include "pkg/profiler/profiler_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace profiler = zelvorant::profiler;
namespace fz = zelvorant::fuzz;

}  // namespace

// Feeds the raw input to readDisplayAdapters and allows two outcomes: an adapter with a name and a
// finite memory size, read from text that ParseJson also accepts, or an error with a one-line
// message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fz::AsText(data, size);
  auto g = profiler::readDisplayAdapters(text);
  if (g.ok()) {
    fz::Require(core::ParseJson(text).ok(), "a display report that is not JSON was accepted");
    fz::Require(!g->name.empty(), "an adapter without a name");
    // NaN and either infinity fail here; zero or a negative size passes.
    fz::Require(std::isfinite(g->gib), "adapter memory that is not a finite number");
  } else {
    fz::RequireOneLineError(g.error(), "readDisplayAdapters error");
  }
  return 0;
}
