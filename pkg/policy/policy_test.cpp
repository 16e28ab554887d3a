/*
 * Checks the rules that decide when mining pauses, and the parsing, storage and sensor reading
 * that feed them. Settings arrive as command line text, JSON or a file, and their schedule text is
 * parsed into windows; Decide weighs both against an idle time, a power state and a clock time,
 * and Monitor supplies the readings itself from its sources and caches them. The time zone and
 * PATH are process-wide state: a test puts its zone or its fake programs in place before it
 * computes a local time or asks a source.
 */
#include "pkg/policy/policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "tests/support/support.hpp"

namespace zelvorant::policy {
namespace {

using testsupport::ZoneGuard;

// Seconds since the epoch of a local wall-clock time in the zone in force.
std::time_t local(int year, int mon, int day, int hour, int min) {
  // Zeroing the struct gives the fields not set below, such as the seconds, a defined value.
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so December 2026 is stored as year 126,
  // month 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // -1 lets mktime work out from the zone whether daylight saving applies. A left-over 0 would
  // claim standard time and shift summer times by an hour.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Seconds since the epoch of a UTC time.
std::time_t utc(int year, int mon, int day, int hour, int min) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // timegm ignores the zone in force, so expected values built here stay independent of the zone
  // conversion under test.
  return timegm(&tm);
}

using testsupport::TempDir;

// Writes text to name inside dir (folders made as needed) with the given mode.
void writeIn(const TempDir& dir, std::string_view name, std::string_view text, unsigned mode = 0644) {
  // The name may hold folders, such as "ps/AC/type", and an ofstream does not create them. Folders
  // that already exist are no error.
  std::filesystem::create_directories(std::filesystem::path(dir.Join(name)).parent_path());
  // The stream is a temporary that is flushed and closed at the end of this statement, so the text
  // is complete before the mode changes. An existing file of that name is replaced.
  std::ofstream(dir.Join(name)) << text;
  ::chmod(dir.Join(name).c_str(), mode);
}

// Fixes the order of the reasons: battery comes first, then the schedule, then use of the machine.
// "active, battery, outside" meets all three and reports the battery; "active, mains, outside"
// reports the schedule.
TEST(Decide, Table) {
  // Must come before the calls to local below, which convert in the zone this sets.
  ZoneGuard zone("Europe/Berlin");
  // 2026-12-16 is a Wednesday.
  const std::time_t wed_23 = local(2026, 12, 16, 23, 0);
  const std::time_t wed_12 = local(2026, 12, 16, 12, 0);
  const std::string night = "mon-fri 22:00-07:00";
  struct Case {
    const char* name;
    Settings settings;
    // An empty idle or battery value stands for a reading that could not be had; the table expects
    // neither to cause a pause.
    std::optional<int64_t> idle;
    std::optional<bool> battery;
    std::time_t now;
    bool pause;
    std::string reason;
  };
  // Five minutes is a limit of 300 seconds and the limit itself counts as idle: a reading of 300
  // runs, 10 pauses.
  Settings idle_only{.OnlyWhenIdle = true, .IdleMinutes = 5, .PauseOnBattery = true, .Schedule = night};
  // The defaults run at Wednesday noon with an idle time of 0, so they limit neither hours nor
  // use, but they do pause on battery.
  Settings defaults;
  Settings battery_ok{.OnlyWhenIdle = true, .IdleMinutes = 5, .PauseOnBattery = false, .Schedule = night};
  const Case cases[] = {
      {"idle, mains, inside", idle_only, 600, false, wed_23, false, ""},
      {"active, mains, inside", idle_only, 10, false, wed_23, true, kReasonInUse},
      {"idle, battery, inside", idle_only, 600, true, wed_23, true, kReasonBattery},
      {"active, battery, inside", idle_only, 10, true, wed_23, true, kReasonBattery},
      {"idle, mains, outside", idle_only, 600, false, wed_12, true, "Paused until 22:00"},
      {"active, mains, outside", idle_only, 10, false, wed_12, true, "Paused until 22:00"},
      {"idle, battery, outside", idle_only, 600, true, wed_12, true, kReasonBattery},
      {"active, battery, outside", idle_only, 10, true, wed_12, true, kReasonBattery},
      {"idle exactly the minutes", idle_only, 300, false, wed_23, false, ""},
      {"unknown idle counts as idle", idle_only, std::nullopt, false, wed_23, false, ""},
      {"unknown power counts as mains", idle_only, 600, std::nullopt, wed_23, false, ""},
      {"battery allowed", battery_ok, 600, true, wed_23, false, ""},
      {"defaults on mains", defaults, 0, false, wed_12, false, ""},
      {"defaults on battery", defaults, 0, true, wed_12, true, kReasonBattery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sched = ParseSchedule(c.settings.Schedule);
    // ASSERT leaves the test on failure, so the dereference below is not reached without a
    // schedule.
    ASSERT_TRUE(sched.ok());
    // The time is passed in with the readings, so the outcome does not depend on when the test
    // runs.
    Decision d = Decide(c.settings, *sched, Readings{c.idle, c.battery, c.now});
    EXPECT_EQ(d.Pause, c.pause);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

// A window that passes midnight belongs to the day it starts on. Tuesday 06:59 is inside through
// Monday's 22:00 start, while Monday 03:00 is outside, because Sunday's window stops at 24:00 and
// does not run on. The start minute is inside and the end minute is not: 22:00 counts, 07:00 does
// not.
TEST(Schedule, WindowsAcrossMidnight) {
  ZoneGuard zone("Europe/Berlin");
  auto sched = ParseSchedule("mon-fri 22:00-07:00, sat-sun 00:00-24:00");
  ASSERT_TRUE(sched.ok());
  struct Case {
    const char* name;
    std::time_t at;
    bool inside;
  };
  // 2026-12-14 is a Monday.
  const Case cases[] = {
      {"monday 03:00 (sunday's window ended at midnight)", local(2026, 12, 14, 3, 0), false},
      {"monday noon", local(2026, 12, 14, 12, 0), false},
      {"monday 21:59", local(2026, 12, 14, 21, 59), false},
      {"monday 22:00", local(2026, 12, 14, 22, 0), true},
      {"tuesday 06:59 (monday's night)", local(2026, 12, 15, 6, 59), true},
      {"tuesday 07:00", local(2026, 12, 15, 7, 0), false},
      {"saturday 06:00 (friday's night)", local(2026, 12, 19, 6, 0), true},
      {"saturday 15:00", local(2026, 12, 19, 15, 0), true},
      {"sunday 23:59", local(2026, 12, 20, 23, 59), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::tm tm{};
    // Contains takes broken-down local time, so the instant is converted in the same zone that
    // local used to build it. This also fills in the weekday.
    localtime_r(&c.at, &tm);
    EXPECT_EQ(sched->Contains(tm), c.inside);
  }
  // A wrapping day range: fri-mon covers fri, sat, sun, mon.
  auto wrap = ParseSchedule("fri-mon 09:00-10:00");
  ASSERT_TRUE(wrap.ok());
  // One bit per day with Sunday as bit 0, as in tm_wday: Sunday and Monday set bits 0 and 1,
  // Friday and Saturday bits 5 and 6.
  EXPECT_EQ(wrap->windows[0].days, 0b1100011u);
}

// Resume times have to be found on the local calendar, not by adding a fixed number of hours. From
// Saturday 23:00 to Sunday 09:00 in Berlin is only 9 hours when clocks go forward, so the answer
// is 07:00 UTC instead of 08:00. The reason names the weekday when the start falls on another day
// and leaves it out on the same day.
TEST(Schedule, ResumeTimeFollowsTheLocalZoneAcrossDaylightSaving) {
  struct Case {
    const char* name;
    const char* tz;
    const char* schedule;
    std::time_t now;
    std::time_t resume;
    const char* reason;
  };
  // Filled step by step, because local gives the right instant only while the guard for that
  // case's own zone is in force.
  std::vector<Case> cases;
  {
    ZoneGuard zone("Europe/Berlin");
    // Clocks go forward on 2026-03-29 at 02:00: the night before is an hour shorter.
    cases.push_back({"spring forward", "Europe/Berlin", "sun 09:00-10:00", local(2026, 3, 28, 23, 0),
                     utc(2026, 3, 29, 7, 0), "Paused until Sun 09:00"});
    // Clocks go back on 2026-10-25 at 03:00.
    cases.push_back({"fall back", "Europe/Berlin", "mon-fri 22:00-07:00", local(2026, 10, 25, 12, 0),
                     utc(2026, 10, 26, 21, 0), "Paused until Mon 22:00"});
    cases.push_back({"same day", "Europe/Berlin", "mon-fri 22:00-07:00", local(2026, 10, 26, 12, 0),
                     utc(2026, 10, 26, 21, 0), "Paused until 22:00"});
  }
  {
    // The start of 02:30 moves to 03:30 daylight time, which is four hours behind UTC and so 07:30
    // UTC. The reason shows the shifted time, not the one written in the schedule.
    ZoneGuard zone("America/New_York");
    // 2026-03-08 02:00 does not exist in New York; a window there begins at 03:00 local time.
    cases.push_back({"window start in the gap", "America/New_York", "sun 02:30-05:00", local(2026, 3, 8, 1, 0),
                     utc(2026, 3, 8, 7, 30), "Paused until 03:30"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone is set again here, since Decide converts and prints local times long after the
    // table was built.
    ZoneGuard zone(c.tz);
    auto sched = ParseSchedule(c.schedule);
    ASSERT_TRUE(sched.ok());
    // Both sensor readings are left empty and the battery rule is off, so the schedule alone can
    // cause the pause.
    Decision d = Decide(Settings{.PauseOnBattery = false, .Schedule = c.schedule}, *sched, Readings{{}, {}, c.now});
    EXPECT_TRUE(d.Pause);
    EXPECT_EQ(d.ResumeAt, c.resume);
    EXPECT_EQ(d.Reason, c.reason);
  }
}

// The message quotes just the window at fault, even when a valid one stands before it. 24:00 is
// accepted as an end but not as a start, and hours need two digits. A trailing comma leaves an
// empty window, which is an error although an entirely empty schedule is not.
TEST(Schedule, BadWindowsFailWithTheWindowNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"mon-fri 22:00-07:60",
       R"(schedule window "mon-fri 22:00-07:60" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon-fri 22:00-07:00, funday 10:00-11:00",
       R"(schedule window "funday 10:00-11:00" is not valid: unknown day (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon 10:00-10:00",
       R"(schedule window "mon 10:00-10:00" is not valid: start and end are the same (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon-fri", R"(schedule window "mon-fri" is not valid: expected days and a time range (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon 24:00-05:00",
       R"(schedule window "mon 24:00-05:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon 1:00-05:00",
       R"(schedule window "mon 1:00-05:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and times like "mon-fri 22:00-07:00"))"},
      {"mon 10:00-11:00,", R"(schedule window "" is not valid: empty window (expected days and times like "mon-fri 22:00-07:00"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseSchedule(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Days may be left out, letter case does not matter, and spaces around the comma are allowed.
  // Both an empty text and "none" parse as schedules.
  for (const char* good : {"", "none", "22:00-06:00", "Sat-Sun 00:00-24:00", "mon 08:00-09:00 , tue 08:00-09:00"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(ParseSchedule(good).ok());
  }
}

// Numbers must be whole and in range, ends included: 120 idle minutes pass, 0 and 121 fail. "5m"
// and "80.5" are refused, not cut down to 5 and 80.
TEST(Settings, CommandLineValuesAreCheckedBeforeAnythingChanges) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"only_when_idle", "on", ""},
      {"idle_minutes", "120", ""},
      {"pause_on_battery", "false", ""},
      {"schedule", "sat-sun 00:00-24:00", ""},
      {"max_temperature_c", "80", ""},
      {"max_temperature_c", "49", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {"max_temperature_c", "101", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {"max_temperature_c", "80.5", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {"max_temperature_c", "", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {"idle_minutes", "0", "idle_minutes must be a whole number from 1 to 120"},
      {"idle_minutes", "121", "idle_minutes must be a whole number from 1 to 120"},
      {"idle_minutes", "5m", "idle_minutes must be a whole number from 1 to 120"},
      {"only_when_idle", "maybe", "only_when_idle must be true or false"},
      {"colour", "red",
       R"(unknown setting "colour" (known: only_when_idle, idle_minutes, pause_on_battery, schedule, max_temperature_c))"},
      {"schedule", "mon 25:00-26:00",
       R"(schedule window "mon 25:00-26:00" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and times like "mon-fri 22:00-07:00"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Settings s;
    auto r = ApplySetting(s, c.key, c.value);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      // Proves the value was stored, so each accepted row needs a value that differs from the
      // default.
      EXPECT_NE(s, Settings{});
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // A refused value must leave the settings exactly as they were.
      EXPECT_EQ(s, Settings{});
    }
  }
}

TEST(Settings, FileRoundTripsWithOwnerOnlyPermission) {
  TempDir dir;
  SettingsFile file(dir.Join("sub/mining_settings.json"));
  std::string note;
  // A file that does not exist yet is the normal first start: defaults come back and the note
  // stays empty.
  EXPECT_EQ(file.Load(&note), Settings{});
  EXPECT_EQ(note, "");
  Settings s{.OnlyWhenIdle = true,
             .IdleMinutes = 30,
             .PauseOnBattery = false,
             .Schedule = "mon-fri 22:00-07:00",
             .MaxTemperatureC = 85};
  // The folder "sub" has not been made by the test, so Save has to create it.
  ASSERT_TRUE(file.Save(s).ok());
  EXPECT_EQ(file.Load(&note), s);
  EXPECT_EQ(note, "");
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("sub/mining_settings.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Invalid settings are never written.
  EXPECT_FALSE(file.Save(Settings{.IdleMinutes = 0, .Schedule = ""}).ok());
  // The refused Save must also keep the earlier content, so the last valid settings are still
  // read.
  EXPECT_EQ(file.Load(), s);
}

// Bad content is neither repaired nor used in part: 500 idle minutes are not lowered to 120, and
// the newer file's only_when_idle is not taken over. A missing version is read as 0 and refused as
// well.
TEST(Settings, DamagedOrForeignFileGivesDefaultsAndOneLine) {
  struct Case {
    const char* name;
    const char* text;
    const char* note_part;
  };
  const Case cases[] = {
      {"torn", R"({"version":1,"only_when_idle":tr)", "are damaged"},
      {"not an object", "[1,2]", "are damaged"},
      {"newer version", R"({"version":2,"only_when_idle":true})", "were written by a newer version (2; this one writes 1)"},
      {"no version", R"({"only_when_idle":true})", "have version 0, this client reads version 1"},
      {"bad value", R"({"version":1,"idle_minutes":500})", "idle_minutes must be a whole number from 1 to 120"},
      {"bad schedule", R"({"version":1,"schedule":"mon 9-5"})", "is not valid"},
      {"heat limit out of range", R"({"version":1,"max_temperature_c":30})", "from 50 to 100, or off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeIn(dir, "s.json", c.text);
    std::string note;
    EXPECT_EQ(SettingsFile(dir.Join("s.json")).Load(&note), Settings{});
    EXPECT_NE(note.find(c.note_part), std::string::npos) << note;
    // The note must stay a single line.
    EXPECT_EQ(note.find('\n'), std::string::npos);
    EXPECT_TRUE(core::HasSuffix(note, "; using the defaults")) << note;
  }
}

// Fixtures of the files as released: today's is read as it is; a newer one is neither read nor
// overwritten, and saving says why.
TEST(Settings, FilesOfEachVersionAsReleased) {
  const std::string data = std::string(ZV_SOURCE_DIR) + "/pkg/policy/testdata/";
  TempDir dir;
  const std::string path = dir.Join("mining_settings.json");

  // Works on a copy in the temporary folder, so the saving below cannot touch the fixtures.
  ASSERT_TRUE(core::WriteFile(path, *core::ReadFile(data + "mining_settings.v1.json"), 0600).ok());
  std::string note;
  Settings v1 = SettingsFile(path).Load(&note);
  EXPECT_EQ(note, "");
  EXPECT_TRUE(v1.OnlyWhenIdle);
  EXPECT_EQ(v1.IdleMinutes, 12);
  EXPECT_EQ(v1.Schedule, "mon-fri 22:00-07:00");

  // Kept in memory to compare with the file after the refused save.
  const std::string newer = *core::ReadFile(data + "mining_settings.v2.json");
  ASSERT_TRUE(core::WriteFile(path, newer, 0600).ok());
  EXPECT_EQ(SettingsFile(path).Load(&note), Settings{});
  EXPECT_NE(note.find("written by a newer version (2; this one writes 1)"), std::string::npos) << note;
  // v1 was loaded without complaint, so the refusal can come only from the newer file already on
  // disk.
  auto saved = SettingsFile(path).Save(v1);
  ASSERT_FALSE(saved.ok());
  // The error kind lets a caller tell this conflict from other failures without reading the
  // message.
  EXPECT_TRUE(core::Is(saved.error(), core::ErrorKind::kConflict));
  EXPECT_EQ(saved.error().message(), "mining settings " + path +
                                         " were written by a newer version (2; this one writes 1); not overwritten: "
                                         "change them with the newer version");
  EXPECT_EQ(*core::ReadFile(path), newer) << "left untouched";
}

// Types are strict here: the text "7" is no number and 1 is no boolean, though the command line
// takes its values as text. Unlike the settings file, this JSON carries no version.
TEST(Settings, JSONFromTheWindowIsValidatedWhole) {
  auto ok = SettingsFromJSON(core::Json::parse(R"({"only_when_idle":true,"idle_minutes":7})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->ToJSON(),
            R"({"only_when_idle":true,"idle_minutes":7,"pause_on_battery":true,"schedule":"","max_temperature_c":null})");
  // The second argument is the base to which the JSON is applied. Without it, as above, keys that
  // are not given take their defaults.
  auto limit = SettingsFromJSON(core::Json::parse(R"({"max_temperature_c":80})"), *ok);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(limit->MaxTemperatureC, 80);
  EXPECT_EQ(core::Json::parse(limit->ToJSON())["max_temperature_c"], 80);
  auto off = SettingsFromJSON(core::Json::parse(R"({"max_temperature_c":null})"), *limit);
  ASSERT_TRUE(off.ok());
  // Null switches the heat limit off, which is held as 0 and written back as null.
  EXPECT_EQ(off->MaxTemperatureC, 0);
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"idle_minutes":"7"})", "idle_minutes must be a whole number from 1 to 120"},
      {R"({"only_when_idle":1})", "only_when_idle must be true or false"},
      {R"({"schedule":5})", "schedule must be a text"},
      {R"({"max_temperature_c":101})", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {R"({"max_temperature_c":"80"})", "max_temperature_c must be a whole number from 50 to 100, or off"},
      {R"({"sleepy":true})",
       R"(unknown setting "sleepy" (known: only_when_idle, idle_minutes, pause_on_battery, schedule, max_temperature_c))"},
      {R"("x")", "mining settings must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = SettingsFromJSON(core::Json::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// A supply that is online outweighs a discharging battery, as the USB-C case shows. Without any
// mains entry, the battery's own status decides, and no supplies at all means mains.
TEST(PowerSource, SysfsTree) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;  // nullptr: no such file
    const char* status;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool battery;
  };
  const Case cases[] = {
      {"laptop on mains", {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Charging"}}, false},
      {"laptop unplugged", {{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}}, true},
      {"charged, plugged in", {{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "Full"}}, false},
      {"USB-C power", {{"ucsi-source-psy-1", "USB", "1", nullptr}, {"BAT0", "Battery", nullptr, "Discharging"}}, false},
      {"no mains file, battery discharging", {{"BAT1", "Battery", nullptr, "Discharging"}}, true},
      {"desktop without supplies", {}, false},
      {"mouse battery only", {{"hidpp_battery_0", "Battery", nullptr, "Discharging"}, {"AC", "Mains", "1", nullptr}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Made even when the case has no supplies, because an empty folder means mains while a missing
    // one is an error, as checked at the end.
    std::filesystem::create_directories(dir.Join("ps"));
    for (const auto& s : c.supplies) {
      std::string base = std::string("ps/") + s.name + "/";
      // The newline mirrors how sysfs ends its values, so the reader has to cope with it.
      writeIn(dir, base + "type", std::string(s.type) + "\n");
      if (s.online) writeIn(dir, base + "online", std::string(s.online) + "\n");
      if (s.status) writeIn(dir, base + "status", std::string(s.status) + "\n");
    }
    auto r = NewSysfsPowerSource(dir.Join("ps"))->OnBattery();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.battery);
  }
  auto missing = NewSysfsPowerSource("/nonexistent/power_supply")->OnBattery();
  EXPECT_FALSE(missing.ok());
}

// Fake macOS programs on PATH, answering as the real ones do.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null when PATH is unset, and a std::string must not be built from null.
    if (const char* p = ::getenv("PATH")) oldPath_ = p;
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  // Runs after a failed ASSERT too, so the fake programs do not leak into later tests.
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void program(const char* name, const std::string& output, int code = 0) {
    // The quoted EOF keeps the shell from expanding anything in the output. The script needs the
    // execute bit to run, and cat is still found through the old PATH that follows the fake
    // folder. A second call with the same name replaces the program.
    writeIn(dir_, name, "#!/bin/sh\ncat <<'EOF'\n" + output + "\nEOF\nexit " + std::to_string(code) + "\n", 0755);
  }
  TempDir dir_;
  std::string oldPath_;
};

// An answer that names no known power source is an error even with exit code 0, so garbage is not
// mistaken for mains.
TEST_F(FakePrograms, PmsetPowerSource) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::optional<bool> battery;  // nullopt: an error
  };
  const Case cases[] = {
      {"on battery",
       "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t85%; discharging; 5:03 remaining present: true",
       0, true},
      {"on AC",
       "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t100%; charged; 0:00 remaining present: true", 0,
       false},
      {"desktop", "Now drawing from 'AC Power'", 0, false},
      {"garbage", "pmset: something went wrong", 0, std::nullopt},
      {"fails", "", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    program("pmset", c.out, c.code);
    auto r = NewPmsetPowerSource()->OnBattery();
    ASSERT_EQ(r.ok(), c.battery.has_value()) << r.error().message();
    if (c.battery) {
      EXPECT_EQ(*r, *c.battery);
    }
  }
}

TEST_F(FakePrograms, IoregIdleSource) {
  program("ioreg",
          "+-o IOHIDSystem  <class IOHIDSystem, id 0x100000479, registered, matched, active, busy 0 (0 ms), retain 32>\n"
          "    {\n"
          "      \"HIDIdleTime\" = 754312998877\n"
          "    }");
  auto r = NewIoregIdleSource()->IdleSeconds();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The value is in nanoseconds: 754312998877 is 754.3 seconds, cut to whole seconds.
  EXPECT_EQ(*r, 754);
  program("ioreg", "+-o IOHIDSystem {}");
  EXPECT_FALSE(NewIoregIdleSource()->IdleSeconds().ok());
}

// logind's answer: the moment the session went idle, 0 while in use; a time past the int64 range
// counts as none rather than as a moment before 1970.
TEST(LoginctlAnswer, IdleSinceOrInUse) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<int64_t> since;  // nullopt: an error
  };
  // IdleHint decides: "no" gives 0 even when a time follows. An idle moment is passed on in
  // logind's microseconds, unconverted.
  const Case cases[] = {
      {"idle", "IdleHint=yes\nIdleSinceHint=1700000000000000\n", int64_t{1'700'000'000'000'000}},
      {"in use", "IdleHint=no\nIdleSinceHint=1700000000000000\n", 0},
      {"idle without a time", "IdleHint=yes\n", 0},
      {"time past int64", "IdleHint=yes\nIdleSinceHint=18446744073709551615\n", 0},
      {"no hint", "IdleSinceHint=5\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseLoginctlIdle(c.out);
    ASSERT_EQ(r.ok(), c.since.has_value()) << (r.ok() ? "" : r.error().message());
    if (c.since) {
      EXPECT_EQ(*r, *c.since);
    } else {
      EXPECT_EQ(r.error().message(), "loginctl: no IdleHint in the answer");
    }
  }
}

// Fakes that count their readings.
struct CountingIdle : IdleSource {
  int64_t seconds = 0;
  bool fail = false;
  // The counter lives in the test, because the monitor takes ownership of the source.
  int* reads;
  explicit CountingIdle(int* r) : reads(r) {}
  core::Result<int64_t> IdleSeconds() override {
    ++*reads;
    if (fail) return core::Error::New("no idle here");
    return seconds;
  }
};
struct CountingPower : PowerSource {
  bool battery = false;
  int* reads;
  explicit CountingPower(int* r) : reads(r) {}
  core::Result<bool> OnBattery() override {
    ++*reads;
    return battery;
  }
};

TEST(Monitor, ReadsOnlyWhatTheSettingsNeedAndCachesReadings) {
  int idle_reads = 0, power_reads = 0;
  auto idle = std::make_unique<CountingIdle>(&idle_reads);
  auto power = std::make_unique<CountingPower>(&power_reads);
  // Plain pointers are taken before the move below, so the test can still steer the fakes; they
  // stay valid as long as the monitor holds them.
  CountingIdle* idle_p = idle.get();
  CountingPower* power_p = power.get();
  idle_p->fail = true;
  std::vector<std::string> logged;
  MonitorOptions opts;
  // An hour is far longer than the test runs, so a repeated Evaluate has to answer from the cached
  // reading.
  opts.PowerInterval = std::chrono::hours(1);
  opts.IdleInterval = std::chrono::hours(1);
  Monitor m(Settings{}, Sources{std::move(idle), std::move(power)}, opts,
            [&](const std::string& line) { logged.push_back(line); });
  power_p->battery = true;
  EXPECT_EQ(m.Evaluate().Reason, kReasonBattery);
  EXPECT_EQ(m.Evaluate().Reason, kReasonBattery);
  // Two evaluations but one reading. The battery was switched on after the monitor was built and
  // is still seen, so the reading is taken on evaluation, not on construction.
  EXPECT_EQ(power_reads, 1);
  EXPECT_EQ(idle_reads, 0);  // "only when idle" is off: the idle source is not asked

  m.Set(Settings{.OnlyWhenIdle = true, .PauseOnBattery = false, .Schedule = ""});
  EXPECT_FALSE(m.Evaluate().Pause);  // an idle time that cannot be read counts as idle
  EXPECT_FALSE(m.Evaluate().Pause);
  // The failed reading is cached as well, so a broken source is not asked again on each
  // evaluation.
  EXPECT_EQ(idle_reads, 1);
  EXPECT_EQ(power_reads, 1);
  // Two evaluations with the idle time missing still log a single line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "[ZELVORANT] mining policy: idle time unavailable (no idle here); counted as idle");
}

}  // namespace
}  // namespace zelvorant::policy
