/*
 * Runs outside tools under a time limit, turns their text into names and GiB figures, and
 * condenses the result into a score. The nvidia-smi path goes from runTool through the first
 * output line to the name and memory readers; the macOS version and VRAM readers take text that
 * other steps have fetched. Failures come back as errors, empty names or 0, so that callers can
 * pick the next fallback. Nothing here keeps state between calls.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/core/sys.hpp"
#include "pkg/profiler/profiler_internal.hpp"

namespace zelvorant::profiler {

namespace {

constexpr std::string_view kNvidiaQuery = "--query-gpu=name,memory.total";
constexpr std::string_view kNvidiaFormat = "--format=csv,noheader,nounits";
// The trailing blank is part of the match: a name that is just "NVIDIA" stays whole.
constexpr std::string_view kNvidiaPrefix = "NVIDIA ";
constexpr std::string_view kErrEmpty = "empty";
constexpr std::string_view kErrFormat = "format";
constexpr std::string_view kErrVirtual = "virtual";
constexpr std::string_view kErrNumber = "strconv.ParseFloat: parsing %q: invalid syntax";
constexpr std::string_view kErrNumberRange = "strconv.ParseFloat: parsing %q: value out of range";

// Display adapters of emulators and remote-desktop drivers; the first four are PCI vendor (and
// device) identifiers.
constexpr std::array<std::string_view, 17> kVirtualMarkers = {
    "1234:1111",      "15ad:",           "80ee:",
    "1414:",          "qemu",            "vmware",
    "virtualbox",     "microsoft basic display", "microsoft basic render",
    "parsec virtual", "sunshine virtual", "idd sample",
    "vesa",           "virtio gpu",      "cirrus",
    "bochs",          "vga compatible controller: device"};

struct versionName {
  int major;
  std::string_view name;
};
// Only the major number is looked up, so each 10.x version gets the last name. A major that is not
// listed, such as 16, yields no name.
constexpr std::array<versionName, 6> kMacVersionNames = {{
    {15, "Sequoia"},
    {14, "Sonoma"},
    {13, "Ventura"},
    {12, "Monterey"},
    {11, "Big Sur"},
    {10, "Catalina"},
}};

// Converting a double outside the int64_t range is undefined behaviour, so the limits are tested
// first. 2^63 is exact as a double while the largest int64_t is not, hence >= on the upper side;
// NaN becomes 0.
int64_t saturatingTrunc(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

core::Result<std::string> runTool(const options& o, const std::vector<std::string>& argv) {
  // Each call starts its own deadline, so a slow tool does not use up the time of the next.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), o.toolTimeout);
  core::ProcessOptions launch;
  launch.argv = argv;
  launch.stdout_mode = core::Output::kCapture;
  launch.stderr_mode = core::Output::kDiscard;
  auto res = core::RunProcess(ctx, launch);
  if (!res.ok()) return res.error();
  // A tool that ran but exited badly has its output dropped, even if it printed a well-formed
  // line.
  if (res->exit_error) return res->exit_error;
  return std::move(res->out);
}

core::Result<double> parseDecimalFloat(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this, "+-4" would lose its plus and read as -4.
    if (!digits.empty() && digits.front() == '-') return core::Errorf(kErrNumber, text);
  }
  double v = 0;
  auto [end, ec] = core::FromCharsDouble(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return core::Errorf(kErrNumberRange, text);
  // Infinity and NaN would travel on as numbers no JSON peer can read.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v))
    return core::Errorf(kErrNumber, text);
  return v;
}

std::string macVersionToName(std::string_view version) {
  std::string_view head = version.substr(0, version.find('.'));
  head = core::TrimSpace(head);
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  int major = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // The whole head must be a number: "14a" stops at the letter and falls back to 0, which no table
  // entry has.
  if (ec != std::errc() || end != head.data() + head.size()) major = 0;
  for (const auto& v : kMacVersionNames) {
    if (v.major == major) return std::string(v.name);
  }
  return "";
}

std::string formatMacOSString(std::string_view version, std::string_view extra) {
  std::string_view v = core::TrimSpace(version);
  if (v.empty()) return "macOS";
  std::string_view x = core::TrimSpace(extra);
  std::string shown(v);
  // Older sw_vers answers an unknown flag with its usage text on standard output.
  if (!x.empty() && !core::HasPrefix(x, "Usage:")) {
    shown += " ";
    shown += x;
  }
  // Looked up from the version alone, then placed last: 13.4.1 with "(a)" gives "macOS 13.4.1 (a)
  // Ventura".
  std::string name = macVersionToName(v);
  std::string out = "macOS " + shown;
  if (!name.empty()) out += " " + name;
  return out;
}

bool isVirtualGPU(std::string_view name) {
  std::string lower = core::ToLowerUnicode(name);
  for (std::string_view marker : kVirtualMarkers) {
    if (core::Contains(lower, marker)) return true;
  }
  // Catches an unnamed device with 1234 anywhere in the text. The blank after "device" is
  // required, so "device1234" does not match.
  return core::Contains(lower, "device ") && core::Contains(lower, "1234");
}

core::Result<gpuInfo> parseNvidiaSMIQueryLine(std::string_view line) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return core::Error::New(std::string(kErrFormat));
  gpuInfo g;
  std::string_view name = core::TrimSpace(line.substr(0, comma));
  // Trimmed again, so "NVIDIA  T4" does not leave a name that starts with a blank.
  if (name.size() > 6 && core::HasPrefix(name, kNvidiaPrefix)) name = core::TrimSpace(name.substr(kNvidiaPrefix.size()));
  g.name = std::string(name);
  // Tested before the memory is read, so an emulated adapter is reported as virtual whatever its
  // second field holds.
  if (isVirtualGPU(g.name)) return core::Error::New(std::string(kErrVirtual));
  auto mib = parseDecimalFloat(core::TrimSpace(line.substr(comma + 1)));
  if (!mib.ok()) return mib.error();
  g.gib = *mib / 1024;
  return g;
}

core::Result<gpuInfo> detectNvidiaSMI(const options& o, const std::string& program) {
  auto out = runTool(o, {program, std::string(kNvidiaQuery), std::string(kNvidiaFormat)});
  if (!out.ok()) return out.error();
  std::string_view text = core::TrimSpace(*out);
  if (text.empty()) return core::Error::New(std::string(kErrEmpty));
  // One line per GPU; only the first counts.
  return parseNvidiaSMIQueryLine(core::TrimSpace(text.substr(0, text.find('\n'))));
}

// Peels the unit off from the right: "1536 MB" loses B, then M, and 1536 / 1024 gives 1.5. Any
// other unit stays in the text and fails to parse, so "4 TB" gives 0, the same as unknown.
double parseVRAMString(std::string_view text) {
  std::string upper = core::ToUpperASCII(text);
  std::string_view s = core::TrimSpace(upper);
  if (core::HasSuffix(s, "B")) s = core::TrimSpace(s.substr(0, s.size() - 1));
  double factor = 1.0 / 1024;  // a bare number is MiB
  if (core::HasSuffix(s, "G")) {
    s.remove_suffix(1);
    factor = 1;
  } else if (core::HasSuffix(s, "M")) {
    s.remove_suffix(1);
  }
  auto v = parseDecimalFloat(core::TrimSpace(s));
  if (!v.ok()) return 0;
  return *v * factor;
}

// With macOS, a named GPU, 8 processors and 1.5 GiB: 75 + 100 + 80 = 255, and 255 * 105 / 100 is
// 267 once the fraction is dropped.
int64_t computeHardwareScore(std::string_view os, std::string_view gpu, int64_t logicalCPUs, double gib) {
  // 50 points per GiB up to 550, which is reached at 11 GiB.
  int64_t memory = std::min<int64_t>(saturatingTrunc(gib * 50), 550);
  int64_t gpuPart = 0;
  // A GPU whose memory is unknown still earns half.
  if (!gpu.empty() && gpu != kNoGPUName) gpuPart = gib > 0 ? 100 : 50;
  // Compared before multiplying, so an absurd count cannot overflow.
  int64_t cpu = logicalCPUs >= 15 ? 150 : std::max<int64_t>(logicalCPUs, -(int64_t{1} << 40)) * 10;
  std::string lower = core::ToLowerUnicode(os);
  int64_t factor = (core::HasPrefix(lower, "linux") || core::HasPrefix(lower, "macos")) ? 105 : 100;
  // memory has no lower bound: the sum is taken wide so a huge negative figure stays a low score.
  __int128 score = static_cast<__int128>(factor) * (static_cast<__int128>(memory) + gpuPart + cpu) / 100;
  if (score > 1000) return 1000;
  if (score < 0) return 0;
  return static_cast<int64_t>(score);
}

}  // namespace zelvorant::profiler
