#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "engine/internal/engine/engine.hpp"

extern char** environ;

namespace zelvorant::engine {

namespace {

constexpr char kLogsSubdir[] = "logs";
constexpr char kStdoutLog[] = "ollama-serve.stdout.log";
constexpr char kStderrLog[] = "ollama-serve.stderr.log";
constexpr char kServeArg[] = "serve";
constexpr char kLogExt[] = ".log";
constexpr unsigned kDirMode = 0755;
// The logs can hold prompts and paths of the user: owner only.
constexpr unsigned kLogsDirMode = 0700;
constexpr unsigned kLogMode = 0600;
// How much of the end of the child's error log is searched for the cause of its exit.
constexpr off_t kExitTail = 16 * 1024;
constexpr char kAddressInUse[] = "address already in use";

constexpr char kMsgCreateModels[] = "create models dir: %w";
constexpr char kMsgCreateLogs[] = "create logs dir: %w";
constexpr char kMsgOpenStdout[] = "open stdout log: %w";
constexpr char kMsgOpenStderr[] = "open stderr log: %w";
constexpr char kMsgStartFailed[] = "start %s serve: %w";
constexpr char kMsgTimedOut[] = "timed out waiting for %s: %v";
constexpr char kMsgExited[] = "ollama serve pid=%d exited";
constexpr char kWhyAnswersOther[] = "it answers GET /api/version with HTTP %d";

constexpr char kLogStarting[] = "[zelvorant-engine] data=%s models=%s api=%s";
constexpr char kLogInitialStart[] = "[zelvorant-engine] initial start: %v";
constexpr char kLogCheckFailed[] = "[zelvorant-engine] health check failed: %v — restarting";
constexpr char kLogRestartFailed[] = "[zelvorant-engine] restart failed: %v";
constexpr char kLogAdopted[] = "[zelvorant-engine] inference API already healthy at %s";
constexpr char kLogReady[] = "[zelvorant-engine] inference API ready at %s";
constexpr char kLogStarted[] = "[zelvorant-engine] started %s serve pid=%d host=%s";
constexpr char kLogStopped[] = "[zelvorant-engine] stopped ollama serve pid=%d";
constexpr char kLogExited[] = "[zelvorant-engine] ollama serve pid=%d exited (%v) — restarting in %s";
constexpr char kLogPortTaken[] =
    "[zelvorant-engine] %s is held by another program that is not an Ollama server (%s) — retrying in %s";
constexpr char kLogStubborn[] = "[zelvorant-engine] ollama serve pid=%d still running %s after SIGTERM — killing it";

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
    // Files left by earlier versions were readable by everyone.
    (void)::fchmod(fd_, kLogMode);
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
  // When the next tick is due (possibly already past).
  core::Clock::time_point Next() const { return firstGridPointAfter(last_taken_); }
  void Take() { last_taken_ = core::Clock::now(); }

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

off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The end of a file from offset `from` on, at most `max` bytes.
std::string readTail(const std::string& path, off_t from, off_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size > from) {
    from = std::max(from, st.st_size - max);
    out.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = ::pread(fd, out.data(), out.size(), from);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return out;
}

bool copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kLogMode);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w;
    }
  }
  if (out >= 0) {
    (void)::fchmod(out, kLogMode);
    ::close(out);
  }
  ::close(in);
  return ok;
}

}  // namespace

namespace internal {

void rotateIfLarge(const std::string& path, std::int64_t cap, int keep) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < cap) return;
  if (keep > 0) {
    for (int i = keep - 1; i >= 1; --i) {
      (void)::rename((path + "." + std::to_string(i)).c_str(), (path + "." + std::to_string(i + 1)).c_str());
    }
    // A copy that failed half-way is still better than a disk that fills.
    (void)copyFile(path, path + ".1");
  }
  (void)::truncate(path.c_str(), 0);
}

}  // namespace internal

// One started child. The watcher thread waits for the exit without collecting it, so the process
// id (and its group) cannot be reused while the supervisor may still signal it.
struct Supervisor::Running {
  std::unique_ptr<core::Child> child;
  pid_t pid = 0;
  core::Clock::time_point started;
  off_t err_log_start = 0;  // size of the error log when the child started
  std::thread watcher;
  bool exited = false;  // guarded by Supervisor::mu_
};

Supervisor::Supervisor(Config cfg, SupervisorOptions opts)
    : cfg_(std::move(cfg)), opts_(opts), next_delay_(opts_.backoff_initial) {}

Supervisor::~Supervisor() { stopChild(); }

core::Logger& Supervisor::log() const { return opts_.logger ? *opts_.logger : core::StdLogger(); }

bool Supervisor::Healthy(const core::ContextPtr& ctx) const { return ProbeAPI(ctx, cfg_.APIBase).ok(); }

pid_t Supervisor::ChildPID() const {
  core::MutexLock lock(mu_);
  return cmd_ ? cmd_->pid : 0;
}

bool Supervisor::childExited() const {
  core::MutexLock lock(mu_);
  return cmd_ && cmd_->exited;
}

Supervisor::Wake Supervisor::waitUntil(const core::ContextPtr& ctx, core::Clock::time_point until) {
  // The hook may run on another thread after it was removed, so its flag is shared; and it may run
  // on this thread inside Done(), so Done() is never called while mu_ is held.
  auto ended = std::make_shared<bool>(false);
  const uint64_t hook = ctx->AddDoneHook([this, ended] {
    core::MutexLock lock(mu_);
    *ended = true;
    cv_.notify_all();
  });
  Wake wake = Wake::kTime;
  {
    core::MutexLock lock(mu_);
    lock.WaitUntil(cv_, until, [&]() REQUIRES(mu_) {
      if (*ended) return true;
      if (cmd_ && cmd_->exited) {
        wake = Wake::kChildExit;
        return true;
      }
      return false;
    });
  }
  ctx->RemoveDoneHook(hook);
  // A context that ended wins: nothing is restarted on the way out.
  if (ctx->Done()) return Wake::kDone;
  return wake;
}

void Supervisor::rotateLogs() const {
  const std::string logs = core::JoinPath(cfg_.DataDir, kLogsSubdir);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (core::HasSuffix(path, kLogExt)) internal::rotateIfLarge(path, opts_.log_cap, opts_.log_keep);
  }
}

core::Result<void> Supervisor::Run(const core::ContextPtr& ctx) {
  if (auto r = core::MkdirAll(cfg_.ModelsDir, kDirMode); !r.ok()) return core::Errorf(kMsgCreateModels, r.error());
  const std::string logs = core::JoinPath(cfg_.DataDir, kLogsSubdir);
  if (auto r = core::MkdirAll(logs, kLogsDirMode); !r.ok()) return core::Errorf(kMsgCreateLogs, r.error());
  (void)::chmod(logs.c_str(), kLogsDirMode);  // made 0755 by earlier versions
  log().Printf(kLogStarting, cfg_.DataDir, cfg_.ModelsDir, cfg_.APIBase);

  // A child that died during the start is reported by the exit path below, with its status.
  if (auto r = ensureServing(ctx); !r.ok() && !childExited()) log().Printf(kLogInitialStart, r.error());

  Ticker ticker(opts_.tick);
  for (;;) {
    const Wake wake = waitUntil(ctx, ticker.Next());
    if (wake == Wake::kDone) break;
    if (wake == Wake::kChildExit) {
      if (!restartAfterExit(ctx)) break;
      continue;
    }
    ticker.Take();
    rotateLogs();
    auto probe_ctx = core::Context::WithTimeout(ctx, opts_.tick_probe);
    auto probe = ProbeAPI(probe_ctx, cfg_.APIBase);
    probe_ctx->Cancel();
    if (probe.ok()) continue;
    // A probe cut short by our own end is no reason to start another child.
    if (ctx->Done()) break;
    if (childExited()) continue;  // the exit path restarts it
    log().Printf(kLogCheckFailed, probe.error());
    stopChild();
    if (!restart(ctx)) break;
  }
  stopChild();
  return ctx->Err();
}

bool Supervisor::restart(const core::ContextPtr& ctx) {
  auto start_ctx = core::Context::WithTimeout(ctx, opts_.start_limit);
  auto started = startAndWait(start_ctx);
  start_ctx->Cancel();
  if (ctx->Done()) return false;
  if (started.ok() || childExited()) return true;
  log().Printf(kLogRestartFailed, started.error());
  return waitUntil(ctx, core::Clock::now() + opts_.restart_pause) != Wake::kDone;
}

bool Supervisor::restartAfterExit(const core::ContextPtr& ctx) {
  std::unique_ptr<Running> ended;
  {
    core::MutexLock lock(mu_);
    ended.swap(cmd_);
  }
  if (!ended) return true;
  // Runners the server started go with it; the group id is still the child's while it is unreaped.
  ::killpg(ended->pid, SIGKILL);
  ended->watcher.join();
  const core::ProcessResult result = ended->child->Wait();
  const std::string taken = portTakenReason(ctx, *ended);
  if (core::Clock::now() - ended->started >= opts_.backoff_reset) next_delay_ = opts_.backoff_initial;
  const core::Duration delay = next_delay_;
  next_delay_ = std::min(next_delay_ * 2, opts_.backoff_max);
  const std::string delay_text = core::FormatDuration(delay);
  if (!taken.empty()) {
    log().Printf(kLogPortTaken, cfg_.OllamaHost, taken, delay_text);
  } else {
    const core::Error status = result.exit_error ? result.exit_error : core::Error::New("exit status 0");
    log().Printf(kLogExited, static_cast<long long>(ended->pid), status, delay_text);
  }
  if (!core::SleepFor(ctx, delay)) return false;
  return restart(ctx);
}

std::string Supervisor::portTakenReason(const core::ContextPtr& ctx, const Running& ended) {
  // Someone else answers at the address, and not as Ollama does.
  auto probe_ctx = core::Context::WithTimeout(ctx, opts_.ready_probe);
  auto status = internal::versionStatus(probe_ctx, cfg_.APIBase);
  probe_ctx->Cancel();
  if (status.ok() && *status != 200) return core::Sprintf(kWhyAnswersOther, *status);
  const std::string err_log = core::JoinPath(core::JoinPath(cfg_.DataDir, kLogsSubdir), kStderrLog);
  const std::string tail = core::ToLowerUnicode(readTail(err_log, ended.err_log_start, kExitTail));
  if (core::Contains(tail, kAddressInUse)) return kAddressInUse;
  return "";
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
  const pid_t pid = ChildPID();
  const auto deadline = core::Clock::now() + opts_.start_limit;
  while (!ctx->Done()) {
    if (childExited()) return core::Errorf(kMsgExited, static_cast<long long>(pid));
    auto probe_ctx = core::Context::WithTimeout(ctx, opts_.ready_probe);
    auto probe = ProbeAPI(probe_ctx, cfg_.APIBase);
    probe_ctx->Cancel();
    // An answer while our child is already gone comes from some other program.
    if (childExited()) return core::Errorf(kMsgExited, static_cast<long long>(pid));
    if (probe.ok()) {
      log().Printf(kLogReady, cfg_.APIBase);
      return core::Ok();
    }
    if (core::Clock::now() > deadline) return core::Errorf(kMsgTimedOut, cfg_.APIBase, probe.error());
    if (waitUntil(ctx, core::Clock::now() + opts_.ready_pause) == Wake::kDone) return ctx->Err();
  }
  return ctx->Err();
}

core::Result<void> Supervisor::startChild() {
  {
    core::MutexLock lock(mu_);
    if (cmd_) return core::Ok();
  }
  // Only Run's thread starts children, so nobody can start one between the check and the record.
  rotateLogs();
  core::ProcessOptions launch;
  launch.argv = {cfg_.OllamaBin, kServeArg};
  launch.env = internal::childEnv(processEnv(), cfg_);
  // Its own group, so a stop reaches the runners it starts; and it dies with this thread, so a
  // killed engine never leaves a server behind that a later engine would adopt and never stop.
  launch.new_process_group = true;
  launch.die_with_parent = true;
  const std::string logs = core::JoinPath(cfg_.DataDir, kLogsSubdir);
  const std::string err_path = core::JoinPath(logs, kStderrLog);
  AppendFile out, err;
  if (auto r = out.Open(core::JoinPath(logs, kStdoutLog)); !r.ok()) return core::Errorf(kMsgOpenStdout, r.error());
  if (auto r = err.Open(err_path); !r.ok()) return core::Errorf(kMsgOpenStderr, r.error());
  launch.stdout_mode = core::Output::kFd;
  launch.stdout_fd = out.fd();
  launch.stderr_mode = core::Output::kFd;
  launch.stderr_fd = err.fd();
  auto running = std::make_unique<Running>();
  running->err_log_start = fileSize(err_path);
  running->started = core::Clock::now();
  auto child = core::Child::Start(launch);
  if (!child.ok()) return core::Errorf(kMsgStartFailed, cfg_.OllamaBin, child.error());
  // The child holds its own copies of the two files; ours close as `out` and `err` go.
  running->pid = (*child)->pid();
  running->child = std::move(*child);
  Running* watched = running.get();
  running->watcher = std::thread([this, watched] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(watched->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    core::MutexLock lock(mu_);
    watched->exited = true;
    cv_.notify_all();
  });
  const pid_t pid = running->pid;
  {
    core::MutexLock lock(mu_);
    cmd_ = std::move(running);
  }
  log().Printf(kLogStarted, cfg_.OllamaBin, static_cast<long long>(pid), cfg_.OllamaHost);
  return core::Ok();
}

void Supervisor::stopChild() {
  std::unique_ptr<Running> c;
  {
    // The record is cleared in one step; the signals and the waits run without holding it.
    core::MutexLock lock(mu_);
    c.swap(cmd_);
  }
  if (!c) return;
  const pid_t pid = c->pid;
  core::MutexLock lock(mu_);
  // Signals go out only while the child is unreaped, so they can never reach a reused id.
  if (!c->exited) ::killpg(pid, SIGTERM);
  if (!lock.WaitFor(cv_, opts_.stop_grace, [&] { return c->exited; })) {
    lock.Unlock();
    log().Printf(kLogStubborn, static_cast<long long>(pid), core::FormatDuration(opts_.stop_grace));
    lock.Lock();
    ::killpg(pid, SIGKILL);
    lock.Wait(cv_, [&] { return c->exited; });
  }
  lock.Unlock();
  // Runners that outlived the server, or ignored the signal, go now.
  ::killpg(pid, SIGKILL);
  c->watcher.join();
  c->child->Wait();
  log().Printf(kLogStopped, static_cast<long long>(pid));
}

}  // namespace zelvorant::engine
