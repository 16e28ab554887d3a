#pragma once
// When this computer may mine: the owner's settings (kept per computer in the client's
// configuration folder), the weekly schedule, the readings of idle time and power, and the pure
// decision that turns them into "run" or "pause, because …".
//
// Threads: the free functions are pure or touch only their file. A Monitor may be used from any
// thread; its lock is held only to copy fields, never across a source's reading.

#include <ctime>
#include <cstdint>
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

struct Settings {
  bool OnlyWhenIdle = false;
  int IdleMinutes = 5;
  bool PauseOnBattery = true;
  std::string Schedule;  // empty: no schedule, any time is allowed

  // {"only_when_idle":…,"idle_minutes":…,"pause_on_battery":…,"schedule":…}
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

// What the sources read at one moment.
struct Readings {
  std::optional<int64_t> IdleSeconds;  // nullopt: unknown
  std::optional<bool> OnBattery;       // nullopt: unknown
  std::time_t Now = 0;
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

// The decision for these settings (whose schedule must parse) and readings. An unknown reading
// does not pause: a computer whose idle time or power cannot be read mines as if idle, on mains.
// Reasons in order: battery, schedule, computer in use.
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

struct Sources {
  std::unique_ptr<IdleSource> Idle;
  std::unique_ptr<PowerSource> Power;
};
// This platform's sources; power_dir is where Linux lists its power supplies (empty: sysfs).
Sources DefaultSources(const std::string& power_dir = {});

struct MonitorOptions {
  // A reading is taken again only after this long; the worker asks more often.
  core::Duration PowerInterval = std::chrono::seconds(2);
  core::Duration IdleInterval = std::chrono::seconds(5);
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
  Cached idleAt_, powerAt_;
  std::optional<int64_t> idle_;
  std::optional<bool> battery_;
};

}  // namespace zelvorant::policy
