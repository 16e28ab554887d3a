// The Linux detection steps: the distribution from os-release, the GPU from nvidia-smi or lspci,
// video memory from the DRM driver's sysfs files. Built on every platform like the macOS steps.

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "pkg/profiler/profiler_internal.hpp"

namespace zelvorant::profiler {

namespace {

constexpr std::string_view kLinuxPrefix = "Linux";
constexpr std::string_view kPrettyNameKey = "PRETTY_NAME";
constexpr std::string_view kLspci = "lspci";
constexpr std::string_view kLspciMachine = "-mm";
constexpr std::string_view kLspciNumeric = "-nn";
constexpr std::string_view kDrmDir = "class/drm";
constexpr std::string_view kCardPrefix = "card";
constexpr std::string_view kUevent = "device/uevent";
constexpr std::string_view kVRAMTotal = "device/mem_info_vram_total";
constexpr std::string_view kSlotKey = "PCI_SLOT_NAME=";
constexpr std::string_view kDefaultDomain = "0000:";

struct displayClass {
  std::string_view code;
  std::string_view name;
};
constexpr displayClass kDisplayClasses[] = {
    {"0300", "VGA compatible controller"},
    {"0302", "3D controller"},
    {"0380", "Display controller"},
};

// The cast matters: isxdigit is undefined for a negative char, which a non-ASCII byte can be.
bool isHex4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "Intel Corporation [8086]" -> ("Intel Corporation", "8086"); a field without an id stays whole.
std::pair<std::string_view, std::string_view> splitID(std::string_view field) {
  // The id with its brackets takes six characters, so '[' must stand exactly there. "AD102
  // [GeForce RTX 4090] [2684]" loses only its last bracket. The returned views point into the
  // field, which must outlive them.
  if (field.size() >= 6 && field.back() == ']' && field[field.size() - 6] == '[') {
    std::string_view id = field.substr(field.size() - 5, 4);
    if (isHex4(id)) return {core::TrimSpace(field.substr(0, field.size() - 6)), id};
  }
  return {core::TrimSpace(field), {}};
}

// One line of `lspci -mm`: the slot, then quoted fields and unquoted options ("-r07").
std::pair<std::string, std::vector<std::string>> splitLspciLine(std::string_view line) {
  std::string slot;
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      // An unclosed quote takes the rest of the line; i then passes the end and the loop stops.
      if (end == std::string_view::npos) end = line.size();
      // Empty quoted fields are kept, because callers find the class, vendor and device by
      // position.
      fields.emplace_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = line.size();
    // Only an unquoted word ahead of the first quoted field is the slot; later ones are options
    // and are skipped.
    if (slot.empty() && fields.empty()) slot = std::string(line.substr(i, end - i));
    i = end;
  }
  return {slot, fields};
}

// The os-release value: quoted as a shell would read it, or bare.
std::string unquoteShellValue(std::string_view v) {
  v = core::TrimSpace(v);
  // Single quotes keep their content as it is, backslashes included. The length check stops a lone
  // quote from matching itself as both ends.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped only before a backslash, double quote, dollar sign or backtick, so
      // \$ becomes $ while \n stays two characters. A backslash at the very end is kept.
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::string kernelRelease() {
  struct utsname u;
  // An empty result tells detectLinuxOS to fall back to the bare prefix.
  if (::uname(&u) != 0) return "";
  return u.release;
}

}  // namespace

// Returns an empty string when the key is missing. Lines are cut at the first '=', so the value
// may contain more of them.
std::string prettyNameFromOSRelease(std::string_view text) {
  std::string pretty;
  for (const std::string& raw : core::Split(text, '\n')) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || core::TrimSpace(line.substr(0, eq)) != kPrettyNameKey) continue;
    pretty = core::TrimSpaceCopy(unquoteShellValue(line.substr(eq + 1)));  // the last assignment wins
  }
  return pretty;
}

// Each fallback runs only if the one before gave nothing, so an unreadable file and a file without
// the key are handled alike. The result is "Linux" plus the distribution name, or plus the kernel
// release, or "Linux" alone.
std::string detectLinuxOS(const options& o) {
  std::string name;
  if (auto text = core::ReadFile(o.osReleasePath); text.ok()) name = prettyNameFromOSRelease(*text);
  if (name.empty()) name = kernelRelease();
  if (name.empty()) return std::string(kLinuxPrefix);
  return std::string(kLinuxPrefix) + " " + name;
}

std::vector<pciDisplay> parseLspciDisplays(std::string_view out) {
  std::vector<pciDisplay> found;
  for (const std::string& raw : core::Split(out, '\n')) {
    auto [slot, fields] = splitLspciLine(raw);
    // The first three quoted fields are class, vendor and device; a line with fewer cannot
    // describe a display.
    if (slot.empty() || fields.size() < 3) continue;
    auto [className, classCode] = splitID(fields[0]);
    bool display = false;
    for (const auto& c : kDisplayClasses) {
      // Either match is enough, so a line printed without numeric ids is still recognized by its
      // class name.
      if (classCode == c.code || className == c.name) display = true;
    }
    if (!display) continue;
    auto [vendor, vendorID] = splitID(fields[1]);
    auto [device, deviceID] = splitID(fields[2]);
    // The views from splitID point into fields, which ends with this iteration, so the entry
    // stores its own copies.
    pciDisplay d;
    d.slot = slot;
    d.name = core::TrimSpaceCopy(std::string(vendor) + " " + std::string(device));
    // Laid out like a line of plain `lspci -nn`, the form the virtual-adapter markers describe.
    d.checkText = std::string(className) + ": " + d.name;
    if (!vendorID.empty() && !deviceID.empty()) d.checkText += " [" + std::string(vendorID) + ":" + std::string(deviceID) + "]";
    found.push_back(std::move(d));
  }
  return found;
}

// Returns 0 whenever the size cannot be found out; callers get no separate error.
double drmVRAMGiB(const options& o, std::string_view slot) {
  std::string want(slot);
  // A slot without a domain has one colon, so "01:00.0" becomes "0000:01:00.0", the form compared
  // with uevent below. Two colons mean the domain is already there.
  if (std::count(want.begin(), want.end(), ':') < 2) want = std::string(kDefaultDomain) + want;
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> cards;
  // The error_code forms keep a missing directory from throwing; the list then stays empty and the
  // result is 0.
  for (fs::directory_iterator it(fs::path(o.sysfsRoot) / kDrmDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // card0-DP-1 and the like are connectors of a card, not cards.
    if (!core::HasPrefix(name, kCardPrefix) || name.size() == kCardPrefix.size()) continue;
    std::string_view num = std::string_view(name).substr(kCardPrefix.size());
    if (!std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    cards.push_back(it->path().string());
  }
  // Directory order is unspecified, so sorting keeps the search repeatable. It goes by text, which
  // puts card10 before card2.
  std::sort(cards.begin(), cards.end());
  for (const std::string& card : cards) {
    auto uevent = core::ReadFile(core::JoinPath(card, kUevent));
    if (!uevent.ok()) continue;
    bool match = false;
    for (const std::string& line : core::Split(*uevent, '\n')) {
      std::string_view l = core::TrimSpace(line);
      if (core::HasPrefix(l, kSlotKey) && core::EqualFold(l.substr(kSlotKey.size()), want)) match = true;
    }
    if (!match) continue;
    auto total = core::ReadFile(core::JoinPath(card, kVRAMTotal));
    // The slot has already matched, so the search ends here instead of trying another card.
    if (!total.ok()) return 0;
    std::string_view digits = core::TrimSpace(*total);
    uint64_t bytes = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    // The whole text must be one number that fits 64 bits; trailing characters or overflow count
    // as unknown.
    if (err != std::errc() || end != digits.data() + digits.size()) return 0;
    // Bytes to GiB: 17179869184 gives 16.
    return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  }
  return 0;
}

// Takes the first display in lspci's order that is not virtual. An unknown memory size does not
// disqualify it: gib is then 0.
core::Result<gpuInfo> detectPCIGPU(const options& o) {
  auto out = runTool(o, {std::string(kLspci), std::string(kLspciMachine), std::string(kLspciNumeric)});
  if (!out.ok()) return out.error();
  for (const pciDisplay& d : parseLspciDisplays(*out)) {
    if (isVirtualGPU(d.checkText)) continue;
    gpuInfo g;
    g.name = d.name;
    g.gib = drmVRAMGiB(o, d.slot);
    return g;
  }
  return core::Error::New(std::string(kErrNoDisplay));
}

// nvidia-smi is asked first and lspci only if that fails. The individual errors are dropped in
// favour of one general error.
core::Result<gpuInfo> detectLinuxGPU(const options& o) {
  if (auto g = detectNvidiaSMI(o, std::string(kNvidiaSMI)); g.ok()) return g;
  if (auto g = detectPCIGPU(o); g.ok()) return g;
  return core::Error::New(std::string(kErrNoGPU));
}

// Has no failure result: without a GPU the profile gets a placeholder name and 0 GB.
HardwareProfile profileLinux(const options& o) {
  HardwareProfile p;
  p.OS = detectLinuxOS(o);
  if (auto g = detectLinuxGPU(o); g.ok()) {
    p.GPUModel = g->name;
    p.VRAMGB = g->gib;
  } else {
    p.GPUModel = std::string(kNoGPUName);
    p.VRAMGB = 0;
  }
  // Must come last, since the score is computed from the fields filled in above.
  p.HardwareScore = computeHardwareScore(p.OS, p.GPUModel, o.logicalCPUs, p.VRAMGB);
  return p;
}

}  // namespace zelvorant::profiler
