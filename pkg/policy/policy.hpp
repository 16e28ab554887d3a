#pragma once
// When this computer may mine: the owner's settings (kept per computer in the client's
// configuration folder), the weekly schedule, the readings of idle time and power, and the pure
// decision that turns them into "run" or "pause, because …".
//
// Threads: the free functions are pure or touch only their file. A Monitor may be used from any
// thread; its lock is held only to copy fields, never across a source's reading.

#include <ctime>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::policy {

inline constexpr int kMinIdleMinutes = 1;
inline constexpr int kMaxIdleMinutes = 120;
// The heat limit, when one is set; 0 is "no limit".
inline constexpr int kMinTemperatureC = 50;
inline constexpr int kMaxTemperatureC = 100;
// A node paused for heat resumes only this far below the limit, so it does not flap at the edge.
inline constexpr int kHeatMarginC = 5;

struct Settings {
  bool OnlyWhenIdle = false;
  int IdleMinutes = 5;
  bool PauseOnBattery = true;
  std::string Schedule;  // empty: no schedule, any time is allowed
  int MaxTemperatureC = 0;  // 0: no heat limit; else kMinTemperatureC..kMaxTemperatureC

  // {"only_when_idle":…,"idle_minutes":…,"pause_on_battery":…,"schedule":…,"max_temperature_c":… or null}
  std::string ToJSON() const;
  bool operator==(const Settings&) const = default;
};

// Checks every field: idle minutes in range, a schedule that parses. The error is one line.
[[nodiscard]] core::Result<void> Validate(const Settings& s);
// Settings from a JSON object with the keys of ToJSON; missing keys keep base's values, an unknown
// key, a value of the wrong type or an invalid value fails with a one-line reason.
[[nodiscard]] core::Result<Settings> SettingsFromJSON(const core::Json& obj, const Settings& base = {});
// Changes one setting from its command-line text (key=value); fails on an unknown key or a bad value.
[[nodiscard]] core::Result<void> ApplySetting(Settings& s, std::string_view key, std::string_view value);

// The settings file: <config>/zelvorant-helm/mining_settings.json, or the path given.
class SettingsFile {
 public:
  explicit SettingsFile(std::string path = {}) : path_(std::move(path)) {}
  [[nodiscard]] core::Result<std::string> Path() const;
  // The stored settings; the defaults when there is no file. A damaged file, one of another version
  // or with invalid values also gives the defaults, with one line saying why in *note.
  Settings Load(std::string* note = nullptr) const;
  // Validates, then writes atomically with owner-only permission. A file written by a newer version
  // is not overwritten: that fails with "… were written by a newer version …" (kind kConflict).
  [[nodiscard]] core::Result<void> Save(const Settings& s) const;
  // Changes whenever the file is rewritten (its modification time and size); empty without a file.
  // Lets a running client follow changes made by another process (`zelvorant-node settings`).
  std::string Stamp() const;

 private:
  std::string path_;
};

// One weekly window in local time: on each day of `days` (bit 0 Sunday … bit 6 Saturday, as
// tm_wday) from start to end minutes after midnight; end <= start runs past midnight into the
// next day. 00:00-24:00 is the whole day.
struct Window {
  unsigned days = 0;
  int startMin = 0;
  int endMin = 0;
};

struct Schedule {
  std::vector<Window> windows;  // empty: always inside
  // Whether local time tm falls inside a window.
  bool Contains(const std::tm& local) const;
  // The first moment after now (seconds since the epoch) at which a window begins, in the local
  // time zone with its daylight-saving changes; nullopt when there is none.
  std::optional<std::time_t> NextStart(std::time_t now) const;
};

// Parses "mon-fri 22:00-07:00, sat-sun 00:00-24:00": comma-separated windows, each a day or a
// range of days (ranges may wrap, "fri-mon"; no days means every day) and a time range. Empty or
// "none" is no schedule. A bad window fails with a one-line reason naming it.
[[nodiscard]] core::Result<Schedule> ParseSchedule(std::string_view text);

// One temperature sensor. Kind says whether it counts for the heat limit: the CPU package and the
// GPUs do; disks, chipsets and radios are shown but never pause the node.
enum class SensorKind { kCPU, kGPU, kOther };

struct Sensor {
  std::string Chip;    // "coretemp", "amdgpu", "nvidia-smi", "thermal_zone0", …
  std::string Label;   // "Package id 0", "edge", "NVIDIA GeForce RTX 4090", … or empty
  double Celsius = 0;
  SensorKind Kind = SensorKind::kOther;
  std::optional<double> PowerW;  // the GPU's draw where its driver reports it
  std::string Device;  // what one device's sensors share: "hwmon2", "thermal_zone0", "gpu0"
};

// The temperatures at one moment.
struct Thermal {
  std::vector<Sensor> Sensors;
  std::optional<double> CPUC{};     // the hottest CPU package (or CPU sensor when no package reads)
  std::optional<double> GPUC{};     // the hottest GPU
  std::optional<double> GPUPowerW{};  // the GPUs' draw together, where known
  // macOS: the thermal warning level `pmset -g therm` reports; 0 is none, nullopt unknown.
  std::optional<int> WarningLevel{};

  // {"cpu_c":…|null,"gpu_c":…|null,"gpu_power_w":…|null,"warning_level":…|null,
  //  "sensors":[{"chip":…,"label":…,"celsius":…,"kind":"cpu"|"gpu"|"other"[,"power_w":…]}]}
  std::string ToJSON() const;
};

// Fills CPUC, GPUC and GPUPowerW from the sensors: a CPU package label ("Package id N", "Tdie",
// "Tctl") wins over the cores of the same chip; a GPU chip's "edge" wins over its hotspot.
void Summarize(Thermal& t);

// Readers of the Linux trees, pure apart from the files: each returns the sensors that read, and
// skips a missing or garbled file. Fails only when dir itself cannot be listed.
// hwmon: <dir>/hwmonN/{name,tempK_input,tempK_label}, millidegrees.
[[nodiscard]] core::Result<std::vector<Sensor>> ReadHwmon(const std::string& dir);
// thermal: <dir>/thermal_zoneN/{type,temp}, millidegrees.
[[nodiscard]] core::Result<std::vector<Sensor>> ReadThermalZones(const std::string& dir);
// `nvidia-smi --query-gpu=index,name,temperature.gpu,power.draw --format=csv,noheader,nounits`:
// one GPU a line; "[N/A]" and "[Not Supported]" are unknown. Fails when no line parses.
[[nodiscard]] core::Result<std::vector<Sensor>> ParseNvidiaSmi(std::string_view out);
// `pmset -g therm`: the thermal warning level, 0 when "No thermal warning level has been recorded".
[[nodiscard]] core::Result<int> ParsePmsetTherm(std::string_view out);
// `osx-cpu-temp` (a tool that reads the SMC without root): "61.8°C".
[[nodiscard]] core::Result<double> ParseOsxCpuTemp(std::string_view out);

// Where temperatures come from. Read may run programs; the Monitor decides how often.
class ThermalSource {
 public:
  virtual ~ThermalSource() = default;
  [[nodiscard]] virtual core::Result<Thermal> Read() = 0;
};

struct ThermalDirs {
  std::string Hwmon;    // empty: /sys/class/hwmon
  std::string Thermal;  // empty: /sys/class/thermal
};
// Linux: hwmon, the thermal zones when hwmon has no CPU sensor, and `nvidia-smi` when it is on
// PATH. Fails when nothing at all reads.
std::unique_ptr<ThermalSource> NewSysfsThermalSource(ThermalDirs dirs = {});
// macOS: `pmset -g therm`, and `osx-cpu-temp` when it is on PATH.
std::unique_ptr<ThermalSource> NewPmsetThermalSource();

// The heat guard between two evaluations.
struct HeatState {
  bool Paused = false;
  core::Clock::time_point PausedAt{};
};

// The next state for this limit (0: none) and reading (nullopt: none could be made, which counts as
// not hot). Paused when the hottest CPU or GPU is at or above the limit, or macOS reports a
// thermal warning; resumed once it is kHeatMarginC below the limit (or unknown) and min_pause has
// passed since the pause.
HeatState StepHeat(const HeatState& s, int limit_c, const std::optional<Thermal>& t, core::Clock::time_point now,
                   core::Duration min_pause);
// The status row while the heat guard holds the node: the hottest CPU or GPU (rounded) and the limit,
// "Paused — too hot (GPU 87 °C, limit 80 °C)".
std::string HeatReason(int limit_c, const std::optional<Thermal>& t);

// What the sources read at one moment.
struct Readings {
  std::optional<int64_t> IdleSeconds;  // nullopt: unknown
  std::optional<bool> OnBattery;       // nullopt: unknown
  std::time_t Now = 0;
  bool Hot = false;                 // the heat guard holds the node
  std::optional<Thermal> Temps{};   // the last reading, for the reason's figures
};

struct Decision {
  bool Pause = false;
  std::string Reason;          // the status row while paused, "Paused — on battery", …
  std::time_t ResumeAt = 0;    // for the schedule: when its next window begins; 0 otherwise
};

inline constexpr char kReasonBattery[] = "Paused — on battery";
inline constexpr char kReasonInUse[] = "Paused — computer in use";
inline constexpr char kReasonUntil[] = "Paused until %s";
inline constexpr char kReasonOutsideSchedule[] = "Paused — outside the schedule";
// Every heat reason starts with kReasonHot; the figures name the hottest CPU or GPU.
inline constexpr char kReasonHot[] = "Paused — too hot";
inline constexpr char kReasonHotFigures[] = "Paused — too hot (%s %d °C, limit %d °C)";
inline constexpr char kReasonHotWarning[] = "Paused — too hot (thermal warning level %d, limit %d °C)";
inline constexpr char kReasonHotLimit[] = "Paused — too hot (limit %d °C)";

// The decision for these settings (whose schedule must parse) and readings. An unknown reading
// does not pause: a computer whose idle time or power cannot be read mines as if idle, on mains.
// Reasons in order: battery, schedule, too hot, computer in use.
Decision Decide(const Settings& s, const Schedule& schedule, const Readings& r);

// Where idle time and power come from. Implementations read on each call; the Monitor decides how
// often that is.
class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // Seconds since the last keyboard or mouse input.
  [[nodiscard]] virtual core::Result<int64_t> IdleSeconds() = 0;
};

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // True while the computer runs on battery.
  [[nodiscard]] virtual core::Result<bool> OnBattery() = 0;
};

// Linux: the supplies listed in dir (empty: /sys/class/power_supply). A Mains or USB supply
// online means mains; else a Battery "Discharging" means battery; no supply at all means mains.
std::unique_ptr<PowerSource> NewSysfsPowerSource(std::string dir = {});
// `pmset -g batt` (macOS): "AC Power" or "Battery Power" in its first line.
std::unique_ptr<PowerSource> NewPmsetPowerSource();
// `ioreg -c IOHIDSystem` (macOS): its HIDIdleTime, in nanoseconds.
std::unique_ptr<IdleSource> NewIoregIdleSource();
// Linux: the X11 screen-saver extension when DISPLAY is set and it answers (libXss loaded at run
// time), else logind's idle hint of this session through `loginctl`.
std::unique_ptr<IdleSource> NewLinuxIdleSource();
// The X11 screen-saver extension alone; fails to construct (nullptr) without a display or libXss.
std::unique_ptr<IdleSource> NewX11IdleSource();

// What the programs' outputs say; exposed for the tests.
[[nodiscard]] core::Result<bool> ParsePmsetBatt(std::string_view out);
[[nodiscard]] core::Result<int64_t> ParseIoregIdleSeconds(std::string_view out);
// `loginctl show-session … -p IdleHint -p IdleSinceHint`: when the session went idle (microseconds
// since the epoch), or 0 while it is in use.
[[nodiscard]] core::Result<int64_t> ParseLoginctlIdle(std::string_view out);

struct Sources {
  std::unique_ptr<IdleSource> Idle;
  std::unique_ptr<PowerSource> Power;
  std::unique_ptr<ThermalSource> Thermal{};
};
// This platform's sources; power_dir is where Linux lists its power supplies (empty: sysfs),
// thermal where it finds its sensors.
Sources DefaultSources(const std::string& power_dir = {}, const ThermalDirs& thermal = {});

// A reading of the temperatures for display, with those of the last half hour.
struct ThermalSample {
  std::time_t At = 0;
  std::optional<double> CPUC, GPUC, GPUPowerW;
};
struct ThermalReport {
  std::optional<Thermal> Now;  // nullopt: no reading could be made
  std::string Error;           // why, when Now is nullopt
  std::vector<ThermalSample> History;  // oldest first, at most one per ThermalInterval
  // {"now":Thermal|null,"error":…,"history":[{"at":…,"cpu_c":…,"gpu_c":…,"gpu_power_w":…}]}
  std::string ToJSON() const;
};

struct MonitorOptions {
  // A reading is taken again only after this long; the worker asks more often.
  core::Duration PowerInterval = std::chrono::seconds(2);
  core::Duration IdleInterval = std::chrono::seconds(5);
  core::Duration ThermalInterval = std::chrono::seconds(5);
  // A heat pause lasts at least this long, however fast the machine cools.
  core::Duration HeatMinPause = std::chrono::seconds(30);
  // How much reading history ThermalNow keeps.
  core::Duration ThermalHistory = std::chrono::minutes(30);
  // A source that failed is asked again only after this long (it may be a program run each time).
  core::Duration FailedInterval = std::chrono::minutes(1);
};

// Holds the settings in force and evaluates them against cached readings. A source is read only
// while a setting needs it. A source that fails is logged once (until it answers again) and its
// reading counts as unknown.
class Monitor {
 public:
  Monitor(Settings settings, Sources sources, MonitorOptions options = {},
          std::function<void(const std::string&)> log = nullptr);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  Settings Current() const;
  // REQUIRES: Validate(s) holds.
  void Set(const Settings& s);
  // The decision now. Serialised: one caller reads the sources at a time.
  Decision Evaluate();
  // The temperatures (read again when the cached reading is older than ThermalInterval) and the
  // readings of the last ThermalHistory.
  ThermalReport ThermalNow();

 private:
  struct Cached {
    std::optional<core::Clock::time_point> at;
    bool failing = false;
  };
  const MonitorOptions opts_;
  const std::function<void(const std::string&)> log_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  Settings settings_;
  Schedule schedule_;

  // Guarded by evalMu_ (held across the readings, which is why it is not mu_):
  std::mutex evalMu_;
  Sources sources_;
  Cached idleAt_, powerAt_, thermalAt_;
  std::optional<int64_t> idle_;
  std::optional<bool> battery_;
  std::optional<Thermal> thermal_;
  std::string thermalErr_;
  std::deque<ThermalSample> history_;
  HeatState heat_;

  // REQUIRES: evalMu_ held.
  void refreshThermal(core::Clock::time_point now);
};

}  // namespace zelvorant::policy
