// The cost of one temperature reading, the figure the heat guard pays every 5 s while mining with
// a limit set:
//  - ReadHwmon + Summarize on a tree shaped like a desktop's (coretemp with 8 cores, k10temp,
//    amdgpu, two NVMe drives, a network card: 17 inputs in 6 chips);
//  - the Linux source as the client builds it (hwmon, no thermal zones needed, no nvidia-smi);
//  - the same with a stand-in nvidia-smi (a shell script on PATH), to show what starting a program
//    costs beside reading files;
//  - StepHeat alone.
//
//   zv_bench_thermal [--benchmark_filter=Hwmon]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pkg/core/core.hpp"
#include "pkg/policy/policy.hpp"

namespace {

namespace policy = zelvorant::policy;
namespace core = zelvorant::core;

class Tree {
 public:
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv_thermal_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    chip("hwmon0", "coretemp", {{"Package id 0", 61000}, {"Core 0", 58000}, {"Core 1", 59000}, {"Core 2", 60000},
                                {"Core 3", 57000}, {"Core 4", 58000}, {"Core 5", 62000}, {"Core 6", 59000},
                                {"Core 7", 58000}});
    chip("hwmon1", "k10temp", {{"Tctl", 70000}, {"Tdie", 60000}});
    chip("hwmon2", "amdgpu", {{"edge", 55000}, {"junction", 80000}, {"mem", 70000}});
    write("hwmon/hwmon2/power1_average", "120000000\n");
    chip("hwmon3", "nvme", {{"Composite", 41000}});
    chip("hwmon4", "nvme", {{"Composite", 43000}});
    chip("hwmon5", "iwlwifi_1", {{"", 38000}});
    std::filesystem::create_directories(root_ + "/thermal");
    std::filesystem::create_directories(root_ + "/bin");
    write("bin/nvidia-smi", "#!/bin/sh\necho '0, NVIDIA GeForce RTX 4090, 67, 212.50'\n", 0755);
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  std::string Join(const std::string& rel) const { return root_ + "/" + rel; }

 private:
  void write(const std::string& rel, const std::string& text, unsigned mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(Join(rel)).parent_path());
    if (!core::WriteFile(Join(rel), text, mode).ok()) std::abort();
  }
  void chip(const std::string& dir, const std::string& name, std::initializer_list<std::pair<const char*, int>> temps) {
    write("hwmon/" + dir + "/name", name + "\n");
    int k = 1;
    for (const auto& [label, milli] : temps) {
      write("hwmon/" + dir + "/temp" + std::to_string(k) + "_input", std::to_string(milli) + "\n");
      if (*label) write("hwmon/" + dir + "/temp" + std::to_string(k) + "_label", std::string(label) + "\n");
      ++k;
    }
  }
  std::string root_;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_HwmonRead(benchmark::State& state) {
  const std::string dir = tree().Join("hwmon");
  for (auto _ : state) {
    auto sensors = policy::ReadHwmon(dir);
    if (!sensors.ok()) state.SkipWithError("read failed");
    policy::Thermal t{*sensors};
    policy::Summarize(t);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_HwmonRead)->Unit(benchmark::kMicrosecond);

void BM_SysfsSource(benchmark::State& state) {
  const bool with_smi = state.range(0) != 0;
  std::string old = core::Getenv("PATH");
  ::setenv("PATH", with_smi ? tree().Join("bin").c_str() : "/nonexistent", 1);
  auto source = policy::NewSysfsThermalSource({tree().Join("hwmon"), tree().Join("thermal")});
  for (auto _ : state) {
    auto t = source->Read();
    if (!t.ok() || (with_smi && !t->GPUPowerW)) state.SkipWithError("reading failed");
    benchmark::DoNotOptimize(t);
  }
  ::setenv("PATH", old.c_str(), 1);
}
BENCHMARK(BM_SysfsSource)->Arg(0)->Arg(1)->ArgName("nvidia_smi")->Unit(benchmark::kMicrosecond);

void BM_StepHeat(benchmark::State& state) {
  policy::Thermal t;
  t.CPUC = 70;
  t.GPUC = 78;
  std::optional<policy::Thermal> reading = t;
  policy::HeatState s;
  auto now = core::Clock::now();
  for (auto _ : state) {
    s = policy::StepHeat(s, 80, reading, now, std::chrono::seconds(30));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StepHeat);

}  // namespace

BENCHMARK_MAIN();
