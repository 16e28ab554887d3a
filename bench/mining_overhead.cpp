// The mining worker's own time per task, and its cost while idle.
//
// Task mode (default): a worker runs against a real zelvorant-devmaster (--endless queue, no
// delays) and ollama-stub (no delays), each reached through a timing relay in this process. The
// worker is either a mining::Service in this process (the product's code and options) or, with
// --node, the zelvorant-node program (`mine --email E --tasks N`). Per task, seen on the wire:
//
//   own = (first byte of the SubmitTaskResult request  - last byte of the GetTask answer)
//       - (last byte of the /api/generate answer       - first byte of its request)
//
// that is, everything between the task's arrival and its result leaving, except the time the
// generation call spent on the wire and in the Ollama server. It includes the worker's status
// reports, log lines, the progress thread's start and join, the client-side work of the generation
// call (request, curl, answer parsing) and every thread hand-off in the client (h2 I/O thread to
// the task loop and back). Bytes from the client are stamped with the kernel's receive time (the
// moment the client sent them) and bytes to the client right before the relay delivers them, so
// the relays' own forwarding delay is not counted (see tap_relay.hpp). The h2 frames tell the
// GetTask answer's end (END_STREAM) and the next request's start (HEADERS); the generation call is
// the k-th "POST /api/generate" exchange on the Ollama relay. In process, the status callback and
// the logger sink also stamp the phases, which splits the time into "before generation" and
// "after generation".
//
//   zv_bench_mining_overhead [--node] [--tasks 250] [--warmup 5] [--accepted-pause-ms MS] [--csv FILE]
//
// Idle mode: the worker against a devmaster with an empty queue (the product's polling with the
// server's 1 s wait hint); CPU time (utime + stime of /proc/<pid>/stat) and resident memory
// (VmRSS / VmHWM of /proc/<pid>/status) of the worker's process over the window, after 10 s of
// settling:
//
//   zv_bench_mining_overhead --idle 60 [--node]
//
// Programs come from the build's bin/ folder ($ZV_BIN_DIR overrides it).

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/peers.hpp"
#include "bench/tap_relay.hpp"
#include "pkg/core/core.hpp"
#include "pkg/httpc/httpc.hpp"
#include "pkg/mining/mining.hpp"

namespace zelvorant::bench {
namespace {

constexpr char kModel[] = "bench:latest";
constexpr char kEmail[] = "bench@example.com";
constexpr char kPassword[] = "bench-password-1";
constexpr std::string_view kGenerateRequest = "POST /api/generate ";
constexpr std::string_view kLogRecv = "TASK recv id=";
constexpr std::string_view kLogInferenceDone = "TASK inference done id=";
constexpr int kProgressOllama = 15;      // "Ollama · <model>": right before the generation call
constexpr int kProgressSubmitting = 90;  // "Submitting result…": right before the submission
constexpr auto kIdleSettle = std::chrono::seconds(10);

struct flags {
  bool node = false;
  int tasks = 250;
  int warmup = 5;
  int acceptedPauseMs = -1;  // -1: the product's value
  int idleSeconds = 0;
  std::string csv;
};

flags parseFlags(int argc, char** argv) {
  flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--node") {
      f.node = true;
    } else if (a == "--tasks") {
      f.tasks = std::stoi(value());
    } else if (a == "--warmup") {
      f.warmup = std::stoi(value());
    } else if (a == "--accepted-pause-ms") {
      f.acceptedPauseMs = std::stoi(value());
    } else if (a == "--idle") {
      f.idleSeconds = std::stoi(value());
    } else if (a == "--csv") {
      f.csv = value();
    } else {
      die("usage: zv_bench_mining_overhead [--node] [--tasks N] [--warmup K] [--accepted-pause-ms MS] "
          "[--csv FILE] | --idle SECONDS [--node]");
    }
  }
  if (f.node && f.acceptedPauseMs >= 0) die("--accepted-pause-ms applies to the in-process worker only");
  return f;
}

// ---- The in-process worker ------------------------------------------------------------------------

// Phase stamps taken in process, per task in arrival order.
struct phaseStamps {
  int64_t recv = 0, ollama = 0, inferenceDone = 0, submitting = 0;
};

class recorder {
 public:
  explicit recorder(int out_fd) : out_(out_fd) {}

  // The worker logger's destination: stamp, then write the line as the product would.
  void OnLogLine(std::string_view line) {
    int64_t t = nowNanos();
    {
      std::lock_guard l(mu_);
      if (line.find(kLogRecv) != std::string_view::npos) tasks_.push_back({t, 0, 0, 0});
      if (line.find(kLogInferenceDone) != std::string_view::npos && !tasks_.empty()) tasks_.back().inferenceDone = t;
    }
    write(line);
  }

  // The status callback: stamp, then print the payload as one JSON line (as zelvorant-node does).
  void OnStatus(const mining::Status& s) {
    int64_t t = nowNanos();
    {
      std::lock_guard l(mu_);
      if (!tasks_.empty() && s.Phase == "processing") {
        if (s.Progress == kProgressOllama && tasks_.back().ollama == 0) tasks_.back().ollama = t;
        if (s.Progress == kProgressSubmitting && tasks_.back().submitting == 0) tasks_.back().submitting = t;
      }
      completed_ = s.TasksCompleted;
    }
    cv_.notify_all();
    write(s.ToJSON() + "\n");
  }

  // Waits until at least n tasks were credited, or the timeout passed.
  bool WaitCompleted(int64_t n, std::chrono::seconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return completed_ >= n; });
  }

  std::vector<phaseStamps> Tasks() const {
    std::lock_guard l(mu_);
    return tasks_;
  }

 private:
  void write(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(out_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int out_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<phaseStamps> tasks_;  // guarded by mu_
  int64_t completed_ = 0;           // guarded by mu_
};

profiler::HardwareProfile fixedProfile() {
  profiler::HardwareProfile p;
  p.OS = "Linux bench";
  p.GPUModel = "N/A";
  p.HardwareScore = 100;
  return p;
}

// A mining::Service with the product's options (except AcceptedPause when asked), its log lines and
// status payloads written to <dir>/worker.out.
class inProcessWorker {
 public:
  inProcessWorker(const tempDir& dir, const flags& f, const std::string& master, const std::string& ollamaBase) {
    out_ = ::open((dir.path() + "/worker.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_ < 0) die("cannot open worker output");
    rec_ = std::make_unique<recorder>(out_);
    auto logger = std::make_shared<core::Logger>([r = rec_.get()](std::string_view line) { r->OnLogLine(line); },
                                                 "[ZELVORANT:worker] ", true);
    mining::Options o;
    if (f.acceptedPauseMs >= 0) o.AcceptedPause = std::chrono::milliseconds(f.acceptedPauseMs);
    service_ = std::make_unique<mining::Service>(logger, o);
    mining::Config cfg;
    cfg.MasterAddr = master;
    cfg.UserID = kEmail;
    cfg.NodeID = core::NewUUIDv4();
    cfg.OllamaHost = ollamaBase;
    cfg.OllamaModel = kModel;
    if (auto r = service_->Start(core::Context::Background(), cfg, fixedProfile(),
                                 [r = rec_.get()](const mining::Status& s) { r->OnStatus(s); });
        !r.ok())
      die("start: " + r.error().message());
  }
  ~inProcessWorker() {
    service_->Stop();
    service_.reset();
    ::close(out_);
  }
  recorder& rec() { return *rec_; }

 private:
  int out_ = -1;
  std::unique_ptr<recorder> rec_;
  std::unique_ptr<mining::Service> service_;
};

// ---- zelvorant-node ---------------------------------------------------------------------------------

// A completed account on the devmaster, so `mine --email` signs in like a user would.
void registerAccount(const devMaster& master) {
  httpc::Request req;
  req.method = "POST";
  req.url = "http://" + master.httpAddr + "/v1/auth/register";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(R"({"email":")") + kEmail + R"(","password":")" + kPassword +
             R"(","first_name":"Bench","last_name":"Mark","phone":"1","region":"EU"})";
  req.timeout = std::chrono::seconds(10);
  auto r = httpc::DefaultClient().Do(core::Context::Background(), req);
  if (!r.ok() || r->status != 201) die("register: " + (r.ok() ? r->body : r.error().message()));
}

std::unique_ptr<peer> startNode(const tempDir& dir, const devMaster& master, const std::string& rpcTarget,
                                const std::string& ollamaBase, std::vector<std::string> mineFlags) {
  std::vector<std::string> argv = {binDir() + "/zelvorant-node", "mine", "--email", kEmail};
  argv.insert(argv.end(), mineFlags.begin(), mineFlags.end());
  return std::make_unique<peer>(argv,
                                std::vector<std::pair<std::string, std::string>>{
                                    {"HOME", dir.path()},
                                    {"XDG_CONFIG_HOME", dir.path() + "/config"},
                                    {"ZELVORANT_MASTER_NODE_API_URL", "http://" + master.httpAddr},
                                    {"ZELVORANT_MASTER_NODE_GRPC_URL", rpcTarget},
                                    {"ZELVORANT_OLLAMA_HOST", ollamaBase},
                                    {"ZELVORANT_OLLAMA_MODEL", kModel},
                                    {"ZELVORANT_INFERENCE_MOCK", "0"},
                                    {"ZELVORANT_PASSWORD", kPassword},
                                },
                                dir.path() + "/node.log", dir.path());
}

// ---- Analysis -------------------------------------------------------------------------------------

// One generation call on the wire: first request byte to last answer byte.
struct exchange {
  int64_t start = 0, end = 0;
  bool generate = false;
};

// Request/answer exchanges in time order: a chunk from the client after a chunk from the server
// (or the first chunk) starts a new one. The worker makes one call at a time.
std::vector<exchange> generateCalls(std::vector<chunkEvent> chunks) {
  std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  std::vector<exchange> all;
  bool lastFromServer = true;
  for (const auto& c : chunks) {
    if (c.fromClient && lastFromServer) all.push_back({c.t, c.t, c.head.rfind(kGenerateRequest, 0) == 0});
    if (!c.fromClient && !all.empty()) all.back().end = c.t;
    lastFromServer = !c.fromClient;
  }
  std::vector<exchange> out;
  for (const auto& e : all)
    if (e.generate) out.push_back(e);
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t idx = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

void printStats(const char* name, const std::vector<double>& us) {
  if (us.empty()) return;
  std::printf("  %-44s median %8.1f us   p99 %8.1f us   min %8.1f   max %8.1f\n", name, percentile(us, 50),
              percentile(us, 99), percentile(us, 0), percentile(us, 100));
}

int analyse(const flags& f, const tapRelay& masterTap, const tapRelay& ollamaTap,
            const std::vector<phaseStamps>& stamps, double elapsed) {
  auto gens = generateCalls(ollamaTap.Chunks());
  auto frames = masterTap.Frames();
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.tFirst < b.tFirst; });

  std::vector<double> own, wireBefore, wireAfter, gen, inBefore, inAfter, genInProcess;
  FILE* csv = f.csv.empty() ? nullptr : std::fopen(f.csv.c_str(), "w");
  if (csv)
    std::fprintf(csv, "task,own_us,answer_to_generate_us,generate_wire_us,generate_to_submit_us,"
                      "recv_to_ollama_status_us,inference_done_to_submitting_status_us\n");
  const size_t total = static_cast<size_t>(f.tasks + f.warmup);
  for (size_t k = static_cast<size_t>(f.warmup); k < gens.size() && k < total; ++k) {
    const exchange& g = gens[k];
    int64_t answerEnd = 0, submitStart = 0;
    for (const auto& fr : frames) {
      if (!fr.fromClient && (fr.flags & kFlagEndStream) && (fr.type == kFrameHeaders || fr.type == kFrameData) &&
          fr.tLast < g.start)
        answerEnd = std::max(answerEnd, fr.tLast);
      if (fr.fromClient && fr.type == kFrameHeaders && fr.tFirst > g.end && submitStart == 0) submitStart = fr.tFirst;
    }
    if (answerEnd == 0 || submitStart == 0) die("could not match the frames of task " + std::to_string(k));
    double before = static_cast<double>(g.start - answerEnd) / 1e3;
    double after = static_cast<double>(submitStart - g.end) / 1e3;
    double genUs = static_cast<double>(g.end - g.start) / 1e3;
    own.push_back(before + after);
    wireBefore.push_back(before);
    wireAfter.push_back(after);
    gen.push_back(genUs);
    double ib = 0, ia = 0;
    if (k < stamps.size() && stamps[k].ollama && stamps[k].submitting) {
      const auto& s = stamps[k];
      ib = static_cast<double>(s.ollama - s.recv) / 1e3;
      ia = static_cast<double>(s.submitting - s.inferenceDone) / 1e3;
      inBefore.push_back(ib);
      inAfter.push_back(ia);
      genInProcess.push_back(static_cast<double>(s.inferenceDone - s.ollama) / 1e3 - genUs);
    }
    if (csv) std::fprintf(csv, "%zu,%.1f,%.1f,%.1f,%.1f,%.1f,%.1f\n", k, before + after, before, genUs, after, ib, ia);
  }
  if (csv) std::fclose(csv);

  std::string pause = f.node ? "product (400 ms)"
                             : (f.acceptedPauseMs >= 0 ? std::to_string(f.acceptedPauseMs) + " ms" : "product (400 ms)");
  std::printf("mining overhead (%s): %zu tasks measured (%d warm-up skipped), %.1f s wall, accepted pause %s\n",
              f.node ? "zelvorant-node" : "mining::Service in process", own.size(), f.warmup, elapsed, pause.c_str());
  printStats("own time per task (wire)", own);
  printStats("  GetTask answer -> generate request", wireBefore);
  printStats("  generate answer -> SubmitTaskResult request", wireAfter);
  printStats("generation call on the wire (excluded)", gen);
  if (!inBefore.empty()) {
    std::printf("in process (status callback / log line stamps):\n");
    printStats("  \"TASK recv\" -> \"Ollama\" status", inBefore);
    printStats("  \"inference done\" -> \"Submitting\" status", inAfter);
    printStats("  generation call: in process minus wire", genInProcess);
  }
  if (own.size() < static_cast<size_t>(f.tasks)) {
    std::fprintf(stderr, "only %zu of %d tasks could be measured\n", own.size(), f.tasks);
    return 1;
  }
  return 0;
}

// The worker's files (totals, node id) go to a private configuration folder.
void privateConfigDir(const tempDir& dir) {
  ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
}

struct usage {
  double cpuSeconds = 0;
  int64_t rssKiB = -1, hwmKiB = -1;
};

int64_t statusKiB(const std::string& text, const char* key) {
  auto at = text.find(key);
  return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + std::strlen(key), nullptr, 10);
}

// utime and stime (fields 14 and 15 of /proc/<pid>/stat, counted after the command name's ")").
usage procUsage(const std::string& pid) {
  usage u;
  auto stat = core::ReadFile("/proc/" + pid + "/stat");
  if (stat.ok()) {
    auto close = stat->rfind(')');
    std::vector<std::string> fields;
    std::string cur;
    for (char c : stat->substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (fields.size() > 12) {
      double ticks = static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12]));
      u.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  auto status = core::ReadFile("/proc/" + pid + "/status");
  if (status.ok()) {
    u.rssKiB = statusKiB(*status, "VmRSS:");
    u.hwmKiB = statusKiB(*status, "VmHWM:");
  }
  return u;
}

int runTasks(const flags& f) {
  tempDir dir;
  privateConfigDir(dir);
  devMaster master(dir, {"--tasks", "4", "--endless"});
  ollamaStub stub(dir, {{"OLLAMA_STUB_MODELS", kModel}});
  tapRelay masterTap(master.grpcAddr, true);
  tapRelay ollamaTap(stub.hostPort, false);
  const std::string ollamaBase = "http://" + ollamaTap.Addr();
  const int total = f.tasks + f.warmup;
  const auto limit = std::chrono::seconds(60 + total * 5);

  auto started = core::Clock::now();
  std::vector<phaseStamps> stamps;
  if (f.node) {
    registerAccount(master);
    auto node = startNode(dir, master, masterTap.Addr(), ollamaBase, {"--tasks", std::to_string(total)});
    const std::string pid = std::to_string(node->pid());
    // CPU readings while it runs; the last one before the exit covers nearly the whole run.
    std::vector<std::pair<int64_t, usage>> readings;
    while (!node->Exited()) {
      if (core::Clock::now() - started > limit) die("zelvorant-node did not finish in time; see " + dir.path() + "/node.log");
      readings.emplace_back(nowNanos(), procUsage(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // From the first measured task on (sign-in, profiling and the warm-up tasks left out).
    auto gens = generateCalls(ollamaTap.Chunks());
    if (gens.size() > static_cast<size_t>(f.warmup) && !readings.empty()) {
      const int64_t from = gens[static_cast<size_t>(f.warmup)].start;
      auto first = std::find_if(readings.begin(), readings.end(), [&](const auto& r) { return r.first >= from; });
      if (first != readings.end()) {
        const auto& last = readings.back().second;
        double tasks = static_cast<double>(gens.size() - static_cast<size_t>(f.warmup));
        std::printf("zelvorant-node CPU per task (utime + stime, %0.f tasks): %.0f us; peak RSS %" PRId64 " KiB\n",
                    tasks, (last.cpuSeconds - first->second.cpuSeconds) * 1e6 / tasks, last.hwmKiB);
      }
    }
  } else {
    inProcessWorker worker(dir, f, masterTap.Addr(), ollamaBase);
    if (!worker.rec().WaitCompleted(total, limit)) die("tasks did not complete in time");
    stamps = worker.rec().Tasks();
  }
  double elapsed = std::chrono::duration<double>(core::Clock::now() - started).count();
  return analyse(f, masterTap, ollamaTap, stamps, elapsed);
}

// ---- Idle -------------------------------------------------------------------------------------------

// GetTask calls the devmaster has served so far (counters.get_task_calls of its admin state).
int64_t getTaskCalls(const devMaster& master) {
  httpc::Request req;
  req.url = "http://" + master.httpAddr + "/_dev/state";
  req.timeout = std::chrono::seconds(10);
  auto r = httpc::DefaultClient().Do(core::Context::Background(), req);
  if (!r.ok() || r->status != 200) return -1;
  auto doc = core::ParseJson(r->body);
  int64_t n = -1;
  if (doc.ok() && doc->is_object() && doc->contains("counters") && (*doc)["counters"].is_object() &&
      core::ReadInt64((*doc)["counters"], "get_task_calls", n).ok())
    return n;
  return -1;
}

int runIdle(const flags& f) {
  tempDir dir;
  privateConfigDir(dir);
  devMaster master(dir, {"--tasks", "0"});
  // Nothing is generated; the address only has to be well formed.
  const std::string ollamaBase = "http://127.0.0.1:9";
  std::unique_ptr<inProcessWorker> worker;
  std::unique_ptr<peer> node;
  std::string pid = "self";
  if (f.node) {
    registerAccount(master);
    node = startNode(dir, master, master.grpcAddr, ollamaBase,
                     {"--for", std::to_string(f.idleSeconds + 3 * kIdleSettle.count()) + "s"});
    pid = std::to_string(node->pid());
  } else {
    worker = std::make_unique<inProcessWorker>(dir, f, master.grpcAddr, ollamaBase);
  }
  std::this_thread::sleep_for(kIdleSettle);  // past sign-in, enrolment, the handshake and the first polls
  usage a = procUsage(pid);
  int64_t polls0 = getTaskCalls(master);
  auto t0 = core::Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(f.idleSeconds));
  usage b = procUsage(pid);
  int64_t polls = getTaskCalls(master) - polls0;
  double wall = std::chrono::duration<double>(core::Clock::now() - t0).count();
  double cpu = b.cpuSeconds - a.cpuSeconds;
  std::printf("idle worker (%s) over %.1f s: CPU %.2f s = %.3f%% of one core; RSS %" PRId64 " KiB at end (%" PRId64
              " KiB at start), peak (VmHWM) %" PRId64 " KiB; %" PRId64 " GetTask polls in the window\n",
              f.node ? "zelvorant-node mine" : "mining::Service in this process", wall, cpu, 100.0 * cpu / wall,
              b.rssKiB, a.rssKiB, b.hwmKiB, polls);
  return 0;
}

}  // namespace
}  // namespace zelvorant::bench

int main(int argc, char** argv) {
  auto f = zelvorant::bench::parseFlags(argc, argv);
  return f.idleSeconds > 0 ? zelvorant::bench::runIdle(f) : zelvorant::bench::runTasks(f);
}
