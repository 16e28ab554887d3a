#include "pkg/localengine/localengine.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "pkg/localengine/localengine_internal.hpp"
#include "pkg/ollama/ollama.hpp"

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
constexpr char kMsgRuntimeMissing[] = "the local inference runtime was not found — please reinstall ZELVORANT HELM";
constexpr char kMsgNoResponse[] = "local AI engine did not respond in time";
constexpr char kMsgCommandWithOutput[] = "%s: %s (%w)";
constexpr char kMsgCommand[] = "%s: %w";
constexpr char kMsgWindowsSecurity[] =
    "Windows security may be blocking the AI engine. Open Windows Security → Virus & threat protection → "
    "Protection history, then allow ZELVORANT HELM and ZELVORANT Local Engine. After that, tap the repair button "
    "again";
constexpr char kMsgCouldNotStart[] =
    "we could not start the local AI engine automatically. If Windows asked to block anything, allow ZELVORANT "
    "HELM, then tap the repair button below";
constexpr const char* kSecurityHints[] = {"access is denied", "blocked", "operation did not complete successfully"};

constexpr char kReportStopping[] = "Stopping the local AI engine…";
constexpr char kReportRegistering[] = "Registering your local AI engine…";
constexpr char kReportStarting[] = "Starting your local AI engine…";
constexpr char kReportRestarting[] = "Restarting the AI engine in the background…";
constexpr char kReportConnecting[] = "Connecting to your local AI engine…";

constexpr char kLogRepairUsing[] = "[localengine] repair using engine binary: %s";
constexpr char kLogInstallFailed[] = "[localengine] service install: %v";
constexpr char kLogStartFailed[] = "[localengine] service start: %v";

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
  return firstExisting(opts, kOllamaFirst, kOllamaSecond, kMsgRuntimeMissing);
}

core::Result<void> runEngineCommand(const core::ContextPtr& ctx, const std::string& engine, const std::string& word) {
  core::ProcessOptions launch;
  launch.argv = {engine, word};
  launch.stdout_mode = core::Output::kCapture;
  launch.combine_output = true;
  auto run = core::RunProcess(ctx, launch);
  core::Error run_err;
  std::string output;
  if (!run.ok()) {
    run_err = run.error();
  } else {
    run_err = run->exit_error;
    output = core::TrimSpaceCopy(run->out);
  }
  if (run_err.ok()) return core::Ok();
  if (!output.empty()) return core::Errorf(kMsgCommandWithOutput, word, output, run_err);
  return core::Errorf(kMsgCommand, word, run_err);
}

core::Result<void> startEngineForeground(const std::string& engine, const Options& opts) {
  core::ProcessOptions launch;
  launch.argv = {engine, kCmdRun};
  launch.stdout_mode = core::Output::kDiscard;
  launch.stderr_mode = core::Output::kDiscard;
  auto child = core::Child::Start(launch);
  if (!child.ok()) return child.error();
  if (opts.on_foreground_start) opts.on_foreground_start((*child)->pid());
  // The one thread allowed to outlive its starter: it only collects the engine's exit status, so
  // the finished process does not linger as a zombie. The client never stops this engine.
  std::thread([c = std::move(*child)]() mutable { c->Wait(); }).detach();
  return core::Ok();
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
  const std::string text = core::ToLowerUnicode(err.message());
  for (const char* hint : kSecurityHints) {
    if (core::Contains(text, hint)) return core::Error::New(kMsgWindowsSecurity);
  }
  return core::Error::New(kMsgCouldNotStart);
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
  if (auto r = runEngineCommand(ctx, *engine, kCmdInstall); !r.ok()) logger(opts).Printf(kLogInstallFailed, r.error());

  progress(kReportStarting);
  if (auto r = runEngineCommand(ctx, *engine, kCmdStart); !r.ok()) logger(opts).Printf(kLogStartFailed, r.error());

  if (waitForAPI(ctx, host, opts.wait_limit, progress, opts).ok()) return core::Ok();

  progress(kReportRestarting);
  if (auto r = startEngineForeground(*engine, opts); !r.ok()) return wrapRepairError(r.error());
  if (auto r = waitForAPI(ctx, host, opts.fallback_wait_limit, progress, opts); !r.ok()) {
    return wrapRepairError(r.error());
  }
  return core::Ok();
}

}  // namespace internal

core::Result<std::string> ResolveEngineBin() { return internal::resolveEngineBin({}); }

core::Result<std::string> ResolveBundledOllama() { return internal::resolveBundledOllama({}); }

core::Result<void> RepairAndWait(const core::ContextPtr& ctx, const std::string& host, const Progress& progress) {
  return internal::repairAndWait(ctx, host, progress, {});
}

}  // namespace zelvorant::localengine
