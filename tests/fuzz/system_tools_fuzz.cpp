// What system tools print and sysfs holds: `pmset -g batt`, `ioreg … HIDIdleTime`, `loginctl
// show-session`, the macOS version from `sw_vers`, a DRM card's PCI slot and video memory, and the
// power supplies' attributes.
//
// Input: a mode byte, then the text; for the sysfs modes "\n"-ended fields first (the slot asked
// for and the card's uevent; the supplies' type, online and status) and the last file's text.

#include <cmath>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/policy/policy.hpp"
#include "pkg/profiler/profiler_internal.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

namespace core = zelvorant::core;
namespace fz = zelvorant::fuzz;
namespace policy = zelvorant::policy;
namespace profiler = zelvorant::profiler;

std::string scratch(std::string_view name) { return core::JoinPath(fz::ScratchConfigHome(), name); }

void put(const std::string& path, std::string_view text) {
  fz::Require(core::MkdirAll(core::DirName(path), 0700).ok(), "cannot make the scratch folder", path);
  fz::Require(core::WriteFile(path, text, 0600).ok(), "cannot write the scratch file", path);
}

void programs(std::string_view out) {
  if (auto b = policy::ParsePmsetBatt(out); !b.ok()) fz::RequireOneLineError(b.error(), "ParsePmsetBatt");
  auto idle = policy::ParseIoregIdleSeconds(out);
  if (idle.ok()) {
    fz::Require(*idle >= 0, "negative idle seconds");
  } else {
    fz::RequireOneLineError(idle.error(), "ParseIoregIdleSeconds");
  }
  auto since = policy::ParseLoginctlIdle(out);
  if (since.ok()) {
    fz::Require(*since >= 0, "a negative idle start");
  } else {
    fz::RequireOneLineError(since.error(), "ParseLoginctlIdle");
  }
}

void macVersion(fz::Input& in) {
  const std::string_view version = in.Field('\n');
  const std::string shown = profiler::formatMacOSString(version, in.Rest());
  fz::Require(core::HasPrefix(shown, "macOS"), "a macOS name without macOS", shown);
  (void)profiler::macVersionToName(version);
}

void drmCard(fz::Input& in) {
  const std::string root = scratch("sys");
  const std::string_view slot = in.Field('\n');
  const std::string_view uevent = in.Field('\n');
  put(core::JoinPath(root, "class/drm/card0/device/uevent"), "DRIVER=amdgpu\n" + std::string(uevent) + "\n");
  put(core::JoinPath(root, "class/drm/card0/device/mem_info_vram_total"), in.Rest());
  profiler::options o;
  o.sysfsRoot = root;
  const double gib = profiler::drmVRAMGiB(o, slot);
  fz::Require(std::isfinite(gib) && gib >= 0, "video memory negative or not finite");
}

void powerSupplies(fz::Input& in) {
  const std::string root = scratch("power_supply");
  for (const char* name : {"AC", "BAT0"}) {
    const std::string dir = core::JoinPath(root, name);
    put(core::JoinPath(dir, "type"), in.Field('\n'));
    put(core::JoinPath(dir, "online"), in.Field('\n'));
    put(core::JoinPath(dir, "status"), in.Field('\n'));
  }
  auto onBattery = policy::NewSysfsPowerSource(root)->OnBattery();
  if (!onBattery.ok()) fz::RequireOneLineError(onBattery.error(), "power supplies");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::ScratchConfigHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(fz::AsText(data, size));
  switch (in.Byte() % 4) {
    case 0: programs(in.Rest()); break;
    case 1: macVersion(in); break;
    case 2: drmCard(in); break;
    default: powerSupplies(in); break;
  }
  return 0;
}
