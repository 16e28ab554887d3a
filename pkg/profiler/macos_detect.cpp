// The macOS detection steps. Built on every platform: they only run tools and read their output,
// so the tests run them against fake tools on PATH.

#include "pkg/profiler/profiler_internal.hpp"

namespace zelvorant::profiler {

namespace {

constexpr std::string_view kSwVers = "sw_vers";
constexpr std::string_view kProductVersion = "-productVersion";
constexpr std::string_view kProductVersionExtra = "-productVersionExtra";
constexpr std::string_view kSystemProfiler = "system_profiler";
constexpr std::string_view kJSONFlag = "-json";
constexpr std::string_view kDisplaysDataType = "SPDisplaysDataType";
// The report's top-level key is spelled like the data type asked for, so the same text serves as
// the argument and as the member read back.
constexpr std::string_view kKeyAdapters = "SPDisplaysDataType";
constexpr std::string_view kKeyDrivers = "spdisplays_ndrvs";
constexpr std::string_view kKeyModel = "sppci_chipset_model";
constexpr std::string_view kKeyVRAM = "_spdisplays_vram";
constexpr std::string_view kMacOS = "macOS";
constexpr std::string_view kAppleGPU = "Apple GPU";
constexpr std::string_view kErrShape = "json: cannot unmarshal %s into %s";

}  // namespace

// Runs sw_vers twice. Without the first answer only the bare system name is left to return; a
// failed second run just leaves extra empty, so 14.5 still becomes "macOS 14.5 Sonoma".
std::string detectMacOS(const options& o) {
  auto version = runTool(o, {std::string(kSwVers), std::string(kProductVersion)});
  if (!version.ok()) return std::string(kMacOS);
  std::string extra;
  if (auto x = runTool(o, {std::string(kSwVers), std::string(kProductVersionExtra)}); x.ok())
    extra = core::TrimSpaceCopy(*x);
  return formatMacOSString(core::TrimSpace(*version), extra);
}

// Absent display data gives kErrNoDisplay, while a value of the wrong JSON type gives a shape
// error that says what was found and where. detectGPU treats both alike.
core::Result<gpuInfo> readDisplayAdapters(std::string_view json) {
  auto doc = core::ParseJson(json);
  if (!doc.ok()) return doc.error();
  const core::Json& j = *doc;
  if (j.is_null()) return core::Error::New(std::string(kErrNoDisplay));
  if (!j.is_object()) return core::Errorf(kErrShape, core::JsonTypeName(j), "the display report");
  const core::Json* adapters = core::Member(j, kKeyAdapters);
  if (adapters == nullptr || adapters->is_null()) return core::Error::New(std::string(kErrNoDisplay));
  if (!adapters->is_array()) return core::Errorf(kErrShape, core::JsonTypeName(*adapters), kKeyAdapters);

  // The whole report must have the expected shape, as a typed decoder would insist, even though
  // only the first entry of the first adapter is used.
  bool found = false;
  gpuInfo first;
  bool firstAdapter = true;
  for (const core::Json& adapter : *adapters) {
    const core::Json* drivers = nullptr;
    if (!adapter.is_null()) {
      if (!adapter.is_object()) return core::Errorf(kErrShape, core::JsonTypeName(adapter), "an adapter");
      drivers = core::Member(adapter, kKeyDrivers);
    }
    // An adapter without a driver list is accepted and adds nothing, yet it still uses up the
    // place of the first adapter.
    if (drivers != nullptr && !drivers->is_null()) {
      if (!drivers->is_array()) return core::Errorf(kErrShape, core::JsonTypeName(*drivers), kKeyDrivers);
      bool firstEntry = true;
      for (const core::Json& entry : *drivers) {
        std::string model, vram;
        if (!entry.is_null()) {
          if (!entry.is_object()) return core::Errorf(kErrShape, core::JsonTypeName(entry), kKeyDrivers);
          if (auto r = core::ReadString(entry, kKeyModel, model); !r.ok()) return r.error();
          if (auto r = core::ReadString(entry, kKeyVRAM, vram); !r.ok()) return r.error();
        }
        // A null entry gets here with both strings empty, so it still counts as a display: name
        // "Apple GPU", 0 GiB.
        if (firstAdapter && firstEntry) {
          found = true;
          first.name = model.empty() ? std::string(kAppleGPU) : model;
          first.gib = parseVRAMString(vram);
        }
        firstEntry = false;
      }
    }
    // Cleared even when the adapter had no entries, so a second adapter never stands in for an
    // empty first one; the result is then kErrNoDisplay.
    firstAdapter = false;
  }
  if (!found) return core::Error::New(std::string(kErrNoDisplay));
  return first;
}

core::Result<gpuInfo> detectMacGPU(const options& o) {
  auto out = runTool(o, {std::string(kSystemProfiler), std::string(kJSONFlag), std::string(kDisplaysDataType)});
  if (!out.ok()) return out.error();
  return readDisplayAdapters(*out);
}

// nvidia-smi goes first, and a failure of any kind, an emulated adapter's name included, moves on
// to system_profiler. Both reasons are dropped in favour of kErrNoGPU.
core::Result<gpuInfo> detectGPU(const options& o) {
  if (auto g = detectNvidiaSMI(o, std::string(kNvidiaSMI)); g.ok()) return g;
  if (auto g = detectMacGPU(o); g.ok()) return g;
  return core::Error::New(std::string(kErrNoGPU));
}

HardwareProfile profileMacOS(const options& o) {
  HardwareProfile p;
  p.OS = detectMacOS(o);
  if (auto g = detectGPU(o); g.ok()) {
    p.GPUModel = g->name;
    p.VRAMGB = g->gib;
  } else {
    // computeHardwareScore compares the model with this same constant to withhold the GPU points,
    // so the two must stay in step.
    p.GPUModel = std::string(kNoGPUName);
    p.VRAMGB = 0;
  }
  // Comes last because the score is worked out from the fields filled in above.
  p.HardwareScore = computeHardwareScore(p.OS, p.GPUModel, o.logicalCPUs, p.VRAMGB);
  return p;
}

}  // namespace zelvorant::profiler
