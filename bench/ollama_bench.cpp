// The Ollama client's two bulk readers:
//  - parseGenerateResponse on a large /api/generate body (a long answer streamed as one NDJSON line
//    per word, and the same text as one object), in bytes per second, with the heap peak the
//    parse reached over the body size (a counting allocator wraps the global operator new);
//  - PullModel reading a long progress stream from ollama-stub (OLLAMA_STUB_PULL_STEPS lines of
//    "downloading", no delay), in lines per second.
//
//   zv_bench_ollama [--benchmark_repetitions=3] [--benchmark_filter=Parse]
//
// ollama-stub is taken from the build's bin/ folder ($ZV_BIN_DIR overrides it).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/peers.hpp"
#include "pkg/core/core.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"

// ---- Counting allocator --------------------------------------------------------------------------
// Live heap bytes handed out through operator new and the highest value since the last reset.
// malloc_usable_size counts what the allocator really reserved for each block.

namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void* counted(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void* alignedAlloc(std::size_t n, std::align_val_t al) {
  std::size_t a = static_cast<std::size_t>(al);
  return counted(std::aligned_alloc(a, (n + a - 1) / a * a));
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t al) { return alignedAlloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return alignedAlloc(n, al); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace {

using namespace zelvorant;

constexpr char kModel[] = "bench:latest";

// Words of the generated text; each stream line carries one with its trailing blank.
constexpr const char* kWords[] = {"the", "model", "answers", "with", "a", "long", "and", "steady",
                                  "stream", "of", "tokens,", "one", "line", "per", "word."};

// A body of about `bytes`: one NDJSON line per word as Ollama streams it, then the closing line
// with the counts and an empty "response" (so the reader joins the text of every line).
std::string ndjsonBody(size_t bytes, int64_t* words) {
  std::string body;
  body.reserve(bytes + 512);
  int64_t n = 0;
  while (body.size() < bytes) {
    body += R"({"model":"bench:latest","created_at":"2025-01-02T03:04:05.678901234Z","response":")";
    body += kWords[n % std::size(kWords)];
    body += R"( ","done":false})";
    body += '\n';
    ++n;
  }
  body += R"({"model":"bench:latest","created_at":"2025-01-02T03:04:05.678901234Z","response":"",)"
          R"("done":true,"done_reason":"stop","total_duration":123456789,"load_duration":1234,)"
          R"("prompt_eval_count":12,"prompt_eval_duration":5678,"eval_count":)" +
          std::to_string(n) + R"(,"eval_duration":98765})" + "\n";
  *words = n;
  return body;
}

// The same amount of text as one object (stream false).
std::string objectBody(size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += kWords[i % std::size(kWords)];
    text += ' ';
  }
  return R"({"model":"bench:latest","created_at":"2025-01-02T03:04:05.678901234Z","response":")" + text +
         R"(","done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":4096})";
}

void reportPeak(benchmark::State& state, int64_t peak, size_t body) {
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["peak_over_body"] = static_cast<double>(peak) / static_cast<double>(body);
}

int64_t maxRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// CPU seconds of another process so far (utime + stime of /proc/<pid>/stat).
double childCPUSeconds(pid_t pid) {
  auto stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  unsigned long long utime = 0, stime = 0;
  // After the command name: state and ten more fields, then utime and stime.
  if (std::sscanf(stat->c_str() + stat->rfind(')') + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the whole process (every thread), user and system.
double processCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Arg: body size in MiB.
void BM_ParseGenerateNDJSON(benchmark::State& state) {
  int64_t words = 0;
  const std::string body = ndjsonBody(static_cast<size_t>(state.range(0)) << 20, &words);
  int64_t peak = 0;
  int64_t rss_before = maxRSSKiB();
  for (auto _ : state) {
    gPeak.store(gLive.load());
    const int64_t base = gLive.load();
    auto r = ollama::parseGenerateResponse(body);
    peak = std::max(peak, gPeak.load() - base);
    if (!r.ok() || r->EvalCount != words || !r->Done) {
      state.SkipWithError("unexpected parse result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["lines"] = static_cast<double>(words + 1);
  state.counters["maxrss_growth_MiB"] = static_cast<double>(maxRSSKiB() - rss_before) / 1024;
  reportPeak(state, peak, body.size());
}
// CPU time: the parse runs on this thread alone, and CPU time stays meaningful on a shared machine.
BENCHMARK(BM_ParseGenerateNDJSON)->Arg(16)->Arg(48)->Unit(benchmark::kMillisecond);

void BM_ParseGenerateObject(benchmark::State& state) {
  const std::string body = objectBody(static_cast<size_t>(state.range(0)) << 20);
  int64_t peak = 0;
  for (auto _ : state) {
    gPeak.store(gLive.load());
    const int64_t base = gLive.load();
    auto r = ollama::parseGenerateResponse(body);
    peak = std::max(peak, gPeak.load() - base);
    if (!r.ok() || r->EvalCount != 4096) {
      state.SkipWithError("unexpected parse result");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  reportPeak(state, peak, body.size());
}
BENCHMARK(BM_ParseGenerateObject)->Arg(48)->Unit(benchmark::kMillisecond);

// One stub for the whole run; its stream has kPullSteps "downloading" lines and four others.
constexpr int64_t kPullSteps = 1'000'000;

bench::ollamaStub& stub() {
  static bench::tempDir dir;
  static bench::ollamaStub s(dir, {{"OLLAMA_STUB_PULL_STEPS", std::to_string(kPullSteps)},
                                   {"OLLAMA_STUB_DELAY_PULL_MS", "0"}});
  return s;
}

void BM_PullModelStream(benchmark::State& state) {
  const std::string host = stub().baseURL;
  int64_t lines = 0;
  const double cpu0 = processCPUSeconds();
  const double stub0 = childCPUSeconds(stub().proc.pid());
  for (auto _ : state) {
    int64_t seen = 0;
    int64_t last_completed = -1;
    auto r = ollama::PullModel(core::Context::WithTimeout(core::Context::Background(), std::chrono::minutes(5)),
                               host, kModel, [&](const std::string&, int64_t completed, int64_t) {
                                 ++seen;
                                 last_completed = completed;
                               });
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(last_completed);
    lines += seen;
  }
  const double cpu = processCPUSeconds() - cpu0;
  state.SetItemsProcessed(lines);
  // The client's own cost, whatever share of the machine the stub and other work took meanwhile.
  state.counters["lines_per_client_cpu_s"] = static_cast<double>(lines) / cpu;
  const double pulls = static_cast<double>(state.iterations());
  state.counters["stub_cpu_s_per_pull"] = (childCPUSeconds(stub().proc.pid()) - stub0) / pulls;
  state.counters["client_cpu_s_per_pull"] = cpu / pulls;
  state.counters["lines_per_pull"] = static_cast<double>(lines) / static_cast<double>(state.iterations());
}
// Real time: the stub writes in one process and the client reads in this one.
BENCHMARK(BM_PullModelStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
