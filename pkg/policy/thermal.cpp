// Temperatures: the readers of Linux's sensor trees, the parsers of the programs that report
// temperatures elsewhere, the summary the heat limit looks at, and the heat guard's hysteresis.
// Portable: the Linux readers only list folders and read small files, and the macOS programs'
// parsers build everywhere, so all of it is tested here against fake trees and programs.

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

#include "pkg/core/sys.hpp"
#include "pkg/policy/policy.hpp"
#include "pkg/policy/program.hpp"

namespace zelvorant::policy {

namespace {

constexpr char kSysHwmonDir[] = "/sys/class/hwmon";
constexpr char kSysThermalDir[] = "/sys/class/thermal";
constexpr char kNvidiaSmi[] = "nvidia-smi";
constexpr char kOsxCpuTemp[] = "osx-cpu-temp";
constexpr size_t kMaxAttrBytes = 256;
// Outside this a reading is a disconnected input or a driver's placeholder (-128, 127), not heat.
constexpr double kLowestC = -40;
// Both bounds are themselves refused: 126 is kept, 126.5 is not.
constexpr double kHighestC = 126.5;

constexpr char kErrList[] = "%s: %w";
constexpr char kErrNvidiaAnswer[] = "nvidia-smi: no GPU temperature in the answer";
constexpr char kErrPmsetTherm[] = "pmset -g therm: no thermal warning level in the answer";
constexpr char kErrOsxCpuTemp[] = "osx-cpu-temp: no temperature in the answer";
constexpr char kErrNoSensors[] = "no temperature sensors (%s)";

constexpr char kKindCPU[] = "cpu";
constexpr char kKindGPU[] = "gpu";
constexpr char kKindOther[] = "other";

// Chips whose sensors are the processor's, and those that are a graphics card's.
constexpr std::string_view kCPUChips[] = {"coretemp", "k10temp", "zenpower", "k8temp", "via_cputemp",
                                          "cpu_thermal", "cpu-thermal", "soc_thermal"};
// Names are compared whole and with their case. A chip in neither list becomes kOther, which
// Summarize skips, so it is reported but cannot cause a heat pause.
constexpr std::string_view kGPUChips[] = {"amdgpu", "radeon", "nouveau"};

bool oneOf(std::string_view v, const std::string_view* list, size_t n) {
  return std::find(list, list + n, v) != list + n;
}

std::string readAttr(const std::string& dir, const std::string& name) {
  auto text = core::ReadFileCapped(core::JoinPath(dir, name), kMaxAttrBytes);
  return text.ok() ? core::TrimSpaceCopy(*text) : std::string();
}

// A whole number file (millidegrees, microwatts); nullopt when missing or not a number.
std::optional<int64_t> readInt(const std::string& dir, const std::string& name) {
  // The whole trimmed text must be a number: "45000" is read, while "45.0" and an empty file give
  // nothing.
  std::string t = readAttr(dir, name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> celsiusFromMilli(std::optional<int64_t> milli) {
  if (!milli) return std::nullopt;
  double c = static_cast<double>(*milli) / 1000.0;
  // 45500 becomes 45.5 and is kept; -128000 becomes -128 and is dropped.
  if (c <= kLowestC || c >= kHighestC) return std::nullopt;
  return c;
}

core::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Errorf(kErrList, dir, core::ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the sensor list steady from one read to the next.
  // It is text order: "hwmon10" comes before "hwmon2".
  std::sort(names.begin(), names.end());
  return names;
}

// The index K of "tempK_input", or -1.
int tempIndex(std::string_view name) {
  constexpr std::string_view kPrefix = "temp", kSuffix = "_input";
  if (!core::HasPrefix(name, kPrefix) || !core::HasSuffix(name, kSuffix)) return -1;
  // The prefix and suffix cannot overlap, as one ends in "p" and the other begins with an
  // underscore, so this length does not go below zero. "temp_input" leaves no digits and is
  // refused.
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  int k = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return k;
}

// How much a sensor says about its device: a CPU package beats Tctl (which some chips offset
// upwards) beats a core; a GPU's edge beats its hotspot and memory, which run far hotter than the
// figure owners know as "the GPU temperature".
int rank(const Sensor& s) {
  // Summarize compares these numbers only between sensors of the same kind and device. A GPU
  // hotspot's 0 still beats the -1 it starts from, so a hotspot is used when the card offers
  // nothing better.
  std::string l = core::ToLowerASCII(s.Label);
  if (s.Kind == SensorKind::kCPU) {
    if (core::HasPrefix(l, "package id") || core::HasPrefix(l, "physical id") || l == "tdie" ||
        s.Chip == "x86_pkg_temp") {
      return 3;
    }
    if (l == "tctl") return 2;
    return 1;
  }
  if (l == "edge") return 2;
  if (l == "junction" || l == "mem" || l == "hotspot") return 0;
  return 1;
}

void writeOpt(core::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  // JSON can express neither NaN nor infinity, so such a value goes out as null, like a missing
  // one.
  if (v && std::isfinite(*v)) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

const char* kindName(SensorKind k) {
  switch (k) {
    case SensorKind::kCPU:
      return kKindCPU;
    case SensorKind::kGPU:
      return kKindGPU;
    case SensorKind::kOther:
      break;
  }
  return kKindOther;
}

// The whole text must be a finite number: "12 W" and "[N/A]" give the fallback. ok must not be
// null; it is written on every call.
double parseDoubleOr(std::string_view t, double fallback, bool* ok) {
  double v = 0;
  auto [end, ec] = core::FromCharsDouble(t.data(), t.data() + t.size(), v);
  *ok = !t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(v);
  return *ok ? v : fallback;
}

// Gathers sensors from up to three places into one list and fails only when that list ends up
// empty. Until then errors just collect in why, so one unreadable place does not hide the sensors
// found in another.
class SysfsThermal : public ThermalSource {
 public:
  explicit SysfsThermal(ThermalDirs dirs) : dirs_(std::move(dirs)) {}

  core::Result<Thermal> Read() override {
    Thermal t;
    std::vector<std::string> why;
    auto hw = ReadHwmon(dirs_.Hwmon.empty() ? kSysHwmonDir : dirs_.Hwmon);
    if (hw.ok()) {
      t.Sensors = std::move(*hw);
    } else {
      why.push_back(hw.error().message());
    }
    bool has_cpu = std::any_of(t.Sensors.begin(), t.Sensors.end(),
                               [](const Sensor& s) { return s.Kind == SensorKind::kCPU; });
    // The zones are read only when hwmon gave no CPU sensor, which keeps a processor that both
    // trees report from being listed twice.
    if (!has_cpu) {
      auto zones = ReadThermalZones(dirs_.Thermal.empty() ? kSysThermalDir : dirs_.Thermal);
      if (zones.ok()) {
        t.Sensors.insert(t.Sensors.end(), zones->begin(), zones->end());
      } else {
        why.push_back(zones.error().message());
      }
    }
    // The proprietary NVIDIA driver has no hwmon device; its own tool is the one cheap source.
    if (auto smi = core::LookPath(kNvidiaSmi); smi.ok()) {
      // A machine without the tool skips this block and adds nothing to why; a tool that is
      // present but fails does add its error.
      auto out = internal::RunProgram({*smi, "--query-gpu=index,name,temperature.gpu,power.draw",
                                       "--format=csv,noheader,nounits"});
      auto gpus = out.ok() ? ParseNvidiaSmi(*out) : core::Result<std::vector<Sensor>>(out.error());
      if (gpus.ok()) {
        t.Sensors.insert(t.Sensors.end(), gpus->begin(), gpus->end());
      } else {
        why.push_back(gpus.error().message());
      }
    }
    if (t.Sensors.empty()) {
      // Every place could be read but held no usable sensor, so the error still needs a cause to
      // show.
      if (why.empty()) why.push_back("none found");
      std::string all;
      for (const auto& w : why) all += (all.empty() ? "" : "; ") + w;
      return core::Errorf(kErrNoSensors, all);
    }
    // Must follow the last insert, since the summary is worked out from the complete sensor list.
    Summarize(t);
    return t;
  }

 private:
  const ThermalDirs dirs_;
};

// Either answer is enough, the warning level or the die temperature. Only when both are missing
// does the read fail, with the error of pmset. A failing osx-cpu-temp is passed over in silence.
class PmsetThermal : public ThermalSource {
 public:
  core::Result<Thermal> Read() override {
    Thermal t;
    auto out = internal::RunProgram({"pmset", "-g", "therm"});
    auto level = out.ok() ? ParsePmsetTherm(*out) : core::Result<int>(out.error());
    if (level.ok()) t.WarningLevel = *level;
    // The die temperature needs the SMC; only a tool the owner installed reads it without root.
    if (auto tool = core::LookPath(kOsxCpuTemp); tool.ok()) {
      auto temp = internal::RunProgram({*tool});
      auto c = temp.ok() ? ParseOsxCpuTemp(*temp) : core::Result<double>(temp.error());
      if (c.ok()) t.Sensors.push_back(Sensor{kOsxCpuTemp, "CPU die", *c, SensorKind::kCPU, std::nullopt, "smc"});
    }
    if (!level.ok() && t.Sensors.empty()) return level.error();
    Summarize(t);
    return t;
  }
};

}  // namespace

// Fails only when dir itself cannot be listed. A device without a name or with an unreadable
// folder is skipped, so the result may be empty.
core::Result<std::vector<Sensor>> ReadHwmon(const std::string& dir) {
  auto devices = listDir(dir);
  if (!devices.ok()) return devices.error();
  std::vector<Sensor> out;
  for (const auto& dev : *devices) {
    std::string base = core::JoinPath(dir, dev);
    // Old drivers keep their attributes one level down, in the device's own folder.
    std::string chip = readAttr(base, "name");
    // base moves for good, so the temperature, label and power files below are read from the same
    // folder as the name.
    if (chip.empty() && core::IsFile(core::JoinPath(base, "device/name"))) base = core::JoinPath(base, "device");
    if (chip.empty()) chip = readAttr(base, "name");
    if (chip.empty()) continue;
    SensorKind kind = oneOf(chip, kCPUChips, std::size(kCPUChips))   ? SensorKind::kCPU
                      : oneOf(chip, kGPUChips, std::size(kGPUChips)) ? SensorKind::kGPU
                                                                     : SensorKind::kOther;
    auto files = listDir(base);
    if (!files.ok()) continue;
    std::vector<std::pair<int, std::string>> inputs;
    for (const auto& f : *files) {
      if (int k = tempIndex(f); k >= 0) inputs.emplace_back(k, f);
    }
    // The pairs sort by number first, so temp2 comes before temp10, which the names alone would
    // reverse.
    std::sort(inputs.begin(), inputs.end());
    // Marks where this device's sensors begin, so that the power below lands on one of its own.
    const size_t first = out.size();
    for (const auto& [k, file] : inputs) {
      auto c = celsiusFromMilli(readInt(base, file));
      if (!c) continue;
      out.push_back(Sensor{chip, readAttr(base, "temp" + std::to_string(k) + "_label"), *c, kind, std::nullopt, dev});
    }
    // A GPU's board power in microwatts, given once per device.
    if (kind == SensorKind::kGPU && out.size() > first) {
      // The power goes on the first sensor alone because Summarize adds up every PowerW: a card
      // with edge, junction and mem must count once. A file holding 150000000 gives 150 W. A card
      // without a usable temperature has no sensor to carry its power.
      auto uw = readInt(base, "power1_average");
      if (!uw) uw = readInt(base, "power1_input");
      if (uw && *uw >= 0) out[first].PowerW = static_cast<double>(*uw) / 1e6;
    }
  }
  return out;
}

core::Result<std::vector<Sensor>> ReadThermalZones(const std::string& dir) {
  auto zones = listDir(dir);
  if (!zones.ok()) return zones.error();
  std::vector<Sensor> out;
  for (const auto& zone : *zones) {
    // The same folder also lists cooling devices, which have no temperature to read.
    if (!core::HasPrefix(zone, "thermal_zone")) continue;
    std::string base = core::JoinPath(dir, zone);
    std::string type = readAttr(base, "type");
    auto c = celsiusFromMilli(readInt(base, "temp"));
    if (type.empty() || !c) continue;
    std::string t = core::ToLowerASCII(type);
    SensorKind kind = SensorKind::kOther;
    if (t == "x86_pkg_temp" || core::Contains(t, "cpu") || core::Contains(t, "soc")) kind = SensorKind::kCPU;
    // Comes last so that it wins when a type matches both tests: "soc-gpu" is a GPU.
    if (core::Contains(t, "gpu")) kind = SensorKind::kGPU;
    // The zone's own name serves as the device, so Summarize ranks each zone by itself and then
    // takes the hottest of a kind.
    out.push_back(Sensor{type, "", *c, kind, std::nullopt, zone});
  }
  return out;
}

core::Result<std::vector<Sensor>> ParseNvidiaSmi(std::string_view out) {
  std::vector<Sensor> gpus;
  for (const auto& line : core::Split(out, '\n')) {
    auto fields = core::Split(line, ',');
    // The fields are index, name, temperature and power, in the order SysfsThermal::Read asks for
    // them. That query and the indexes below must change together. Blank lines drop out here.
    if (fields.size() != 4) continue;
    for (auto& f : fields) f = core::TrimSpaceCopy(f);
    bool ok = false;
    double temp = parseDoubleOr(fields[2], 0, &ok);
    if (!ok || temp <= kLowestC || temp >= kHighestC) continue;
    bool has_power = false;
    double power = parseDoubleOr(fields[3], 0, &has_power);
    Sensor s{kNvidiaSmi, fields[1], temp, SensorKind::kGPU, std::nullopt, "gpu" + fields[0]};
    // Power is optional: a card that prints "[N/A]" keeps its temperature and just lacks PowerW.
    // The line "0, Card, 65, 220.5" gives 65 degrees and 220.5 W for the device "gpu0".
    if (has_power && power >= 0) s.PowerW = power;
    gpus.push_back(std::move(s));
  }
  if (gpus.empty()) return core::Error::New(kErrNvidiaAnswer);
  return gpus;
}

core::Result<int> ParsePmsetTherm(std::string_view out) {
  // "Note: No thermal warning level has been recorded", or a recorded level:
  // "… Thermal Warning Level = 2" / "… thermal warning level set to 2".
  constexpr std::string_view kKey = "thermal warning level";
  for (const auto& raw : core::Split(out, '\n')) {
    std::string line = core::ToLowerASCII(raw);
    auto at = line.find(kKey);
    if (at == std::string::npos) continue;
    // Must come before the search for digits. Level 0 says that the system answered and gives no
    // warning, whereas an error says that there was no usable answer.
    if (core::Contains(line, "no thermal warning level")) return 0;
    std::string_view rest = std::string_view(line).substr(at + kKey.size());
    size_t i = rest.find_first_of("0123456789");
    // A line that names the level without a digit settles nothing, so the search goes on with the
    // next one.
    if (i == std::string_view::npos) continue;
    int level = 0;
    std::from_chars(rest.data() + i, rest.data() + rest.size(), level);
    return level;
  }
  return core::Error::New(kErrPmsetTherm);
}

core::Result<double> ParseOsxCpuTemp(std::string_view out) {
  std::string_view t = core::TrimSpace(out);
  // The unit follows the number directly, so the leading run is cut out first: "61.2°C" gives
  // "61.2". A run that is no number, such as "1-2", is then refused by parseDoubleOr.
  size_t n = 0;
  while (n < t.size() && (std::isdigit(static_cast<unsigned char>(t[n])) || t[n] == '.' || t[n] == '-')) ++n;
  bool ok = false;
  double c = parseDoubleOr(t.substr(0, n), 0, &ok);
  // It prints 0.0 when the SMC has no such key (Apple silicon).
  if (!ok || c <= 0 || c >= kHighestC) return core::Error::New(kErrOsxCpuTemp);
  return c;
}

// Clears the old figures first, so it can run again on the same Thermal without adding the power
// twice.
void Summarize(Thermal& t) {
  t.CPUC.reset();
  t.GPUC.reset();
  t.GPUPowerW.reset();
  // Per device: the best-ranked sensors' hottest; then the hottest device of each kind.
  struct Best {
    int rank = -1;
    double c = 0;
  };
  std::map<std::pair<SensorKind, std::string>, Best> best;
  for (const Sensor& s : t.Sensors) {
    if (s.Kind == SensorKind::kOther) continue;
    // The device is part of the key, so two sockets or two cards stay apart. A new entry starts at
    // rank -1, which any sensor beats, even one below zero degrees.
    Best& b = best[{s.Kind, s.Device}];
    int r = rank(s);
    // Rank goes before heat: a package at 70 beats its cores at 85, and heat only decides between
    // equal ranks. If a second socket's package shows 75, the loop below makes CPUC 75.
    if (r > b.rank || (r == b.rank && s.Celsius > b.c)) b = Best{r, s.Celsius};
    // Adds up over the cards and stays empty, not 0, when none reports its power.
    if (s.Kind == SensorKind::kGPU && s.PowerW) t.GPUPowerW = t.GPUPowerW.value_or(0) + *s.PowerW;
  }
  for (const auto& [key, b] : best) {
    auto& slot = key.first == SensorKind::kCPU ? t.CPUC : t.GPUC;
    if (!slot || b.c > *slot) slot = b.c;
  }
}

// Missing summary figures are written as null, so their keys are there in every answer. A sensor
// without a power figure leaves out power_w instead.
std::string Thermal::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject();
  writeOpt(w, "cpu_c", CPUC);
  writeOpt(w, "gpu_c", GPUC);
  writeOpt(w, "gpu_power_w", GPUPowerW);
  w.Key("warning_level");
  if (WarningLevel) {
    w.Int(*WarningLevel);
  } else {
    w.Null();
  }
  w.Key("sensors").BeginArray();
  for (const Sensor& s : Sensors) {
    w.BeginObject().Member("chip", s.Chip).Member("label", s.Label).Member("celsius", s.Celsius);
    w.Member("kind", kindName(s.Kind));
    if (s.PowerW) w.Member("power_w", *s.PowerW);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string ThermalReport::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Key("now");
  if (Now) {
    // ToJSON already returns a complete object, so it goes in as it is and not as a quoted text.
    w.Raw(Now->ToJSON());
  } else {
    w.Null();
  }
  w.Member("error", Error).Key("history").BeginArray();
  for (const ThermalSample& s : History) {
    w.BeginObject().Member("at", static_cast<int64_t>(s.At));
    writeOpt(w, "cpu_c", s.CPUC);
    writeOpt(w, "gpu_c", s.GPUC);
    writeOpt(w, "gpu_power_w", s.GPUPowerW);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

HeatState StepHeat(const HeatState& s, int limit_c, const std::optional<Thermal>& t, core::Clock::time_point now,
                   core::Duration min_pause) {
  // With no limit there is no guard, and a pause passed in is dropped. Otherwise the result
  // depends on the arguments alone, and Evaluate stores it as the state for the next step.
  if (limit_c <= 0) return HeatState{};
  std::optional<double> hottest;
  bool warning = false;
  if (t) {
    hottest = t->CPUC;
    // The hotter of the two figures stands for the machine. Without a reading, hottest stays empty
    // and warning stays false.
    if (t->GPUC && (!hottest || *t->GPUC > *hottest)) hottest = t->GPUC;
    warning = t->WarningLevel.value_or(0) > 0;
  }
  if (!s.Paused) {
    // The limit itself counts as too hot: at a limit of 80, 79.9 keeps running and 80 pauses. A
    // warning level above 0 pauses whatever the figures say.
    if (warning || (hottest && *hottest >= limit_c)) return HeatState{true, now};
    return s;
  }
  // Resuming needs a drop of kHeatMarginC below the limit; without that gap a temperature hovering
  // at the limit would switch work on and off. A missing reading counts as cool, so a failed
  // source cannot hold the pause forever.
  bool cool = !warning && (!hottest || *hottest <= limit_c - kHeatMarginC);
  // The minimum counts from the start of the pause, as PausedAt is not renewed while it stays hot.
  // After a long pause the first cool reading ends it.
  if (cool && now - s.PausedAt >= min_pause) return HeatState{};
  return s;
}

// Describes the latest reading, which during a pause may already be below the limit. The warning
// level comes first because it can cause a pause by itself, and the limit alone is named when
// there are no figures.
std::string HeatReason(int limit_c, const std::optional<Thermal>& t) {
  if (t && t->WarningLevel.value_or(0) > 0) return core::Sprintf(kReasonHotWarning, *t->WarningLevel, limit_c);
  if (t && (t->CPUC || t->GPUC)) {
    // Picks the hotter figure, as StepHeat does, and names the GPU when both are equal.
    bool gpu = t->GPUC && (!t->CPUC || *t->GPUC >= *t->CPUC);
    double c = gpu ? *t->GPUC : *t->CPUC;
    // Rounded to a whole degree, so 79.6 is shown as 80.
    return core::Sprintf(kReasonHotFigures, gpu ? "GPU" : "CPU", static_cast<int>(std::lround(c)), limit_c);
  }
  return core::Sprintf(kReasonHotLimit, limit_c);
}

std::unique_ptr<ThermalSource> NewSysfsThermalSource(ThermalDirs dirs) {
  return std::make_unique<SysfsThermal>(std::move(dirs));
}
std::unique_ptr<ThermalSource> NewPmsetThermalSource() { return std::make_unique<PmsetThermal>(); }

}  // namespace zelvorant::policy
