#pragma once
// Describes the machine for the Master Node and the interface: operating system, graphics
// processor, its video memory and a hardware score from 0 to 1000.
//
// Profile runs outside tools one after the other ("nvidia-smi" first everywhere; "sw_vers" and
// "system_profiler" on macOS; "lspci" and /etc/os-release, /sys on Linux), each under a 20 s
// limit, so it blocks for a while: never call it on the thread that drives the window. It keeps
// no state and may run on several threads at once.

#include <cstdint>
#include <string>

#include "pkg/core/core.hpp"

namespace zelvorant::profiler {

// A plain value; JSON keys where it travels: "os", "gpu_model", "vram_gb", "hardware_score".
struct HardwareProfile {
  std::string OS;        // "macOS 14.5 Sonoma", "Linux Debian GNU/Linux 12 (bookworm)"
  std::string GPUModel;  // "N/A" when no GPU was found
  double VRAMGB = 0;     // video memory in GiB; 0 when unknown
  int64_t HardwareScore = 0;
};

// Never fails: whatever cannot be learned falls back to fixed values ("macOS" / the kernel
// release, "N/A", 0). The error is always empty; callers keep it beside the profile all the same.
[[nodiscard]] core::Result<HardwareProfile> Profile();

}  // namespace zelvorant::profiler
