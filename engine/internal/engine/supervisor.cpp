#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "engine/internal/engine/engine.hpp"

extern char** environ;

namespace zelvorant::engine {

namespace {

constexpr char kLogsSubdir[] = "logs";
constexpr char kStdoutLog[] = "ollama-serve.stdout.log";
constexpr char kStderrLog[] = "ollama-serve.stderr.log";
constexpr char kServeArg[] = "serve";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kLogMode = 0644;

constexpr char kMsgCreateModels[] = "create models dir: %w";
constexpr char kMsgCreateLogs[] = "create logs dir: %w";
constexpr char kMsgOpenStdout[] = "open stdout log: %w";
constexpr char kMsgOpenStderr[] = "open stderr log: %w";
constexpr char kMsgStartFailed[] = "start %s serve: %w";
constexpr char kMsgTimedOut[] = "timed out waiting for %s: %v";

constexpr char kLogStarting[] = "[zelvorant-engine] data=%s models=%s api=%s";
constexpr char kLogInitialStart[] = "[zelvorant-engine] initial start: %v";
constexpr char kLogCheckFailed[] = "[zelvorant-engine] health check failed: %v — restarting";
constexpr char kLogRestartFailed[] = "[zelvorant-engine] restart failed: %v";
constexpr char kLogAdopted[] = "[zelvorant-engine] inference API already healthy at %s";
constexpr char kLogReady[] = "[zelvorant-engine] inference API ready at %s";
constexpr char kLogStarted[] = "[zelvorant-engine] started %s serve pid=%d host=%s";
constexpr char kLogStopped[] = "[zelvorant-engine] stopped ollama serve pid=%d";

// A file opened for appending, closed when the holder goes.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  core::Result<void> Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogMode);
    if (fd_ < 0) return core::ErrnoError("open", path, errno);
    return core::Ok();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// A periodic tick that never piles up: after a long handler at most one tick is pending, and the
// grid of tick times stays fixed from the start, as with a ticker whose channel holds one tick.
class Ticker {
 public:
  explicit Ticker(core::Duration period) : start_(core::Clock::now()), period_(period), last_taken_(start_) {}
  // Waits for the next tick; false when ctx ended first.
  bool Wait(const core::ContextPtr& ctx) {
    auto next = firstGridPointAfter(last_taken_);
    auto now = core::Clock::now();
    if (next > now && ctx->WaitFor(next - now)) return false;
    if (ctx->Done()) return false;
    last_taken_ = core::Clock::now();
    return true;
  }

 private:
  core::Clock::time_point firstGridPointAfter(core::Clock::time_point t) const {
    if (period_ <= core::Duration::zero()) return t;
    auto n = (t - start_) / period_ + 1;
    return start_ + n * period_;
  }
  const core::Clock::time_point start_;
  const core::Duration period_;
  core::Clock::time_point last_taken_;  // when the last tick was taken (start at first)
};

}  // namespace

Supervisor::Supervisor(Config cfg, SupervisorOptions opts) : cfg_(std::move(cfg)), opts_(opts) {}

core::Logger& Supervisor::log() const { return opts_.logger ? *opts_.logger : core::StdLogger(); }

bool Supervisor::Healthy(const core::ContextPtr& ctx) const { return ProbeAPI(ctx, cfg_.APIBase).ok(); }

pid_t Supervisor::ChildPID() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->pid() : 0;
}

core::Result<void> Supervisor::Run(const core::ContextPtr& ctx) {
  if (auto r = core::MkdirAll(cfg_.ModelsDir, kDirMode); !r.ok()) return core::Errorf(kMsgCreateModels, r.error());
  const std::string logs = core::JoinPath(cfg_.DataDir, kLogsSubdir);
  if (auto r = core::MkdirAll(logs, kDirMode); !r.ok()) return core::Errorf(kMsgCreateLogs, r.error());
  log().Printf(kLogStarting, cfg_.DataDir, cfg_.ModelsDir, cfg_.APIBase);

  if (auto r = ensureServing(ctx); !r.ok()) log().Printf(kLogInitialStart, r.error());

  Ticker ticker(opts_.tick);
  for (;;) {
    if (!ticker.Wait(ctx)) break;
    auto probe_ctx = core::Context::WithTimeout(ctx, opts_.tick_probe);
    auto probe = ProbeAPI(probe_ctx, cfg_.APIBase);
    probe_ctx->Cancel();
    if (probe.ok()) continue;
    // A probe cut short by our own end is no reason to start another child.
    if (ctx->Done()) break;
    log().Printf(kLogCheckFailed, probe.error());
    stopChild();
    auto start_ctx = core::Context::WithTimeout(ctx, opts_.start_limit);
    auto started = startAndWait(start_ctx);
    start_ctx->Cancel();
    if (!started.ok()) {
      log().Printf(kLogRestartFailed, started.error());
      if (!core::SleepFor(ctx, opts_.restart_pause)) break;
    }
  }
  stopChild();
  return ctx->Err();
}

core::Result<void> Supervisor::ensureServing(const core::ContextPtr& ctx) {
  auto probe_ctx = core::Context::WithTimeout(ctx, opts_.initial_probe);
  auto probe = ProbeAPI(probe_ctx, cfg_.APIBase);
  probe_ctx->Cancel();
  if (probe.ok()) {
    log().Printf(kLogAdopted, cfg_.APIBase);
    return core::Ok();
  }
  return startAndWait(ctx);
}

core::Result<void> Supervisor::startAndWait(const core::ContextPtr& ctx) {
  if (auto r = startChild(); !r.ok()) return r;
  const auto deadline = core::Clock::now() + opts_.start_limit;
  while (!ctx->Done()) {
    auto probe_ctx = core::Context::WithTimeout(ctx, opts_.ready_probe);
    auto probe = ProbeAPI(probe_ctx, cfg_.APIBase);
    probe_ctx->Cancel();
    if (probe.ok()) {
      log().Printf(kLogReady, cfg_.APIBase);
      return core::Ok();
    }
    if (core::Clock::now() > deadline) return core::Errorf(kMsgTimedOut, cfg_.APIBase, probe.error());
    if (!core::SleepFor(ctx, opts_.ready_pause)) return ctx->Err();
  }
  return ctx->Err();
}

core::Result<void> Supervisor::startChild() {
  pid_t pid = 0;
  {
    // Held across the start so two callers can never both start a child; fork/exec is bounded
    // (the start reports back as soon as exec has happened), and nothing is logged under it.
    std::lock_guard lock(mu_);
    if (cmd_) return core::Ok();
    core::ProcessOptions launch;
    launch.argv = {cfg_.OllamaBin, kServeArg};
    launch.env = internal::childEnv(processEnv(), cfg_);
    const std::string logs = core::JoinPath(cfg_.DataDir, kLogsSubdir);
    AppendFile out, err;
    if (auto r = out.Open(core::JoinPath(logs, kStdoutLog)); !r.ok()) return core::Errorf(kMsgOpenStdout, r.error());
    if (auto r = err.Open(core::JoinPath(logs, kStderrLog)); !r.ok()) return core::Errorf(kMsgOpenStderr, r.error());
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = out.fd();
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = err.fd();
    auto child = core::Child::Start(launch);
    if (!child.ok()) return core::Errorf(kMsgStartFailed, cfg_.OllamaBin, child.error());
    // The child holds its own copies of the two files; ours close as `out` and `err` go.
    pid = (*child)->pid();
    cmd_ = std::move(*child);
  }
  log().Printf(kLogStarted, cfg_.OllamaBin, static_cast<long long>(pid), cfg_.OllamaHost);
  return core::Ok();
}

void Supervisor::stopChild() {
  std::unique_ptr<core::Child> child;
  {
    // The record is cleared in one step; the kill and the wait run without the lock.
    std::lock_guard lock(mu_);
    child.swap(cmd_);
  }
  if (!child) return;
  const pid_t pid = child->pid();
  child->Signal(SIGKILL);
  child->Wait();
  log().Printf(kLogStopped, static_cast<long long>(pid));
}

}  // namespace zelvorant::engine
