#pragma once
// Inside package profiler: the detection steps of both platforms and the readers of the tools'
// output. Both platforms' steps are built everywhere, so each can be tested with fake tools on
// PATH; profiler_macos.cpp / profiler_linux.cpp only choose which one Profile runs.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/profiler/profiler.hpp"

namespace zelvorant::profiler {

// Shared by both platforms' steps.
inline constexpr std::string_view kNvidiaSMI = "nvidia-smi";
inline constexpr std::string_view kNoGPUName = "N/A";
// Reasons that select a fallback; they never leave the package.
inline constexpr std::string_view kErrNoDisplay = "no display";
inline constexpr std::string_view kErrNoGPU = "no GPU";

// Logical processors of the machine, as read once at process start (platform file).
int logicalCPUCount();

struct options {
  std::string osReleasePath = "/etc/os-release";
  std::string sysfsRoot = "/sys";
  // Per outside program: a tool that hangs must not hang sign-in.
  core::Duration toolTimeout = std::chrono::seconds(20);
  int64_t logicalCPUs = logicalCPUCount();
};

struct gpuInfo {
  std::string name;
  double gib = 0;
};

// Standard output of a program found on PATH, standard error ignored. Fails when it cannot be
// started, exits with a non-zero status or outlives the tool time limit.
core::Result<std::string> runTool(const options& o, const std::vector<std::string>& argv);

std::string formatMacOSString(std::string_view version, std::string_view extra);
std::string macVersionToName(std::string_view version);
core::Result<gpuInfo> parseNvidiaSMIQueryLine(std::string_view line);
double parseVRAMString(std::string_view text);
bool isVirtualGPU(std::string_view name);
int64_t computeHardwareScore(std::string_view os, std::string_view gpu, int64_t logicalCPUs, double gib);
// A decimal floating-point number ("12282", "-1.5e3", "+4"); non-finite values do not read.
core::Result<double> parseDecimalFloat(std::string_view text);

core::Result<gpuInfo> detectNvidiaSMI(const options& o, const std::string& program);

// macOS.
std::string detectMacOS(const options& o);
// The first adapter of `system_profiler -json SPDisplaysDataType`.
core::Result<gpuInfo> readDisplayAdapters(std::string_view json);
core::Result<gpuInfo> detectMacGPU(const options& o);
core::Result<gpuInfo> detectGPU(const options& o);
HardwareProfile profileMacOS(const options& o);

// Linux.
// PRETTY_NAME of an os-release file's text, unquoted; empty when absent.
std::string prettyNameFromOSRelease(std::string_view text);
std::string detectLinuxOS(const options& o);
struct pciDisplay {
  std::string slot;       // "03:00.0" (or with its domain, "0000:03:00.0")
  std::string name;       // vendor and device names, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21"
  std::string checkText;  // class, names and ids as plain `lspci -nn` shows them, for isVirtualGPU
};
// The VGA, 3D and Display controllers of `lspci -mm -nn` output, in its order.
std::vector<pciDisplay> parseLspciDisplays(std::string_view out);
// Video memory of the DRM card at the PCI slot, from mem_info_vram_total; 0 when not offered.
double drmVRAMGiB(const options& o, std::string_view slot);
core::Result<gpuInfo> detectPCIGPU(const options& o);
core::Result<gpuInfo> detectLinuxGPU(const options& o);
HardwareProfile profileLinux(const options& o);

}  // namespace zelvorant::profiler
