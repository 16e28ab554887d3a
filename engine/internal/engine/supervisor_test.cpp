// The supervisor against the real stand-in for Ollama (ollama-stub), with its waits shortened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "engine/internal/engine/engine.hpp"
#include "engine/internal/engine/engine_testutil.hpp"

// Runs the supervisor on a second thread against real child processes and judges it by its log
// lines, process ids and log files. A test first adjusts the options, configuration and
// environment, then calls start(), which hands copies of the first two to a new supervisor; later
// changes to them do not reach it. Captured log lines act as the meeting points between the two
// threads. Cancelling the context ends Run, and its result may be read only after the thread is
// joined. Cases that loop over several setups repeat this whole cycle with a log of their own.
extern char** environ;

namespace zelvorant::engine {
namespace {

using enginetest::EnvGuard;
using enginetest::LogCapture;
using enginetest::PidIn;
using enginetest::ProcessGone;
using enginetest::TempDir;
using enginetest::WriteText;
using namespace std::chrono_literals;

// Holds one supervisor and the thread that runs it. Members are destroyed in reverse order of
// declaration, so sup_ goes before log_, to whose logger it keeps a pointer through its options.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probed URL and the child's listen address are built from the same port; if they
    // differed, a healthy child would never be seen as ready.
    const int port = enginetest::FreePort();
    cfg_.APIBase = "http://127.0.0.1:" + std::to_string(port);
    cfg_.OllamaHost = "127.0.0.1:" + std::to_string(port);
    cfg_.DataDir = tmp_ / "data";
    cfg_.ModelsDir = tmp_ / "data/models";
    cfg_.OllamaBin = enginetest::StubPath();
    // The tick sets how often the API is probed and the logs are checked for rotation once the
    // initial start is over.
    opts_.tick = 300ms;
    opts_.tick_probe = 2s;
    opts_.initial_probe = 1s;
    opts_.start_limit = 20s;
    opts_.ready_probe = 1s;
    opts_.ready_pause = 100ms;
    opts_.restart_pause = 200ms;
    // With these two values the restart delays run 100ms, 200ms, 400ms and then stay at 400ms,
    // since each doubling is capped. Several tests expect these exact texts in the log.
    opts_.backoff_initial = 100ms;
    opts_.backoff_max = 400ms;
    opts_.stop_grace = 5s;
    opts_.logger = &log_.logger();
    // Keep the stub's own switches out of the way unless a test sets them.
    for (const char* k : {"OLLAMA_STUB_HANG", "OLLAMA_STUB_HANG_FILE", "OLLAMA_STUB_EXIT_AFTER_MS",
                          "OLLAMA_STUB_IGNORE_SIGTERM", "OLLAMA_STUB_RUNNER", "OLLAMA_STUB_STATUS_VERSION"}) {
      env_.Unset(k);
    }
  }
  // Runs after a failed ASSERT too, so the thread is joined before its std::thread member is
  // destroyed; destroying a joinable one would terminate the test program.
  void TearDown() override { cancelAndJoin(); }

  // May be called again within a test, but only after cancelAndJoin(): the old supervisor is
  // destroyed here, and assigning to a std::thread that is still joinable terminates the program.
  void start() {
    sup_ = std::make_unique<Supervisor>(cfg_, opts_);
    ctx_ = core::Context::WithCancel(core::Context::Background());
    // result_ is written on the runner thread without a lock. The join in cancelAndJoin() is what
    // makes reading it afterwards well ordered.
    runner_ = std::thread([this] { result_ = sup_->Run(ctx_); });
  }
  // Can be called repeatedly, or before start(), because joinable() is then false. The cancel has
  // to come before the join, since Run keeps looping until its context ends.
  void cancelAndJoin() {
    if (runner_.joinable()) {
      ctx_->Cancel();
      runner_.join();
    }
  }
  core::Result<void> stop() {
    cancelAndJoin();
    return result_;
  }
  std::string line(const char* fmt, const std::string& arg) { return core::Sprintf(fmt, arg); }

  TempDir tmp_;
  EnvGuard env_;
  Config cfg_;
  SupervisorOptions opts_;
  LogCapture log_;
  std::unique_ptr<Supervisor> sup_;
  core::ContextPtr ctx_;
  std::thread runner_;
  core::Result<void> result_;
};

TEST_F(SupervisorTest, StartsItsOwnChildAndKillsItWhenCancelled) {
  start();
  // This line is logged only after a probe succeeded while the child was alive, so the pid, the
  // files and the health can be checked from here on without further waiting.
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] inference API ready at " + cfg_.APIBase)) << log_.Text();
  auto lines = log_.Lines();
  // A plain start logs at least the settings line, the started line and the ready line, in that
  // order. The failed first probe that leads to the start is not logged.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[zelvorant-engine] data=" + cfg_.DataDir + " models=" + cfg_.ModelsDir +
                          " api=" + cfg_.APIBase + "\n"),
            std::string::npos)
      << lines[0];
  auto started = log_.Matching("[zelvorant-engine] started " + cfg_.OllamaBin + " serve pid=");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(core::HasSuffix(started[0], " host=" + cfg_.OllamaHost + "\n")) << started[0];
  const pid_t pid = static_cast<pid_t>(PidIn(started[0]));
  EXPECT_EQ(sup_->ChildPID(), pid);
  EXPECT_TRUE(sup_->Healthy(core::Context::Background()));

  // The child got the listen address and models folder in force, and its output goes to the logs.
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "data/logs/ollama-serve.stderr.log").c_str(), &st), 0);
  // The mask drops the file type bits. The supervisor sets the mode again after opening, so the
  // result does not depend on the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_ / "data/logs/ollama-serve.stdout.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_ / "data/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log").find("listening on " + cfg_.OllamaHost),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.ModelsDir));

  auto r = stop();
  // An orderly stop is still reported as an error, because Run returns the error of its ended
  // context.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(log_.Matching("[zelvorant-engine] stopped ollama serve pid=" + std::to_string(pid) + "\n").size(), 1u);
  EXPECT_TRUE(ProcessGone(pid)) << "child not killed and reaped";
  // stopChild() takes the record out before it signals, and ChildPID() gives 0 when there is no
  // record.
  EXPECT_EQ(sup_->ChildPID(), 0);
}

TEST_F(SupervisorTest, ChildThatExitsIsRestartedAtOnceEvenDuringTheStartWindow) {
  // Only the exit watch can restart here: no tick comes, and the start window never closes.
  opts_.tick = 1h;
  // Readiness can therefore not time out; the wait between two ready probes must itself notice the
  // exit of the child.
  opts_.start_limit = 1h;
  const std::string hang = tmp_ / "hang";
  WriteText(hang, "");
  env_.Set("OLLAMA_STUB_HANG_FILE", hang);
  start();
  // The child is recorded before this line is logged, so ChildPID() already gives its id here.
  ASSERT_TRUE(log_.WaitFor("started ")) << log_.Text();
  const pid_t first = sup_->ChildPID();
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(log_.WaitFor("started ", 2)) << log_.Text();
  EXPECT_EQ(log_.Matching("[zelvorant-engine] ollama serve pid=" + std::to_string(first) +
                          " exited (signal: killed) — restarting in 100ms\n")
                .size(),
            1u)
      << log_.Text();
  // The exit is collected before the delay begins, so by the time a second child is started the
  // first is no longer even a zombie.
  EXPECT_TRUE(ProcessGone(first)) << "the dead child was not collected";
  // The second child was started while the file still existed; removing it lets that child go on
  // to serve, without another restart.
  std::filesystem::remove(hang);
  ASSERT_TRUE(log_.WaitFor("inference API ready at " + cfg_.APIBase)) << log_.Text();

  // A serving child killed: back within one delay, the next one doubled.
  const pid_t second = sup_->ChildPID();
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(log_.WaitFor("inference API ready at", 2)) << log_.Text();
  EXPECT_EQ(log_.Matching("pid=" + std::to_string(second) + " exited (signal: killed) — restarting in 200ms\n").size(),
            1u)
      << log_.Text();
  // With a tick of one hour no health check has run. The initial start did fail, but Run leaves
  // its error unlogged when the child has exited, because the exit path reports it.
  EXPECT_TRUE(log_.Matching("health check failed").empty()) << log_.Text();
  EXPECT_TRUE(log_.Matching("initial start").empty()) << log_.Text();
  const pid_t third = sup_->ChildPID();
  EXPECT_TRUE(sup_->Healthy(core::Context::Background()));
  cancelAndJoin();
  EXPECT_TRUE(ProcessGone(third));
}

// Checks the delay sequence from both sides: children that die young make it grow, children that
// live past the reset time bring it back to the start.
TEST_F(SupervisorTest, CrashLoopBacksOffAndStartsOverAfterLongService) {
  struct Case {
    const char* name;
    const char* exit_after_ms;
    core::Duration reset;
    std::vector<std::string> delays;
  };
  // In the first case a life of about 50ms never reaches the reset of 1h, so the delay doubles
  // from 100ms and stops at min(800ms, 400ms). In the second, 400ms of life exceeds the reset of
  // 200ms, so each exit sets the delay back to 100ms before it is used.
  const std::vector<Case> cases = {
      {"crash loop doubles up to the cap", "50", 1h, {"100ms", "200ms", "400ms", "400ms"}},
      {"a child that served long enough resets it", "400", 200ms, {"100ms", "100ms", "100ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    opts_.logger = &log.logger();
    opts_.backoff_reset = c.reset;
    env_.Set("OLLAMA_STUB_EXIT_AFTER_MS", c.exit_after_ms);
    start();
    ASSERT_TRUE(log.WaitFor(" exited (exit status 3) — restarting in ", c.delays.size())) << log.Text();
    // Must come before the log of this case leaves scope, as the running supervisor writes through
    // a pointer to its logger.
    cancelAndJoin();
    std::vector<std::string> delays;
    for (const auto& l : log.Matching(" exited (exit status 3) — restarting in ")) {
      // Takes the last word without the line break. For a text ending in "in 100ms\n" the last
      // space is followed by six characters, and the length leaves out the final one, giving
      // "100ms".
      delays.push_back(l.substr(l.rfind(' ') + 1, l.size() - l.rfind(' ') - 2));
    }
    // Further exits may be logged between the wait and the cancel, so only the expected number of
    // delays is compared.
    delays.resize(c.delays.size());
    EXPECT_EQ(delays, c.delays) << log.Text();
  }
}

// Covers both ways through stopChild(): the server ends on SIGTERM, or the grace runs out and
// SIGKILL follows. In both the runner has to end too, which works because signals go to the whole
// process group.
TEST_F(SupervisorTest, StopEndsTheServerAndItsRunnersWithinTheGrace) {
  struct Case {
    const char* name;
    bool ignores_term;
  };
  for (const Case& c : {Case{"well-behaved", false}, Case{"ignores SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    opts_.logger = &log.logger();
    // The product's grace for the server that stops (an idle kept-alive connection may delay it a
    // little); a short one for the server that never will.
    opts_.stop_grace = c.ignores_term ? 1s : 10s;
    env_.Set("OLLAMA_STUB_RUNNER", "1");
    env_.Set("OLLAMA_STUB_IGNORE_SIGTERM", c.ignores_term ? "1" : "0");
    // The logs are appended to, so without this the second case would find the runner id of the
    // first case's server, the first match in the file.
    std::filesystem::remove_all(tmp_ / "data/logs");
    start();
    ASSERT_TRUE(log.WaitFor("inference API ready at")) << log.Text();
    const pid_t child = sup_->ChildPID();
    const std::string err = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
    const auto k = err.find("ollama-stub: runner pid=");
    ASSERT_NE(k, std::string::npos) << err;
    const pid_t runner = static_cast<pid_t>(PidIn(err.substr(k)));
    ASSERT_FALSE(enginetest::ProcessEnded(runner));

    cancelAndJoin();
    EXPECT_TRUE(ProcessGone(child));
    // The supervisor kills the group but waits only for the server itself, so the runner may end
    // slightly later; hence a wait rather than an immediate check.
    EXPECT_TRUE(enginetest::WaitEnded(runner)) << "runner outlived the server";
    EXPECT_EQ(log.Matching("[zelvorant-engine] ollama serve pid=" + std::to_string(child) +
                           " still running 1s after SIGTERM — killing it\n")
                  .size(),
              c.ignores_term ? 1u : 0u)
        << log.Text();
    if (!c.ignores_term) {
      EXPECT_TRUE(log.Matching("still running").empty()) << log.Text();
    }
    EXPECT_EQ(log.Matching("stopped ollama serve pid=" + std::to_string(child) + "\n").size(), 1u);
    // Confirms that the stub really ignored the signal in the second case and not in the first;
    // otherwise the kill after the grace would not have been put to the test.
    const std::string after = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
    EXPECT_EQ(after.find("ignoring SIGTERM") != std::string::npos, c.ignores_term) << after;
  }
}

TEST_F(SupervisorTest, RunnersOfAServerThatDiedGoWithIt) {
  env_.Set("OLLAMA_STUB_RUNNER", "1");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Text();
  const std::string err = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
  const pid_t runner = static_cast<pid_t>(PidIn(err.substr(err.find("runner pid="))));
  // Signals the server alone and not its group, so the runner is still there until the exit path
  // kills the group before collecting the server.
  ASSERT_EQ(::kill(sup_->ChildPID(), SIGKILL), 0);
  ASSERT_TRUE(log_.WaitFor("inference API ready at", 2)) << log_.Text();
  EXPECT_TRUE(enginetest::WaitEnded(runner)) << "runner orphaned by the restart";
}

TEST_F(SupervisorTest, AddressHeldByAnotherProgramIsNamedAndBackedOff) {
  struct Case {
    const char* name;
    bool answers_404;  // another HTTP server, else a socket that only holds the port
    std::string reason;
  };
  // The two reasons come from different sources. A socket that gives no HTTP answer leaves the
  // probe without a status, so the cause is taken from the end of the child's error log; a 404 is
  // found by the probe, which is asked first.
  const std::vector<Case> cases = {
      {"port bound", false, "address already in use"},
      {"answers, not as Ollama", true, "it answers GET /api/version with HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    opts_.logger = &log.logger();
    std::unique_ptr<enginetest::HeldPort> held;
    std::unique_ptr<core::Child> other;
    if (c.answers_404) {
      core::ProcessOptions launch;
      launch.argv = {cfg_.OllamaBin, "serve"};
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      env = internal::childEnv(env, cfg_);
      // Added to this copy of the environment only. The supervisor builds its children's
      // environment from that of the process, so they do not get the switch.
      env.push_back("OLLAMA_STUB_STATUS_VERSION=404");
      launch.env = env;
      launch.stdout_mode = core::Output::kDiscard;
      auto started = core::Child::Start(launch);
      ASSERT_TRUE(started.ok());
      other = std::move(*started);
      // The other server must hold the port before the supervisor starts, or the supervisor's own
      // child could bind it first.
      enginetest::WaitUntil([&] { return internal::versionStatus(core::Context::Background(), cfg_.APIBase).ok(); });
    } else {
      held = std::make_unique<enginetest::HeldPort>(std::stoi(cfg_.OllamaHost.substr(cfg_.OllamaHost.rfind(':') + 1)));
    }
    start();
    const std::string want = "[zelvorant-engine] " + cfg_.OllamaHost +
                             " is held by another program that is not an Ollama server (" + c.reason +
                             ") — retrying in ";
    ASSERT_TRUE(log.WaitFor(want, 3)) << log.Text();
    cancelAndJoin();
    auto lines = log.Matching(want);
    // The first failure waits 100ms and the second 200ms, so a held port goes through the same
    // growing delay as a crash.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(core::HasSuffix(lines[0], want + "100ms\n")) << lines[0];
    EXPECT_TRUE(core::HasSuffix(lines[1], want + "200ms\n")) << lines[1];
    EXPECT_TRUE(log.Matching("ready at").empty()) << log.Text();
    // For each exit either the held-address line or the plain exit line is logged, not both.
    EXPECT_TRUE(log.Matching(" exited (").empty()) << log.Text();
    if (other) {
      other->Signal(SIGKILL);
      other->Wait();
    }
  }
}

// Rotation runs before the child's logs are opened. The error log has 307 bytes, over the cap of
// 256: ".1" is renamed over ".2", which drops the oldest text, the log is copied to ".1" and then
// emptied. With two copies kept, no ".3" appears.
TEST_F(SupervisorTest, LogsAreRotatedAtTheCap) {
  opts_.log_cap = 256;
  opts_.log_keep = 2;
  const std::string big(300, 'x');
  WriteText(tmp_ / "data/logs/ollama-serve.stderr.log", "oldest\n" + big);
  WriteText(tmp_ / "data/logs/ollama-serve.stderr.log.1", "older\n");
  WriteText(tmp_ / "data/logs/ollama-serve.stderr.log.2", "dropped\n");
  WriteText(tmp_ / "data/logs/ZELVORANTEngine.err.log", "engine\n" + big);
  WriteText(tmp_ / "data/logs/small.log", "small\n");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Text();
  cancelAndJoin();
  EXPECT_EQ(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log.1"), "oldest\n" + big);
  EXPECT_EQ(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log.2"), "older\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/logs/ollama-serve.stderr.log.3"));
  // The log was emptied before the child opened it, so the child's first line is at the very
  // start.
  const std::string now = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
  EXPECT_TRUE(core::HasPrefix(now, "ollama-stub listening on")) << now;
  // Every name in the folder that ends in ".log" is rotated, not just the two logs of the child.
  // Nothing writes to this one during the test, so it stays empty.
  EXPECT_EQ(enginetest::ReadAll(tmp_ / "data/logs/ZELVORANTEngine.err.log.1"), "engine\n" + big);
  EXPECT_EQ(enginetest::ReadAll(tmp_ / "data/logs/ZELVORANTEngine.err.log"), "");
  EXPECT_EQ(enginetest::ReadAll(tmp_ / "data/logs/small.log"), "small\n");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/logs/small.log.1"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "data/logs/ollama-serve.stderr.log.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Rotation copies the file and truncates it in place instead of renaming it, so an open descriptor
// still points at the live log. The writer needs O_APPEND: without it the next write would land at
// offset 100 and leave a gap of zero bytes before it.
TEST_F(SupervisorTest, RotationKeepsTheWritersDescriptor) {
  // A writer with an append descriptor, as the child and the service manager hold theirs.
  const std::string path = tmp_ / "w.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const std::string first(100, 'a');
  ASSERT_EQ(::write(fd, first.data(), first.size()), 100);
  internal::rotateIfLarge(path, 50, 3);
  ASSERT_EQ(::write(fd, "after\n", 6), 6);
  ::close(fd);
  EXPECT_EQ(enginetest::ReadAll(path + ".1"), first);
  EXPECT_EQ(enginetest::ReadAll(path), "after\n");
  internal::rotateIfLarge(path, 50, 3);  // below the cap: untouched
  EXPECT_EQ(enginetest::ReadAll(path), "after\n");
}

TEST_F(SupervisorTest, AdoptsAServerThatAlreadyAnswersAndReplacesItWhenItStops) {
  core::ProcessOptions launch;
  launch.argv = {cfg_.OllamaBin, "serve"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  launch.env = internal::childEnv(env, cfg_);
  launch.stdout_mode = core::Output::kDiscard;
  auto outside = core::Child::Start(launch);
  ASSERT_TRUE(outside.ok());
  // The server has to answer before the supervisor makes its one initial probe, or that probe
  // would fail and a child would be started.
  enginetest::WaitUntil([&] { return ProbeAPI(core::Context::Background(), cfg_.APIBase).ok(); });

  start();
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] inference API already healthy at " + cfg_.APIBase + "\n"))
      << log_.Text();
  // A few ticks pass on the adopted server without any child being started.
  std::this_thread::sleep_for(opts_.tick * 3);
  EXPECT_TRUE(log_.Matching("started ").empty()) << log_.Text();
  // An adopted server has no record in the supervisor, which therefore can neither signal it nor
  // watch for its exit; only a failed tick shows that it is gone.
  EXPECT_EQ(sup_->ChildPID(), 0);

  (*outside)->Signal(SIGKILL);
  (*outside)->Wait();
  ASSERT_TRUE(log_.WaitFor("inference API ready at " + cfg_.APIBase)) << log_.Text();
  EXPECT_EQ(log_.Matching("health check failed: ").size(), 1u);
  EXPECT_EQ(log_.Matching("started ").size(), 1u);
  // Nothing of ours was running, so nothing was stopped before the restart.
  EXPECT_TRUE(log_.Matching("stopped ").empty());
}

TEST_F(SupervisorTest, ChildThatNeverBecomesReadyIsLeftRunningUntilTheNextFailedTick) {
  // Every child hangs while the file exists; it goes once the first tick has found the API down.
  const std::string hang = tmp_ / "hang";
  WriteText(hang, "");
  env_.Set("OLLAMA_STUB_HANG_FILE", hang);
  // The initial start gives up after about 1.5s. The ticker is created only after that, so the
  // first tick follows some 4s after the time-out, not 4s after start().
  opts_.start_limit = 1500ms;
  opts_.ready_probe = 300ms;
  opts_.tick_probe = 300ms;
  opts_.tick = 4s;  // room to look at the hung child before the first tick
  start();

  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] initial start: timed out waiting for " + cfg_.APIBase +
                           ": cannot reach inference API at " + cfg_.APIBase + " ("))
      << log_.Text();
  const pid_t first = sup_->ChildPID();
  ASSERT_GT(first, 0);
  // A time-out during the start does not stop the child; that is left to the failed health check,
  // which stops it before starting another.
  EXPECT_FALSE(ProcessGone(first));

  ASSERT_TRUE(log_.WaitFor("health check failed: ")) << log_.Text();
  std::filesystem::remove(hang);
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Text();
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_NE(sup_->ChildPID(), first);

  // In order: started, timed out, tick failed, the hung child stopped, a new one started.
  std::vector<std::string> order;
  for (const auto& l : log_.Lines()) {
    // Reduces each log line to the event it reports, so the order can be compared without ids and
    // addresses.
    for (const char* key : {"started ", "initial start: ", "health check failed", "stopped ", "ready at"}) {
      if (l.find(key) != std::string::npos) order.push_back(key);
    }
  }
  // The first five events are fixed and the last must be the ready line. What lies between is left
  // open, as a further attempt may be needed before a child serves.
  ASSERT_GE(order.size(), 6u) << log_.Text();
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"started ", "initial start: ", "health check failed", "stopped ", "started "}));
  EXPECT_EQ(order.back(), "ready at");
  EXPECT_EQ(log_.Matching("stopped ollama serve pid=" + std::to_string(first) + "\n").size(), 1u);
}

TEST_F(SupervisorTest, CancellingDuringTheInitialStartReturnsAndReapsTheChild) {
  env_.Set("OLLAMA_STUB_HANG", "1");
  // Far longer than the test should take, so it is the cancel and not the time-out that ends the
  // start.
  opts_.start_limit = std::chrono::seconds(120);
  start();
  ASSERT_TRUE(log_.WaitFor("started ")) << log_.Text();
  const pid_t pid = sup_->ChildPID();
  auto r = stop();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_TRUE(ProcessGone(pid));
  // The child is still alive when the start is cut short, so Run logs the error as a failed
  // initial start before its loop sees the ended context and stops the child.
  EXPECT_EQ(log_.Matching("[zelvorant-engine] initial start: context canceled\n").size(), 1u) << log_.Text();
}

TEST_F(SupervisorTest, LogFilesAreAppendedNeverTruncated) {
  WriteText(tmp_ / "data/logs/ollama-serve.stdout.log", "earlier out\n");
  WriteText(tmp_ / "data/logs/ollama-serve.stderr.log", "earlier err\n");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Text();
  ::kill(sup_->ChildPID(), SIGKILL);
  ASSERT_TRUE(log_.WaitFor("inference API ready at", 2)) << log_.Text();
  cancelAndJoin();
  EXPECT_TRUE(core::HasPrefix(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stdout.log"), "earlier out\n"));
  const std::string err = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
  EXPECT_TRUE(core::HasPrefix(err, "earlier err\n")) << err;
  // Both children wrote their ready line into the same file.
  size_t n = 0;
  // Searching on from k + 1 steps past the match just counted, so the loop moves forward and ends
  // at npos.
  for (size_t k = err.find("listening on"); k != std::string::npos; k = err.find("listening on", k + 1)) ++n;
  EXPECT_EQ(n, 2u) << err;
}

TEST_F(SupervisorTest, StartFailureIsLoggedAndTheWatchGoesOn) {
  cfg_.OllamaBin = tmp_ / "not-executable";
  // Mode 0644 has no execute bit, so the program cannot be started and no child is ever recorded.
  WriteText(cfg_.OllamaBin, "data", 0644);
  start();
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] initial start: start " + cfg_.OllamaBin + " serve: ")) << log_.Text();
  // Waiting for the second such line shows that the loop survives a failed restart: after the
  // pause it returns to its ticks, finds the API down again and makes another attempt.
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] restart failed: start " + cfg_.OllamaBin + " serve: ", 2))
      << log_.Text();
  auto r = stop();
  EXPECT_TRUE(core::IsCanceled(r.error()));
}

// A regular file stands where a folder is needed. In the first case it is the parent of the models
// folder; in the second it is the data folder itself, while the models folder can be created, so
// Run gets as far as the logs folder.
TEST_F(SupervisorTest, DirectoryFailuresEndRunBeforeAnyChild) {
  struct Case {
    const char* name;
    std::string data, models, want_prefix;
  };
  WriteText(tmp_ / "file", "x");
  const std::vector<Case> cases = {
      {"models", tmp_ / "ok", tmp_ / "file/models", "create models dir: mkdir " + (tmp_ / "file")},
      {"logs", tmp_ / "file", tmp_ / "ok/models", "create logs dir: mkdir " + (tmp_ / "file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = cfg_;
    cfg.DataDir = c.data;
    cfg.ModelsDir = c.models;
    Supervisor sup(cfg, opts_);
    // Runs on the test's own thread with a context that is never cancelled, so the call returns
    // only because the failure comes before the loop.
    auto r = sup.Run(core::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::HasPrefix(r.error().message(), c.want_prefix)) << r.error().message();
  }
  // Both failures are returned before the settings line, the first thing Run logs.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SupervisorTest, ChildEnvironmentHoldsEachOllamaKeyOnceAndNoSecret) {
  env_.Set("OLLAMA_HOST", "  127.0.0.1:1  ");
  env_.Set("OLLAMA_MODELS", "/elsewhere");
  env_.Set("ZELVORANT_PASSWORD", "hunter2");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Text();
  // On Linux this file shows the environment given at exec, as entries that end in a zero byte.
  // Waiting for the ready line ensures that the exec has already happened.
  const std::string environ_text = enginetest::ReadAll("/proc/" + std::to_string(sup_->ChildPID()) + "/environ");
  std::vector<std::string> hosts, models;
  for (const auto& kv : core::Split(environ_text, '\0')) {
    if (core::HasPrefix(kv, "OLLAMA_HOST=")) hosts.push_back(kv);
    if (core::HasPrefix(kv, "OLLAMA_MODELS=")) models.push_back(kv);
  }
  // Comparing whole lists also catches a duplicate: an inherited entry left beside the configured
  // one would make two.
  EXPECT_EQ(hosts, std::vector<std::string>{"OLLAMA_HOST=" + cfg_.OllamaHost});
  EXPECT_EQ(models, std::vector<std::string>{"OLLAMA_MODELS=" + cfg_.ModelsDir});
  EXPECT_EQ(environ_text.find("ZELVORANT_PASSWORD"), std::string::npos);
  // The value is searched for as well as the key, so it would also be found under another name.
  EXPECT_EQ(environ_text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace zelvorant::engine
