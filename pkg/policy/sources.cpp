// The sources that read files or run programs, and the Monitor. Portable: the macOS programs'
// parsers and runners build everywhere, so the tests exercise them with fake programs on PATH.

#include <dirent.h>

#include <algorithm>
#include <charconv>

#include "pkg/policy/policy.hpp"
#include "pkg/policy/program.hpp"

namespace zelvorant::policy {

namespace {

constexpr char kSysfsPowerDir[] = "/sys/class/power_supply";
constexpr size_t kMaxAttrBytes = 256;
// Evaluate and ThermalNow hold evalMu_ while a source runs its program, so this limit also bounds
// how long one stuck program keeps other callers waiting.
constexpr auto kProgramLimit = std::chrono::seconds(5);

constexpr char kErrPowerDir[] = "power supplies: %w";
constexpr char kErrPmset[] = "pmset -g batt: %s";
constexpr char kErrPmsetUnknown[] = "no power source in the answer";
constexpr char kErrIoreg[] = "ioreg -c IOHIDSystem: %s";
constexpr char kErrIoregMissing[] = "no HIDIdleTime in the answer";
constexpr char kErrProgram[] = "%s: %w";
constexpr char kErrProgramExit[] = "%s: %v";

constexpr char kLogSourceFailed[] = "[ZELVORANT] mining policy: %s unavailable (%v); counted as %s";
constexpr char kErrLoginctlAnswer[] = "loginctl: no IdleHint in the answer";
constexpr char kLoginctlSinceKey[] = "IdleSinceHint=";
constexpr char kLogSourceBack[] = "[ZELVORANT] mining policy: %s readable again";
constexpr char kWhatThermal[] = "temperature";
constexpr char kCountedCool[] = "not hot";

// A missing or unreadable attribute comes back as "", which matches none of the values it is
// compared with below.
std::string readAttr(const std::string& dir, const char* name) {
  auto text = core::ReadFileCapped(core::JoinPath(dir, name), kMaxAttrBytes);
  return text.ok() ? core::TrimSpaceCopy(*text) : std::string();
}

// On battery means that no external supply is online and at least one battery is discharging. A
// machine without a battery, or one whose battery drains while plugged in, counts as not on
// battery.
class SysfsPower : public PowerSource {
 public:
  explicit SysfsPower(std::string dir) : dir_(std::move(dir)) {}
  core::Result<bool> OnBattery() override {
    const std::string root = dir_.empty() ? kSysfsPowerDir : dir_;
    DIR* d = ::opendir(root.c_str());
    if (d == nullptr) return core::Errorf(kErrPowerDir, core::ErrnoError("open", root, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      // Drops "." and "..", which readdir lists along with the devices.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    bool mains = false, discharging = false;
    for (const auto& name : names) {
      std::string dir = core::JoinPath(root, name);
      std::string type = readAttr(dir, "type");
      // Laptops also charge over USB, so an online USB supply counts as external power just like a
      // mains adapter.
      if (type == "Mains" || type == "USB") {
        if (readAttr(dir, "online") == "1") mains = true;
      } else if (type == "Battery") {
        if (readAttr(dir, "status") == "Discharging") discharging = true;
      }
    }
    return !mains && discharging;
  }

 private:
  const std::string dir_;
};

class PmsetPower : public PowerSource {
 public:
  core::Result<bool> OnBattery() override {
    auto out = internal::RunProgram({"pmset", "-g", "batt"});
    if (!out.ok()) return out.error();
    return ParsePmsetBatt(*out);
  }
};

class IoregIdle : public IdleSource {
 public:
  core::Result<int64_t> IdleSeconds() override {
    auto out = internal::RunProgram({"ioreg", "-c", "IOHIDSystem", "-d", "4", "-k", "HIDIdleTime"});
    if (!out.ok()) return out.error();
    return ParseIoregIdleSeconds(*out);
  }
};

}  // namespace

// argv must hold at least the program's name, since argv[0] is read for the error texts. The call
// blocks until the program ends or the limit passes.
core::Result<std::string> internal::RunProgram(const std::vector<std::string>& argv) {
  core::ProcessOptions launch;
  launch.argv = argv;
  launch.stdout_mode = core::Output::kCapture;
  launch.stderr_mode = core::Output::kDiscard;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), kProgramLimit);
  auto r = core::RunProcess(ctx, launch);
  if (!r.ok()) return core::Errorf(kErrProgram, argv[0], r.error());
  // A program that started but ended badly leaves r ok and reports through exit_error. Without
  // this test its partial output would be parsed as an answer.
  if (!r->exit_error.ok()) return core::Errorf(kErrProgramExit, argv[0], r->exit_error);
  return std::move(r->out);
}

core::Result<bool> ParsePmsetBatt(std::string_view out) {
  // "Now drawing from 'AC Power'" or "… 'Battery Power'" (a UPS reads "'UPS Power'": not battery).
  if (core::Contains(out, "'Battery Power'")) return true;
  if (core::Contains(out, "'AC Power'") || core::Contains(out, "'UPS Power'")) return false;
  // Text with neither phrase is an error and not a guess at mains, so the Monitor can log that the
  // answer was not understood.
  return core::Errorf(kErrPmset, std::string(kErrPmsetUnknown));
}

core::Result<int64_t> ParseIoregIdleSeconds(std::string_view out) {
  // The first `"HIDIdleTime" = <nanoseconds>`; several HID systems report the same figure.
  constexpr std::string_view kKey = "\"HIDIdleTime\"";
  auto at = out.find(kKey);
  if (at == std::string_view::npos) return core::Errorf(kErrIoreg, std::string(kErrIoregMissing));
  std::string_view rest = out.substr(at + kKey.size());
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '=')) ++i;
  uint64_t ns = 0;
  // Parsing stops at the first non-digit, so text after the number does no harm. An unmoved end
  // means that no number followed the key.
  auto [end, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), ns);
  if (ec != std::errc() || end == rest.data() + i) return core::Errorf(kErrIoreg, std::string(kErrIoregMissing));
  // Rounds down to whole seconds: 2999999999 ns gives 2. After the division even the largest
  // uint64 fits in int64.
  return static_cast<int64_t>(ns / 1000000000ULL);
}

// The lines may come in any order, so both values are gathered before deciding. IdleHint is
// required, while a missing or unreadable IdleSinceHint leaves 0. When idle, the result is the
// IdleSinceHint number as printed, not an elapsed time.
core::Result<int64_t> ParseLoginctlIdle(std::string_view out) {
  std::optional<bool> idle;
  uint64_t since_us = 0;
  for (const auto& line : core::Split(out, '\n')) {
    std::string_view l = core::TrimSpace(line);
    if (l == "IdleHint=yes") idle = true;
    if (l == "IdleHint=no") idle = false;
    if (core::HasPrefix(l, kLoginctlSinceKey)) {
      std::string_view v = l.substr(std::string_view(kLoginctlSinceKey).size());
      std::from_chars(v.data(), v.data() + v.size(), since_us);
    }
  }
  if (!idle) return core::Error::New(kErrLoginctlAnswer);
  // Not idle gives 0 even when IdleSinceHint carries a time.
  if (!*idle) return int64_t{0};
  // A time past the int64 range is no time at all.
  return since_us > static_cast<uint64_t>(INT64_MAX) ? int64_t{0} : static_cast<int64_t>(since_us);
}

std::unique_ptr<PowerSource> NewSysfsPowerSource(std::string dir) { return std::make_unique<SysfsPower>(std::move(dir)); }
std::unique_ptr<PowerSource> NewPmsetPowerSource() { return std::make_unique<PmsetPower>(); }
std::unique_ptr<IdleSource> NewIoregIdleSource() { return std::make_unique<IoregIdle>(); }

Monitor::Monitor(Settings settings, Sources sources, MonitorOptions options,
                 std::function<void(const std::string&)> log)
    : opts_(options),
      log_(log ? std::move(log) : [](const std::string& line) { core::StdLogger().Print(line); }),
      sources_(std::move(sources)) {
  // Goes through Set so that schedule_ is parsed from the text before the first Evaluate.
  Set(settings);
}

Settings Monitor::Current() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Monitor::Set(const Settings& s) {
  // Parsed before the lock is taken, to hold it briefly. A text that does not parse leaves an
  // empty Schedule, which means no time limit, while settings_ still keeps the text.
  auto parsed = ParseSchedule(s.Schedule);
  std::lock_guard lock(mu_);
  settings_ = s;
  schedule_ = parsed.ok() ? *parsed : Schedule{};
}

// mu_ covers only the settings and the schedule and is released before evalMu_ is taken, so Set
// and Current do not wait while a source runs a program. evalMu_ guards the cached readings, the
// heat state and the history, part of which ThermalNow shares.
Decision Monitor::Evaluate() {
  Settings s;
  Schedule schedule;
  {
    std::lock_guard lock(mu_);
    s = settings_;
    schedule = schedule_;
  }
  std::lock_guard eval(evalMu_);
  // Taken after evalMu_ is gained, so a caller that waited for another one's reading measures that
  // reading's age from the present.
  const auto now = core::Clock::now();
  // A reading is retaken after its interval; a failing source is logged when it starts and stops
  // failing, not at every poll.
  auto refresh = [&](auto* source, Cached& cached, core::Duration every, auto& value, const char* what,
                     const char* counted_as) {
    if (source == nullptr) return;
    // Lengthens the wait while a source fails: with an interval of 10 s and a FailedInterval of 60
    // s, the next try comes after 60 s. A longer normal interval stays as it is.
    if (cached.failing && every < opts_.FailedInterval) every = opts_.FailedInterval;
    if (cached.at && now - *cached.at < every) return;
    // Set whether or not the read succeeds, otherwise a failing source would be tried again at
    // every poll.
    cached.at = now;
    auto r = source->read();
    if (r.ok()) {
      value = *r;
      if (cached.failing) log_(core::Sprintf(kLogSourceBack, what));
      cached.failing = false;
    } else {
      // Drops the old value, because Decide takes an empty battery reading as mains and an empty
      // idle reading as idle. A stale value could keep a pause going.
      value.reset();
      if (!cached.failing) log_(core::Sprintf(kLogSourceFailed, what, r.error(), counted_as));
      cached.failing = true;
    }
  };
  // These adapters give the two sources one common read(), so refresh serves both. They borrow the
  // pointers that sources_ owns.
  struct IdleReader {
    IdleSource* s;
    core::Result<int64_t> read() { return s->IdleSeconds(); }
  };
  struct PowerReader {
    PowerSource* s;
    core::Result<bool> read() { return s->OnBattery(); }
  };
  if (s.PauseOnBattery && sources_.Power) {
    PowerReader p{sources_.Power.get()};
    refresh(&p, powerAt_, opts_.PowerInterval, battery_, "power source", "mains");
  }
  if (s.OnlyWhenIdle && sources_.Idle) {
    IdleReader i{sources_.Idle.get()};
    refresh(&i, idleAt_, opts_.IdleInterval, idle_, "idle time", "idle");
  }
  Readings r;
  // Calendar time, which the schedule needs; now above only measures intervals.
  r.Now = std::time(nullptr);
  // Passed on only while the setting is on, since battery_ may still hold a reading from before it
  // was turned off.
  if (s.PauseOnBattery) r.OnBattery = battery_;
  if (s.OnlyWhenIdle) r.IdleSeconds = idle_;
  if (s.MaxTemperatureC > 0 && sources_.Thermal) {
    refreshThermal(now);
    // Runs at every evaluation, even when the cached reading was kept, because the minimum pause
    // runs out with time and not with new readings.
    heat_ = StepHeat(heat_, s.MaxTemperatureC, thermal_, now, opts_.HeatMinPause);
    r.Hot = heat_.Paused;
    r.Temps = thermal_;
  } else {
    // Forgets a running heat pause, so a limit that is set later starts out unpaused.
    heat_ = HeatState{};
  }
  return Decide(s, schedule, r);
}

// The caller must hold evalMu_: this changes the cached reading, its error and the history without
// locking.
void Monitor::refreshThermal(core::Clock::time_point now) {
  if (!sources_.Thermal) return;
  // Failures stretch the wait to the longer of the two intervals, as refresh does for the other
  // sources.
  core::Duration every = thermalAt_.failing ? std::max(opts_.ThermalInterval, opts_.FailedInterval) : opts_.ThermalInterval;
  if (thermalAt_.at && now - *thermalAt_.at < every) return;
  thermalAt_.at = now;
  auto r = sources_.Thermal->Read();
  if (r.ok()) {
    thermal_ = std::move(*r);
    thermalErr_.clear();
    if (thermalAt_.failing) log_(core::Sprintf(kLogSourceBack, kWhatThermal));
    thermalAt_.failing = false;
    ThermalSample sample{std::time(nullptr), thermal_->CPUC, thermal_->GPUC, thermal_->GPUPowerW};
    history_.push_back(sample);
  } else {
    thermal_.reset();
    thermalErr_ = r.error().message();
    if (!thermalAt_.failing) log_(core::Sprintf(kLogSourceFailed, kWhatThermal, r.error(), kCountedCool));
    thermalAt_.failing = true;
  }
  // Reached after failed reads too, so old samples age out while the source is down. An early
  // return above trims nothing.
  const std::time_t oldest =
      std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(opts_.ThermalHistory).count();
  while (!history_.empty() && history_.front().At < oldest) history_.pop_front();
}

// Shares its cache and interval with Evaluate, so calling it often does not run the programs more
// often. It works with the heat limit off and leaves heat_ alone.
ThermalReport Monitor::ThermalNow() {
  std::lock_guard eval(evalMu_);
  refreshThermal(core::Clock::now());
  ThermalReport out;
  out.Now = thermal_;
  out.Error = thermalErr_;
  out.History.assign(history_.begin(), history_.end());
  return out;
}

}  // namespace zelvorant::policy
