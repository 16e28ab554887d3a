#include "pkg/localengine/localengine.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <thread>

#include "pkg/core/mutex.hpp"
#include "pkg/localengine/localengine_internal.hpp"
#include "pkg/ollama/ollama.hpp"

extern char** environ;

namespace zelvorant::localengine {

namespace {

constexpr char kEngineFirst[] = "engine/zelvorant-engine";
constexpr char kEngineSecond[] = "zelvorant-engine";
constexpr char kOllamaFirst[] = "engine/ollama";
constexpr char kOllamaSecond[] = "ollama";

constexpr char kCmdStop[] = "stop";
constexpr char kCmdInstall[] = "install";
constexpr char kCmdStart[] = "start";
constexpr char kCmdRun[] = "run";

constexpr char kMsgEngineMissing[] = "the bundled AI engine was not found — please reinstall ZELVORANT HELM";
// Ollama is not ours to ship or repair: the user installs it, so the text says where to get it.
constexpr char kMsgRuntimeMissing[] =
    "Ollama is not installed on this computer — get it from https://ollama.com/download, then check again";
constexpr char kMsgNoResponse[] = "local AI engine did not respond in time";
constexpr char kMsgCommandWithOutput[] = "%s: %s (%w)";
constexpr char kMsgCommand[] = "%s: %w";
constexpr char kMsgCouldNotStart[] =
    "we could not start the local AI engine automatically (%s). Tap the repair button below to try again";
constexpr char kMsgServiceFailed[] = "the service manager could not start it: %s; then %s";
// The client's secrets stay with the client.
constexpr const char* kSecretKeys[] = {"ZELVORANT_PASSWORD"};

constexpr char kReportStopping[] = "Stopping the local AI engine…";
constexpr char kReportRegistering[] = "Registering your local AI engine…";
constexpr char kReportStarting[] = "Starting your local AI engine…";
constexpr char kReportRestarting[] = "Restarting the AI engine in the background…";
// Outcomes of the step reported just before them (they end in a full stop, the steps in "…").
constexpr char kOutcomeNotRegistered[] = "Not registered: the service manager refused it.";
constexpr char kOutcomeSessionOnly[] = "Service manager unavailable — running for this session only; it stops when you quit ZELVORANT HELM.";
constexpr char kReportConnecting[] = "Connecting to your local AI engine…";

// Where the engine keeps the inference server's error output (its own layout).
#if defined(__APPLE__)
constexpr char kDataSubdir[] = "Library/Application Support/ZELVORANT/engine";  // under the home folder
#else
constexpr char kDataSubdir[] = "ZELVORANT/engine";  // under the per-user configuration folder
#endif
constexpr char kLogsSubdir[] = "logs";
constexpr char kServerErrLog[] = "ollama-serve.stderr.log";

constexpr char kLogRepairUsing[] = "[localengine] repair using engine binary: %s";
constexpr char kLogInstallFailed[] = "[localengine] service install: %v";
constexpr char kLogStartFailed[] = "[localengine] service start: %v";

// The client's environment without its secrets, for the engine it starts.
std::vector<std::string> engineEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    bool secret = false;
    for (const char* key : kSecretKeys) secret = secret || core::HasPrefix(kv, std::string(key) + "=");
    if (!secret) env.push_back(kv);
  }
  return env;
}

// The engine's fatal messages start with the logger's date and time; inside an error text that
// would read as a second timestamp, so it is dropped from the start of every line.
std::string withoutLogStamps(const std::string& text) {
  // "2006/01/02 15:04:05 "
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  constexpr size_t kLen = sizeof kShape - 1;
  std::string out;
  for (const auto& line : core::Split(text, '\n')) {
    bool stamped = line.size() >= kLen;
    for (size_t i = 0; stamped && i < kLen; ++i) {
      stamped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
    }
    if (!out.empty()) out += '\n';
    out += stamped ? line.substr(kLen) : line;
  }
  return out;
}

// What the engine said when "start" failed ("start: Failed to start …"), without the run's
// wrapping; the run error itself when it said nothing.
std::string serviceCause(const core::Error& err) {
  const std::string text = err.message();
  const std::string prefix = std::string(kCmdStart) + ": ";
  std::string inner = core::HasPrefix(text, prefix) ? text.substr(prefix.size()) : text;
  if (core::HasPrefix(inner, prefix)) inner = inner.substr(prefix.size());
  const std::string run_status = " (" + err.cause().message() + ")";
  if (!err.cause().ok() && core::HasSuffix(inner, run_status)) inner.resize(inner.size() - run_status.size());
  return inner;
}

core::Logger& logger(const internal::Options& opts) { return opts.logger ? *opts.logger : core::StdLogger(); }

// The folder of the client's executable; a relative report is taken against the working folder.
core::Result<std::string> exeDir(const internal::Options& opts) {
  if (opts.exe_dir) return *opts.exe_dir;
  auto exe = core::ExecutablePath();
  if (!exe.ok()) return exe.error();
  std::string path = *exe;
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::ErrnoError("getwd", "", errno);
    path = core::JoinPath(cwd, path);
  }
  return core::DirName(path);
}

core::Result<std::string> firstExisting(const internal::Options& opts, const char* first, const char* second,
                                        const char* missing) {
  auto dir = exeDir(opts);
  if (!dir.ok()) return dir.error();
  for (const char* rel : {first, second}) {
    std::string cand = core::JoinPath(*dir, rel);
    if (internal::fileExists(cand)) return cand;
  }
  return core::Error::New(missing);
}

}  // namespace

namespace internal {

bool fileExists(const std::string& path) { return core::IsFile(path); }

core::Result<std::string> resolveEngineBin(const Options& opts) {
  return firstExisting(opts, kEngineFirst, kEngineSecond, kMsgEngineMissing);
}

core::Result<std::string> resolveBundledOllama(const Options& opts) {
  // Beside the client first (a bundle), then where the engine also looks: the PATH (an installed
  // package in /usr/bin, Ollama's own installer in /usr/local/bin).
  auto beside = firstExisting(opts, kOllamaFirst, kOllamaSecond, kMsgRuntimeMissing);
  if (beside.ok()) return beside;
  auto found = core::LookPath(kOllamaSecond);
  if (found.ok()) return *found;
  return beside;
}

core::Result<void> runEngineCommand(const core::ContextPtr& ctx, const std::string& engine, const std::string& word) {
  core::ProcessOptions launch;
  launch.argv = {engine, word};
  launch.env = engineEnv();
  launch.stdout_mode = core::Output::kCapture;
  launch.combine_output = true;
  auto run = core::RunProcess(ctx, launch);
  core::Error run_err;
  std::string output;
  if (!run.ok()) {
    run_err = run.error();
  } else {
    run_err = run->exit_error;
    output = core::TrimSpaceCopy(withoutLogStamps(run->out));
  }
  if (run_err.ok()) return core::Ok();
  if (!output.empty()) return core::Errorf(kMsgCommandWithOutput, word, output, run_err);
  return core::Errorf(kMsgCommand, word, run_err);
}

namespace {

// The engine this process started with "run", leader of its own process group. Until its waiter
// has seen it end, its pid (and so its group id) cannot belong to another process: signals sent
// under mu while !ended reach only our engine and what it started.
struct StartedEngine {
  explicit StartedEngine(pid_t p) : pid(p) {}
  const pid_t pid;
  core::Mutex mu;
  std::condition_variable cv;
  bool ended GUARDED_BY(mu) = false;

  // false when it had already ended.
  bool signalGroup(int sig) {
    core::MutexLock lock(mu);
    if (ended) return false;
    ::kill(-pid, sig);
    return true;
  }
  bool waitEnded(core::Duration d) {
    core::MutexLock lock(mu);
    return lock.WaitFor(cv, d, [this]() REQUIRES(mu) { return ended; });
  }
};

struct LastStarted {
  core::Mutex mu;
  std::shared_ptr<StartedEngine> engine GUARDED_BY(mu);
};
LastStarted& lastStarted() {
  static LastStarted last;
  return last;
}

}  // namespace

core::Result<void> startEngineForeground(const std::string& engine, const Options& opts) {
  core::ProcessOptions launch;
  launch.argv = {engine, kCmdRun};
  launch.env = engineEnv();
  launch.stdout_mode = core::Output::kDiscard;
  launch.stderr_mode = core::Output::kDiscard;
  launch.new_process_group = true;  // so that stopping it reaches the inference server it starts
  auto child = core::Child::Start(launch);
  if (!child.ok()) return child.error();
  const pid_t pid = (*child)->pid();
  if (opts.on_foreground_start) opts.on_foreground_start(pid);
  auto started = std::make_shared<StartedEngine>(pid);
  {
    LastStarted& last = lastStarted();
    core::MutexLock lock(last.mu);
    last.engine = started;
  }
  // The one thread allowed to outlive its starter: it only collects the engine's exit status, so
  // the finished process does not linger as a zombie. It first waits without reaping, so that
  // `ended` turns true before the pid can be reused. The next repair's "stop" stops this engine,
  // and StopStartedEngine when the client ends.
  std::thread([c = std::move(*child), started]() mutable {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(started->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      core::MutexLock lock(started->mu);
      started->ended = true;
    }
    started->cv.notify_all();
    c->Wait();
  }).detach();
  return core::Ok();
}

bool stopStartedEngine(core::Duration grace) {
  std::shared_ptr<StartedEngine> started;
  {
    LastStarted& last = lastStarted();
    core::MutexLock lock(last.mu);
    started = std::move(last.engine);
    last.engine.reset();
  }
  if (!started || !started->signalGroup(SIGTERM)) return false;
  if (!started->waitEnded(grace)) {
    started->signalGroup(SIGKILL);
    started->waitEnded(grace);
  }
  return true;
}

core::Result<void> waitForAPI(const core::ContextPtr& ctx, const std::string& host, core::Duration limit,
                              const Progress& progress, const Options& opts) {
  const auto deadline = core::Clock::now() + limit;
  for (int attempt = 1; core::Clock::now() < deadline; ++attempt) {
    if (ctx->Done()) return ctx->Err();
    if (attempt == 1 || attempt % 3 == 0) progress(kReportConnecting);
    auto probe_ctx = core::Context::WithTimeout(ctx, opts.probe_limit);
    auto probe = ollama::ProbeAPI(probe_ctx, host);
    probe_ctx->Cancel();
    if (probe.ok()) return core::Ok();
    if (!core::SleepFor(ctx, opts.probe_pause)) return ctx->Err();
  }
  return core::Error::New(kMsgNoResponse);
}

core::Error wrapRepairError(const core::Error& err) {
  if (err.ok()) return err;
  return core::Error::New(core::Sprintf(kMsgCouldNotStart, err.message()));
}

core::Result<void> repairAndWait(const core::ContextPtr& ctx, const std::string& host, const Progress& progress_in,
                                 const Options& opts) {
  const Progress progress = progress_in ? progress_in : [](const std::string&) {};
  auto ollama_bin = resolveBundledOllama(opts);
  if (!ollama_bin.ok()) return ollama_bin.error();
  auto engine = resolveEngineBin(opts);
  if (!engine.ok()) return engine.error();
  logger(opts).Printf(kLogRepairUsing, *engine);

  progress(kReportStopping);
  (void)runEngineCommand(ctx, *engine, kCmdStop);  // nothing to stop is the usual case

  progress(kReportRegistering);
  if (auto r = runEngineCommand(ctx, *engine, kCmdInstall); !r.ok()) {
    logger(opts).Printf(kLogInstallFailed, r.error());
    progress(kOutcomeNotRegistered);
  }

  progress(kReportStarting);
  auto started = runEngineCommand(ctx, *engine, kCmdStart);
  if (!started.ok()) {
    logger(opts).Printf(kLogStartFailed, started.error());
    progress(kOutcomeSessionOnly);
  }

  // A service manager that refused to start the engine will not bring it up by waiting.
  if (started.ok() && waitForAPI(ctx, host, opts.wait_limit, progress, opts).ok()) return core::Ok();

  progress(kReportRestarting);
  auto failure = [&](const core::Error& last) {
    if (started.ok()) return wrapRepairError(last);
    return wrapRepairError(core::Errorf(kMsgServiceFailed, serviceCause(started.error()), last));
  };
  if (auto r = startEngineForeground(*engine, opts); !r.ok()) return failure(r.error());
  if (auto r = waitForAPI(ctx, host, opts.fallback_wait_limit, progress, opts); !r.ok()) return failure(r.error());
  return core::Ok();
}

}  // namespace internal

core::Result<std::string> ResolveEngineBin() { return internal::resolveEngineBin({}); }

core::Result<std::string> ResolveBundledOllama() { return internal::resolveBundledOllama({}); }

core::Result<void> RepairAndWait(const core::ContextPtr& ctx, const std::string& host, const Progress& progress) {
  return internal::repairAndWait(ctx, host, progress, {});
}

bool StopStartedEngine(core::Duration grace) { return internal::stopStartedEngine(grace); }

core::Result<std::string> EngineDataDir(const std::string& configured) {
  if (!configured.empty()) return configured;
#if defined(__APPLE__)
  auto home = core::UserHomeDir();
  if (!home.ok()) return home.error();
  return core::JoinPath(*home, kDataSubdir);
#else
  auto base = core::UserConfigDir();
  if (!base.ok()) return base.error();
  return core::JoinPath(*base, kDataSubdir);
#endif
}

core::Result<LogTail> EngineLogTail(const std::string& configured_data_dir, size_t max_lines, size_t max_bytes) {
  auto dir = EngineDataDir(configured_data_dir);
  if (!dir.ok()) return dir.error();
  LogTail tail;
  tail.path = core::JoinPath(core::JoinPath(*dir, kLogsSubdir), kServerErrLog);
  auto lines = core::TailLines(tail.path, max_lines, max_bytes);
  if (!lines.ok()) return tail;
  tail.lines = std::move(*lines);
  return tail;
}

}  // namespace zelvorant::localengine
