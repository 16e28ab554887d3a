/*
 * Exercises the temperature part of the mining policy, from raw sensor text up to the decision to
 * pause. The parser tests feed sysfs trees and sample tool output to the readers, and several pass
 * the parsed sensors through Summarize to check the combined CPU, GPU and power figures. The
 * source tests take whole readings from a temporary tree and from fake programs on PATH. The last
 * tests drive StepHeat with explicit times and Monitor with a source whose next reading is set by
 * hand, so heating and cooling follow a script.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "pkg/policy/policy.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::policy {
namespace {

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;  // relative path -> content

// Adds files to whatever the directory already holds, so a test can grow one tree in stages.
// ASSERT needs a void function and leaves only this helper on failure; the calling test carries on
// with a partial tree.
void writeTree(const testsupport::TempDir& dir, const Files& files) {
  for (const auto& [rel, text] : files) {
    std::string path = dir.Join(rel);
    ASSERT_TRUE(core::MkdirAll(core::DirName(path), 0755).ok());
    ASSERT_TRUE(core::WriteFile(path, text, 0644).ok());
  }
}

// An absent value becomes "-", so one string column can expect either a number or "unknown", and a
// reading of 0 stays distinct from no reading.
std::string opt(const std::optional<double>& v) { return v ? core::Sprintf("%v", *v) : "-"; }

TEST(Hwmon, TreesOfSeveralChips) {
  struct Case {
    const char* name;
    Files files;
    // Counts what ReadHwmon returns before Summarize picks from it, so chips that feed neither
    // figure count too. The first case has three coretemp inputs and one nvme input, hence 4.
    // Power files add no entry of their own: the amd case has two CPU and three GPU temperatures,
    // hence 5.
    size_t sensors;
    std::string cpu, gpu, power;  // "-": unknown
  };
  // Temperatures are in thousandths of a degree and power in millionths of a watt: 65250 reads as
  // 65.25 and 120500000 as 120.5. In the garbage case only temp5 survives, since text, an empty
  // value, -128 °C, 127 °C, a non-numeric index and a chip without a name are all dropped.
  const Case cases[] = {
      {"intel package wins over a hotter core, nvme is shown but not counted",
       {{"hwmon0/name", "coretemp\n"},
        {"hwmon0/temp1_input", "61000\n"},
        {"hwmon0/temp1_label", "Package id 0\n"},
        {"hwmon0/temp2_input", "58000\n"},
        {"hwmon0/temp2_label", "Core 0\n"},
        {"hwmon0/temp3_input", "70000\n"},
        {"hwmon0/temp3_label", "Core 1\n"},
        {"hwmon1/name", "nvme\n"},
        {"hwmon1/temp1_input", "99000\n"},
        {"hwmon1/temp1_label", "Composite\n"}},
       4, "61", "-", "-"},
      {"amd: Tdie over the offset Tctl, the GPU's edge over its hotspot, board power in µW",
       {{"hwmon2/name", "k10temp\n"},
        {"hwmon2/temp1_input", "75000\n"},
        {"hwmon2/temp1_label", "Tctl\n"},
        {"hwmon2/temp2_input", "65250\n"},
        {"hwmon2/temp2_label", "Tdie\n"},
        {"hwmon3/name", "amdgpu\n"},
        {"hwmon3/temp1_input", "55000\n"},
        {"hwmon3/temp1_label", "edge\n"},
        {"hwmon3/temp2_input", "80000\n"},
        {"hwmon3/temp2_label", "junction\n"},
        {"hwmon3/temp3_input", "70000\n"},
        {"hwmon3/temp3_label", "mem\n"},
        {"hwmon3/power1_average", "120500000\n"}},
       5, "65.25", "55", "120.5"},
      {"two GPUs: the hotter counts, their power adds up",
       {{"hwmon4/name", "amdgpu\n"},
        {"hwmon4/temp1_input", "60000\n"},
        {"hwmon4/temp1_label", "edge\n"},
        {"hwmon4/power1_input", "50000000\n"},
        {"hwmon5/name", "amdgpu\n"},
        {"hwmon5/temp1_input", "72000\n"},
        {"hwmon5/temp1_label", "edge\n"},
        {"hwmon5/power1_average", "100000000\n"}},
       2, "-", "72", "150"},
      {"zenpower with Tctl only",
       {{"hwmon0/name", "zenpower\n"}, {"hwmon0/temp1_input", "68000\n"}, {"hwmon0/temp1_label", "Tctl\n"}},
       1, "68", "-", "-"},
      {"garbage, placeholders and missing files are skipped",
       {{"hwmon0/name", "coretemp\n"},
        {"hwmon0/temp1_input", "hot\n"},
        {"hwmon0/temp2_label", "Package id 0\n"},  // a label without an input
        {"hwmon0/temp3_input", "-128000\n"},
        {"hwmon0/temp4_input", "127000\n"},
        {"hwmon0/temp5_input", "50000\n"},
        {"hwmon0/temp6_input", "\n"},
        {"hwmon0/tempX_input", "90000\n"},
        {"hwmon1/temp1_input", "95000\n"},  // no name: not a chip we can place
        {"hwmon2/name", ""}},
       1, "50", "-", "-"},
      {"an old driver keeps its attributes under device/",
       {{"hwmon0/device/name", "coretemp\n"},
        {"hwmon0/device/temp1_input", "57000\n"},
        {"hwmon0/device/temp1_label", "Physical id 0\n"}},
       1, "57", "-", "-"},
      {"an empty tree", {{"README", "nothing\n"}}, 0, "-", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the hwmon0 files of one from mixing with those of the
    // next.
    testsupport::TempDir dir;
    writeTree(dir, c.files);
    auto sensors = ReadHwmon(dir.path());
    ASSERT_TRUE(sensors.ok()) << sensors.error().message();
    EXPECT_EQ(sensors->size(), c.sensors);
    // Only the sensor list is filled in here, so the three figures checked below come from
    // Summarize.
    Thermal t{*sensors};
    Summarize(t);
    EXPECT_EQ(opt(t.CPUC), c.cpu);
    EXPECT_EQ(opt(t.GPUC), c.gpu);
    EXPECT_EQ(opt(t.GPUPowerW), c.power);
  }
  // A missing root is an error, unlike the empty tree above, which succeeds with no sensors.
  EXPECT_FALSE(ReadHwmon("/nonexistent/hwmon").ok());
}

// Two of the four zones remain: zone 2 has no numeric temperature and zone 3 has no type. The
// cooling device is not a zone at all.
TEST(ThermalZones, TypesAndGarbage) {
  testsupport::TempDir dir;
  writeTree(dir, {{"thermal_zone0/type", "acpitz\n"},
                  {"thermal_zone0/temp", "30000\n"},
                  {"thermal_zone1/type", "x86_pkg_temp\n"},
                  {"thermal_zone1/temp", "66000\n"},
                  {"thermal_zone2/type", "cpu-thermal\n"},
                  {"thermal_zone2/temp", "garbage\n"},
                  {"thermal_zone3/temp", "40000\n"},
                  {"cooling_device0/type", "Processor\n"}});
  auto zones = ReadThermalZones(dir.path());
  ASSERT_TRUE(zones.ok());
  // Must be an ASSERT, because the lines below index the first two elements.
  ASSERT_EQ(zones->size(), 2u);
  EXPECT_EQ((*zones)[0].Kind, SensorKind::kOther);
  EXPECT_EQ((*zones)[1].Chip, "x86_pkg_temp");
  Thermal t{*zones};
  Summarize(t);
  // The acpitz zone is of kind kOther and does not count towards the CPU, so the figure comes from
  // x86_pkg_temp alone.
  EXPECT_EQ(opt(t.CPUC), "66");
}

// Each input line holds index, name, temperature and power. With two GPUs the hotter temperature
// is reported and the power is summed: 312.50 + 170.25 = 482.75. A GPU whose temperature is
// missing is dropped along with its power, so the third case gives 30 W and not 50.
TEST(NvidiaSmi, Answers) {
  struct Case {
    const char* name;
    const char* out;
    size_t gpus;  // 0: an error
    std::string gpu, power;
  };
  const Case cases[] = {
      {"two GPUs", "0, NVIDIA GeForce RTX 4090, 87, 312.50\n1, NVIDIA GeForce RTX 3060, 64, 170.25\n", 2, "87",
       "482.75"},
      {"power not reported", "0, Tesla K80, 71, [N/A]\n", 1, "71", "-"},
      {"a GPU without a temperature is left out", "0, A, [Not Supported], 20\n1, B, 50, 30\n", 1, "50", "30"},
      {"driver not loaded",
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest "
       "NVIDIA driver is installed and running.\n",
       0, "", ""},
      {"garbage", "0, x, warm, 1\n", 0, "", ""},
      {"empty", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseNvidiaSmi(c.out);
    // An answer without one usable temperature must be an error and not an empty list, and the
    // same message covers a driver failure, garbage and empty output. The case ends here because
    // there is no value to dereference.
    if (c.gpus == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "nvidia-smi: no GPU temperature in the answer");
      continue;
    }
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), c.gpus);
    Thermal t{*r};
    Summarize(t);
    EXPECT_EQ(opt(t.GPUC), c.gpu);
    EXPECT_EQ(opt(t.GPUPowerW), c.power);
    EXPECT_EQ(opt(t.CPUC), "-");
  }
}

TEST(Pmset, ThermalWarningLevels) {
  struct Case {
    const char* name;
    const char* out;
    // 0 is a real answer, given when no warning has been recorded, so the error marker has to be
    // negative.
    int level;  // -1: an error
  };
  const Case cases[] = {
      {"nothing recorded",
       "Note: No thermal warning level has been recorded\nNote: No performance warning level has been recorded\n", 0},
      {"recorded level",
       "2026-12-17 10:00:00 +0100 Thermal Warning Level = 2\nNote: No performance warning level has been recorded\n",
       2},
      {"level set to", "Thermal warning level set to 1.\n", 1},
      {"speed limit alone is no level",
       "2020-11-24 13:10:40 +0100 CPU Power notify\n    CPU_Scheduler_Limit     = 100\n    CPU_Speed_Limit     = 35\n",
       -1},
      {"garbage", "pmset: unknown option\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePmsetTherm(c.out);
    // Checks success and failure in one comparison; being an ASSERT, it also stops before a result
    // of the wrong kind is used.
    ASSERT_EQ(r.ok(), c.level >= 0);
    if (r.ok()) {
      EXPECT_EQ(*r, c.level);
    }
  }
  struct Temp {
    const char* out;
    // 0 can serve as the error marker because "0.0°C" itself must be rejected: the tool's zero is
    // treated as no reading, although it parses as a number.
    double c;  // 0: an error
  };
  const Temp temps[] = {{"61.8°C\n", 61.8}, {"0.0°C\n", 0}, {"-\n", 0}, {"", 0}, {"45°C", 45}};
  for (const auto& t : temps) {
    SCOPED_TRACE(t.out);
    auto r = ParseOsxCpuTemp(t.out);
    ASSERT_EQ(r.ok(), t.c > 0);
    if (r.ok()) {
      EXPECT_DOUBLE_EQ(*r, t.c);
    }
  }
}

// Fake programs on a PATH of their own, so a real nvidia-smi on the machine plays no part; they
// use shell builtins only, as nothing else is on that PATH. Outputs hold no single quote.
class FakeTools : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a tool counts as not installed until the test writes it
  // with program().
  void SetUp() override { env_.Set("PATH", bin_.path()); }
  // Writes a script that prints the output with a newline and exits with the given code. Calling
  // it again with the same name replaces the tool, which the tests use to change its answer
  // between readings.
  void program(const char* name, const std::string& output, int code = 0) {
    std::string text = "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(code) + "\n";
    ASSERT_TRUE(core::WriteFile(bin_.Join(name), text, 0755).ok());
  }
  testsupport::TempDir bin_, tree_;
  // Declared last and so destroyed first, while the directory that PATH was pointed at still
  // exists.
  testsupport::EnvGuard env_;
};

// The stages build on one another: files and programs from an earlier stage stay in place for the
// later ones, so their order matters. Each reading uses a new source, which keeps state held in a
// source object from carrying over.
TEST_F(FakeTools, SysfsSourceCombinesHwmonZonesAndNvidiaSmi) {
  // Neither directory has been created yet, which is what makes the first reading fail.
  ThermalDirs dirs{tree_.Join("hwmon"), tree_.Join("thermal")};
  // Nothing to read at all: one error naming both trees.
  auto none = NewSysfsThermalSource(dirs)->Read();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(core::HasPrefix(none.error().message(), "no temperature sensors (")) << none.error().message();
  EXPECT_TRUE(core::Contains(none.error().message(), tree_.Join("thermal"))) << none.error().message();

  // No CPU chip in hwmon: the thermal zones stand in.
  writeTree(tree_, {{"hwmon/hwmon0/name", "nvme\n"},
                    {"hwmon/hwmon0/temp1_input", "41000\n"},
                    {"thermal/thermal_zone0/type", "x86_pkg_temp\n"},
                    {"thermal/thermal_zone0/temp", "77000\n"}});
  auto zones = NewSysfsThermalSource(dirs)->Read();
  ASSERT_TRUE(zones.ok()) << zones.error().message();
  EXPECT_EQ(opt(zones->CPUC), "77");
  // One nvme sensor from hwmon and one thermal zone: the disk is listed but does not stop the
  // fallback to the zones.
  EXPECT_EQ(zones->Sensors.size(), 2u);

  // A CPU chip in hwmon: the zones are not read; nvidia-smi adds the GPU.
  writeTree(tree_, {{"hwmon/hwmon1/name", "coretemp\n"},
                    {"hwmon/hwmon1/temp1_input", "52000\n"},
                    {"hwmon/hwmon1/temp1_label", "Package id 0\n"}});
  program("nvidia-smi", "0, NVIDIA GeForce RTX 4090, 87, 312.45");
  auto all = NewSysfsThermalSource(dirs)->Read();
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(opt(all->CPUC), "52");
  EXPECT_EQ(opt(all->GPUC), "87");
  EXPECT_EQ(opt(all->GPUPowerW), "312.45");
  // The nvme, coretemp and GPU sensors. The 77 °C zone is still on disk, and reading it would make
  // this 4.
  EXPECT_EQ(all->Sensors.size(), 3u);
  auto json = core::Json::parse(all->ToJSON());
  EXPECT_EQ(json["gpu_c"], 87);
  // Index 2 relies on the GPU being appended after the two hwmon sensors.
  EXPECT_EQ(json["sensors"][2]["kind"], "gpu");
  EXPECT_EQ(json["sensors"][2]["power_w"], 312.45);

  // A failing nvidia-smi leaves the CPU reading.
  program("nvidia-smi", "NVIDIA-SMI has failed", 9);
  auto cpu_only = NewSysfsThermalSource(dirs)->Read();
  ASSERT_TRUE(cpu_only.ok());
  // The script exits with 9, so the GPU figure from the previous reading must be gone while the
  // reading as a whole still succeeds.
  EXPECT_EQ(opt(cpu_only->GPUC), "-");
}

// Either tool alone is enough for a reading; only when both give nothing does the source fail.
// Each stage changes one tool and keeps the other as the stage before left it.
TEST_F(FakeTools, PmsetSourceWithAndWithoutTheDieTemperature) {
  program("pmset", "Note: No thermal warning level has been recorded");
  auto calm = NewPmsetThermalSource()->Read();
  ASSERT_TRUE(calm.ok()) << calm.error().message();
  EXPECT_EQ(calm->WarningLevel, 0);
  EXPECT_EQ(opt(calm->CPUC), "-");

  program("osx-cpu-temp", "71.5°C");
  program("pmset", "Thermal Warning Level = 1");
  auto warm = NewPmsetThermalSource()->Read();
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(warm->WarningLevel, 1);
  EXPECT_EQ(opt(warm->CPUC), "71.5");

  program("pmset", "", 1);
  auto die_only = NewPmsetThermalSource()->Read();
  ASSERT_TRUE(die_only.ok());
  // With pmset failing, the level is unknown, which must not be reported as 0, the answer for no
  // warning.
  EXPECT_EQ(die_only->WarningLevel, std::nullopt);
  program("osx-cpu-temp", "0.0°C");
  // pmset still exits with 1 from the step above, and 0.0 is not accepted as a temperature, so
  // nothing is left to report.
  EXPECT_FALSE(NewPmsetThermalSource()->Read().ok());
}

// Sets the summary figures directly and leaves the sensor list empty, so the guard tests do not
// depend on Summarize.
Thermal temps(std::optional<double> cpu, std::optional<double> gpu, std::optional<int> warning = std::nullopt) {
  Thermal t;
  t.CPUC = cpu;
  t.GPUC = gpu;
  t.WarningLevel = warning;
  return t;
}

// One machine heating up and cooling down against a limit of 80 °C and a minimum pause of 30 s.
TEST(HeatGuard, HysteresisAndMinimumPause) {
  // An hour past the clock's epoch, so that the start time differs from a default time_point.
  const auto t0 = core::Clock::time_point{} + 1h;
  struct Step {
    const char* name;
    int seconds;  // since t0
    // nullopt stands for a reading that failed, which is different from a reading whose CPU and
    // GPU figures are absent.
    std::optional<Thermal> reading;
    bool paused;
  };
  // A pause starts at 80 and can end at 75 or below, so 76 and 75.1 hold it and 75 releases it.
  // The first pause starts at 5 s, so its minimum lasts until 35 s and the 75 °C seen at 15 s
  // comes too early. The second starts at 50 s and ends at exactly 80 s, which shows that the
  // thirtieth second is enough.
  const Step steps[] = {
      {"just below the limit", 0, temps(79.9, 60), false},
      {"the GPU reaches the limit", 5, temps(70, 80), true},
      {"inside the margin", 10, temps(70, 76), true},
      {"cool enough, but only 10 s after the pause", 15, temps(70, 75), true},
      {"no reading, still before the minimum", 20, std::nullopt, true},
      {"30 s after the pause, still inside the margin", 35, temps(75.1, 60), true},
      {"cool and past the minimum", 40, temps(75, 60), false},
      {"unlimited below the limit again", 45, temps(79, 79), false},
      {"the CPU reaches it", 50, temps(85, 40), true},
      {"an unreadable sensor after the minimum counts as cool", 80, std::nullopt, false},
      {"a macOS thermal warning pauses at any temperature", 85, temps(std::nullopt, std::nullopt, 1), true},
      {"the warning holds past the minimum", 120, temps(40, std::nullopt, 2), true},
      {"no warning any more", 125, temps(40, std::nullopt, 0), false},
  };
  HeatState s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The state returned by one step is the input of the next, so a row's result depends on all
    // the rows before it.
    s = StepHeat(s, 80, step.reading, t0 + std::chrono::seconds(step.seconds), 30s);
    EXPECT_EQ(s.Paused, step.paused);
  }
  // No limit: never paused, and a pause in force ends at once.
  EXPECT_FALSE(StepHeat(HeatState{}, 0, temps(99, 99), t0, 30s).Paused);
  // This pause began at t0 and has run for no time at all, yet a limit of 0 overrides its 30 s
  // minimum.
  EXPECT_FALSE(StepHeat(HeatState{true, t0}, 0, temps(99, 99), t0, 30s).Paused);
}

TEST(HeatGuard, ReasonNamesTheHottestSensor) {
  struct Case {
    std::optional<Thermal> reading;
    const char* reason;
  };
  // The hotter of the two is named and rounded to the nearest degree: 87.4 gives 87 and 90.6 gives
  // 91. A warning level takes the place of the temperature, and without a reading only the limit
  // is shown.
  const Case cases[] = {
      {temps(60, 87.4), "Paused — too hot (GPU 87 °C, limit 80 °C)"},
      {temps(90.6, 70), "Paused — too hot (CPU 91 °C, limit 80 °C)"},
      {temps(81, std::nullopt), "Paused — too hot (CPU 81 °C, limit 80 °C)"},
      {temps(40, std::nullopt, 2), "Paused — too hot (thermal warning level 2, limit 80 °C)"},
      {std::nullopt, "Paused — too hot (limit 80 °C)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(HeatReason(80, c.reading), c.reason);
    EXPECT_TRUE(core::HasPrefix(c.reason, kReasonHot));
  }
}

// A thermal source whose reading the test sets, counting its readings.
struct FakeThermal : ThermalSource {
  std::optional<Thermal> next;
  // The counter belongs to the test, which must keep it alive for as long as the source can be
  // read.
  int* reads;
  explicit FakeThermal(int* r) : reads(r) {}
  core::Result<Thermal> Read() override {
    // Counted before the check below, so failed readings count as well.
    ++*reads;
    if (!next) return core::Error::New("no sensors here");
    return *next;
  }
};

TEST(Monitor, HeatPausesOnlyWithALimitAndResumesBelowTheMargin) {
  int reads = 0;
  auto source = std::make_unique<FakeThermal>(&reads);
  // Ownership moves into the monitor below; this pointer is kept to change the next reading and is
  // valid only while the monitor holds the source.
  FakeThermal* fake = source.get();
  std::vector<std::string> logged;
  MonitorOptions opts;
  // With all three durations at zero, each Evaluate under a limit takes a new reading, and only
  // the temperature margin can prolong a pause.
  opts.ThermalInterval = 0s;
  opts.FailedInterval = 0s;
  opts.HeatMinPause = 0s;
  Monitor m(Settings{}, Sources{nullptr, nullptr, std::move(source)}, opts,
            [&](const std::string& line) { logged.push_back(line); });
  fake->next = temps(60, 90);
  EXPECT_FALSE(m.Evaluate().Pause);
  EXPECT_EQ(reads, 0);  // no limit: the sensors are not read while mining

  Settings limited;
  limited.MaxTemperatureC = 80;
  m.Set(limited);
  Decision d = m.Evaluate();
  EXPECT_TRUE(d.Pause);
  EXPECT_EQ(d.Reason, "Paused — too hot (GPU 90 °C, limit 80 °C)");
  fake->next = temps(60, 76);
  // 76 is below the limit but inside the margin, so the pause holds, and the reason shows the
  // current reading, not the one that started it.
  EXPECT_EQ(m.Evaluate().Reason, "Paused — too hot (GPU 76 °C, limit 80 °C)");
  fake->next = temps(60, 75);
  EXPECT_FALSE(m.Evaluate().Pause);

  // Unreadable sensors count as not hot, logged once until they read again.
  fake->next.reset();
  EXPECT_FALSE(m.Evaluate().Pause);
  // A second failure in a row, which must not add another log line.
  EXPECT_FALSE(m.Evaluate().Pause);
  fake->next = temps(50, 50);
  EXPECT_FALSE(m.Evaluate().Pause);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "[ZELVORANT] mining policy: temperature unavailable (no sensors here); counted as not hot");
  EXPECT_EQ(logged[1], "[ZELVORANT] mining policy: temperature readable again");

  // The display's report keeps the readings that succeeded.
  ThermalReport report = m.ThermalNow();
  ASSERT_TRUE(report.Now.has_value());
  // Four readings succeeded in Evaluate (90, 76, 75 and 50) and ThermalNow took a fifth; the two
  // failures leave no entry.
  EXPECT_EQ(report.History.size(), 5u);
  auto json = core::Json::parse(report.ToJSON());
  EXPECT_EQ(json["now"]["cpu_c"], 50);
  // The history runs from oldest to newest, so index 0 is the reading that started the pause.
  EXPECT_EQ(json["history"][0]["gpu_c"], 90);
  EXPECT_EQ(json["error"], "");
}

TEST(Monitor, MinimumPauseHoldsAfterCooling) {
  int reads = 0;
  auto source = std::make_unique<FakeThermal>(&reads);
  FakeThermal* fake = source.get();
  MonitorOptions opts;
  opts.ThermalInterval = 0s;
  // Far longer than the test runs, so the pause cannot end by time.
  opts.HeatMinPause = 1h;
  Settings limited;
  limited.MaxTemperatureC = 80;
  Monitor m(limited, Sources{nullptr, nullptr, std::move(source)}, opts, [](const std::string&) {});
  fake->next = temps(82, std::nullopt);
  EXPECT_TRUE(m.Evaluate().Pause);
  fake->next = temps(40, std::nullopt);
  // 40 °C is well below the margin, so only the minimum pause holds here.
  EXPECT_EQ(m.Evaluate().Reason, "Paused — too hot (CPU 40 °C, limit 80 °C)");
  // Turning the limit off ends the pause at once.
  m.Set(Settings{});
  EXPECT_FALSE(m.Evaluate().Pause);
}

}  // namespace
}  // namespace zelvorant::policy
