/*
 * Reads, checks, edits and writes the mining settings, kept as a small versioned JSON file. Values
 * come in through SettingsFromJSON as a JSON object, or through ApplySetting as one key and its
 * text, and both refuse bad numbers with the same range errors. Load turns a problem into default
 * settings and a note, while Save returns an error. Save checks the new settings and the version
 * already on disk before it replaces the file, so a file from a newer version is kept.
 */
#include "pkg/policy/policy.hpp"

#include <charconv>
#include <filesystem>

namespace zelvorant::policy {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "mining_settings.json";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// The file's layout; a file of another version is not guessed at.
constexpr int64_t kVersion = 1;
// A settings file is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMaxFileBytes = 64 * 1024;

constexpr char kKeyVersion[] = "version";
constexpr char kKeyOnlyWhenIdle[] = "only_when_idle";
constexpr char kKeyIdleMinutes[] = "idle_minutes";
constexpr char kKeyPauseOnBattery[] = "pause_on_battery";
constexpr char kKeySchedule[] = "schedule";
constexpr char kKeyMaxTemperature[] = "max_temperature_c";

constexpr char kErrIdleRange[] = "idle_minutes must be a whole number from %d to %d";
constexpr char kErrTemperatureRange[] = "max_temperature_c must be a whole number from %d to %d, or off";
constexpr char kErrUnknownKey[] =
    "unknown setting %q (known: only_when_idle, idle_minutes, pause_on_battery, schedule, max_temperature_c)";
constexpr char kErrBool[] = "%s must be true or false";
constexpr char kErrNotObject[] = "mining settings must be a JSON object";
constexpr char kErrWrongType[] = "%s must be %s";
constexpr char kNoteDamaged[] = "mining settings %s are damaged (%v); using the defaults";
constexpr char kNoteVersion[] = "mining settings %s have version %d, this client reads version %d; using the defaults";
constexpr char kNoteNewer[] =
    "mining settings %s were written by a newer version (%d; this one writes %d), left as they are; using the defaults";
constexpr char kErrNewer[] =
    "mining settings %s were written by a newer version (%d; this one writes %d); not overwritten: change them with the newer version";
constexpr char kNoteRead[] = "mining settings %s cannot be read (%v); using the defaults";

// Accepts the words in either case and with blanks around them; the key serves only to name the
// setting in the error.
core::Result<bool> parseBool(std::string_view key, std::string_view v) {
  std::string t = core::ToLowerASCII(core::TrimSpace(v));
  if (t == "true" || t == "on" || t == "yes" || t == "1") return true;
  if (t == "false" || t == "off" || t == "no" || t == "0") return false;
  return core::Errorf(kErrBool, std::string(key));
}

// The version of the file at path; 0 when it is missing, unreadable or has none.
int64_t storedVersion(const std::string& path) {
  auto text = core::ReadFileCapped(path, kMaxFileBytes);
  // Save compares the result with kVersion, so 0 means that nothing stands in the way: a damaged
  // file is replaced like a missing one.
  if (!text.ok()) return 0;
  auto doc = core::ParseJson(*text);
  int64_t version = 0;
  if (!doc.ok() || !doc->is_object() || !core::ReadInt64(*doc, kKeyVersion, version).ok()) return 0;
  return version;
}

core::Error idleRange() { return core::Errorf(kErrIdleRange, kMinIdleMinutes, kMaxIdleMinutes); }
core::Error temperatureRange() { return core::Errorf(kErrTemperatureRange, kMinTemperatureC, kMaxTemperatureC); }
// 0 stands for no limit, so it is valid although it lies outside the range.
bool temperatureValid(int64_t c) { return c == 0 || (c >= kMinTemperatureC && c <= kMaxTemperatureC); }

// null when there is no limit.
void writeLimit(core::JsonWriter& w, int c) {
  // A limit of 0 goes out as null, which SettingsFromJSON turns back into 0, so the value survives
  // a write and a read.
  w.Key(kKeyMaxTemperature);
  if (c == 0) {
    w.Null();
  } else {
    w.Int(c);
  }
}

}  // namespace

// Leaves out the version, which Save adds to the file. The keys are those SettingsFromJSON knows,
// so the output can be passed back through it.
std::string Settings::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member(kKeyOnlyWhenIdle, OnlyWhenIdle)
      .Member(kKeyIdleMinutes, IdleMinutes)
      .Member(kKeyPauseOnBattery, PauseOnBattery)
      .Member(kKeySchedule, Schedule);
  writeLimit(w, MaxTemperatureC);
  w.EndObject();
  return w.Take();
}

// Returns the first problem found. The schedule is parsed here only as a check: the settings keep
// it as text, and Monitor::Set parses it again.
core::Result<void> Validate(const Settings& s) {
  if (s.IdleMinutes < kMinIdleMinutes || s.IdleMinutes > kMaxIdleMinutes) return idleRange();
  if (!temperatureValid(s.MaxTemperatureC)) return temperatureRange();
  if (auto sched = ParseSchedule(s.Schedule); !sched.ok()) return sched.error();
  return core::Ok();
}

// Starts from a copy of base and changes just the keys present, so an object holding only
// idle_minutes keeps the rest as in base. One unknown key or bad value refuses the whole object.
core::Result<Settings> SettingsFromJSON(const core::Json& obj, const Settings& base) {
  if (!obj.is_object()) return core::Error::New(kErrNotObject);
  Settings s = base;
  for (const auto& [key, v] : obj.items()) {
    if (key == kKeyOnlyWhenIdle || key == kKeyPauseOnBattery) {
      if (!v.is_boolean()) return core::Errorf(kErrWrongType, key, "true or false");
      (key == kKeyOnlyWhenIdle ? s.OnlyWhenIdle : s.PauseOnBattery) = v.get<bool>();
    } else if (key == kKeyIdleMinutes) {
      if (!v.is_number_integer()) return idleRange();
      // Read at 64 bits and checked against the range before narrowing, so that 4294967301 cannot
      // wrap round to 5.
      int64_t n = v.get<int64_t>();
      if (n < kMinIdleMinutes || n > kMaxIdleMinutes) return idleRange();
      s.IdleMinutes = static_cast<int>(n);
    } else if (key == kKeySchedule) {
      // A null clears the schedule, which means no time limit, just as a null temperature means no
      // heat limit.
      if (v.is_null()) {
        s.Schedule.clear();
      } else if (v.is_string()) {
        s.Schedule = core::TrimSpaceCopy(v.get<std::string>());
      } else {
        return core::Errorf(kErrWrongType, key, "a text");
      }
    } else if (key == kKeyMaxTemperature) {
      if (v.is_null()) {
        s.MaxTemperatureC = 0;
      } else if (v.is_number_integer() && temperatureValid(v.get<int64_t>())) {
        s.MaxTemperatureC = static_cast<int>(v.get<int64_t>());
      } else {
        return temperatureRange();
      }
    } else if (key != kKeyVersion) {
      // The version key is let through without being applied, because Load passes the whole file
      // here after checking its version.
      return core::Errorf(kErrUnknownKey, key);
    }
  }
  // Covers the schedule text, which the loop only trims, and bad values that came in with base.
  if (auto ok = Validate(s); !ok.ok()) return ok.error();
  return s;
}

core::Result<void> ApplySetting(Settings& s, std::string_view key, std::string_view value) {
  // Edits go to a copy that replaces s at the end, so an error leaves s as it was. Only the
  // changed field is checked; the others are taken as they are.
  Settings next = s;
  if (key == kKeyOnlyWhenIdle || key == kKeyPauseOnBattery) {
    auto b = parseBool(key, value);
    if (!b.ok()) return b.error();
    (key == kKeyOnlyWhenIdle ? next.OnlyWhenIdle : next.PauseOnBattery) = *b;
  } else if (key == kKeyIdleMinutes) {
    std::string_view t = core::TrimSpace(value);
    int n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // from_chars stops at the first character that is not part of the number, so without the test
    // on end "10m" would pass as 10.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n < kMinIdleMinutes || n > kMaxIdleMinutes) {
      return idleRange();
    }
    next.IdleMinutes = n;
  } else if (key == kKeySchedule) {
    next.Schedule = core::TrimSpaceCopy(value);
    if (auto sched = ParseSchedule(next.Schedule); !sched.ok()) return sched.error();
  } else if (key == kKeyMaxTemperature) {
    std::string_view t = core::TrimSpace(value);
    std::string lower = core::ToLowerASCII(t);
    if (lower == "off" || lower == "none" || lower == "0") {
      next.MaxTemperatureC = 0;
    } else {
      int n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // No limit is spelled by exactly the words above. The n == 0 test refuses other zeros such
      // as "00", which temperatureValid alone would accept.
      if (t.empty() || ec != std::errc() || end != t.data() + t.size() || n == 0 || !temperatureValid(n)) {
        return temperatureRange();
      }
      next.MaxTemperatureC = n;
    }
  } else {
    return core::Errorf(kErrUnknownKey, std::string(key));
  }
  s = next;
  return core::Ok();
}

core::Result<std::string> SettingsFile::Path() const {
  // A path that was set wins, and then the user's config folder is not looked up at all.
  if (!path_.empty()) return path_;
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

// Returns usable settings whatever happens, and puts the reason for a fallback in *note. The note
// may be null. It is left untouched when there is nothing to report, so a caller that tests it
// should pass an empty string.
Settings SettingsFile::Load(std::string* note) const {
  auto say = [note](std::string text) {
    if (note) *note = std::move(text);
  };
  auto path = Path();
  if (!path.ok()) {
    say(core::Sprintf(kNoteRead, std::string(kFileName), path.error()));
    return {};
  }
  auto text = core::ReadFileCapped(*path, kMaxFileBytes);
  if (!text.ok()) {
    // A missing file is normal before the first Save, so it gives the defaults without a note.
    if (!core::IsNotExist(text.error())) say(core::Sprintf(kNoteRead, *path, text.error()));
    return {};
  }
  auto doc = core::ParseJson(*text);
  if (!doc.ok()) {
    say(core::Sprintf(kNoteDamaged, *path, doc.error()));
    return {};
  }
  int64_t version = 0;
  if (auto r = core::ReadInt64(*doc, kKeyVersion, version); !r.ok() || !doc->is_object()) {
    say(core::Sprintf(kNoteDamaged, *path, r.ok() ? core::Error::New(kErrNotObject) : r.error()));
    return {};
  }
  // Newer and older versions get different notes because Save treats them differently: it refuses
  // to overwrite a newer file but replaces an older one.
  if (version > kVersion) {
    say(core::Sprintf(kNoteNewer, *path, version, kVersion));
    return {};
  }
  if (version != kVersion) {
    say(core::Sprintf(kNoteVersion, *path, version, kVersion));
    return {};
  }
  auto s = SettingsFromJSON(*doc);
  if (!s.ok()) {
    say(core::Sprintf(kNoteDamaged, *path, s.error()));
    return {};
  }
  return *s;
}

// A cheap mark for noticing a changed file: modification ticks and size, as in "123/210". Compare
// it only for equality, since the length of a tick depends on the standard library. Empty means
// that the file is missing or cannot be examined.
std::string SettingsFile::Stamp() const {
  auto path = Path();
  if (!path.ok()) return {};
  std::error_code ec;
  auto when = std::filesystem::last_write_time(*path, ec);
  if (ec) return {};
  auto size = std::filesystem::file_size(*path, ec);
  if (ec) return {};
  return std::to_string(static_cast<long long>(when.time_since_epoch().count())) + "/" +
         std::to_string(static_cast<unsigned long long>(size));
}

core::Result<void> SettingsFile::Save(const Settings& s) const {
  // Comes first so that refused settings touch neither the folder nor the file.
  if (auto ok = Validate(s); !ok.ok()) return ok.error();
  auto path = Path();
  if (!path.ok()) return path.error();
  // Path only builds a name, so the folder may not exist yet.
  if (auto made = core::MkdirAll(core::DirName(*path), kDirMode); !made.ok()) return made.error();
  if (auto newer = storedVersion(*path); newer > kVersion) {
    // The conflict kind lets a caller tell this refusal from a failed write.
    return core::Error::New(core::Sprintf(kErrNewer, *path, newer, kVersion), core::ErrorKind::kConflict);
  }
  core::JsonWriter w("  ");
  w.BeginObject()
      .Member(kKeyVersion, kVersion)
      .Member(kKeyOnlyWhenIdle, s.OnlyWhenIdle)
      .Member(kKeyIdleMinutes, s.IdleMinutes)
      .Member(kKeyPauseOnBattery, s.PauseOnBattery)
      .Member(kKeySchedule, s.Schedule);
  writeLimit(w, s.MaxTemperatureC);
  w.EndObject();
  std::string text = w.Take();
  text.push_back('\n');
  return core::WriteFileAtomic(*path, text, kFileMode);
}

}  // namespace zelvorant::policy
