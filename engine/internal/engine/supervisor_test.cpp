// The supervisor against the real stand-in for Ollama (ollama-stub), with its waits shortened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "engine/internal/engine/engine.hpp"
#include "engine/internal/engine/engine_testutil.hpp"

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

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = enginetest::FreePort();
    cfg_.APIBase = "http://127.0.0.1:" + std::to_string(port);
    cfg_.OllamaHost = "127.0.0.1:" + std::to_string(port);
    cfg_.DataDir = tmp_ / "data";
    cfg_.ModelsDir = tmp_ / "data/models";
    cfg_.OllamaBin = enginetest::StubPath();
    opts_.tick = 300ms;
    opts_.tick_probe = 2s;
    opts_.initial_probe = 1s;
    opts_.start_limit = 20s;
    opts_.ready_probe = 1s;
    opts_.ready_pause = 100ms;
    opts_.restart_pause = 200ms;
    opts_.logger = &log_.logger();
    // Keep the stub's own switches out of the way unless a test sets them.
    env_.Unset("OLLAMA_STUB_HANG");
    env_.Unset("OLLAMA_STUB_HANG_FILE");
  }
  void TearDown() override { cancelAndJoin(); }

  void start() {
    sup_ = std::make_unique<Supervisor>(cfg_, opts_);
    ctx_ = core::Context::WithCancel(core::Context::Background());
    runner_ = std::thread([this] { result_ = sup_->Run(ctx_); });
  }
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
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] inference API ready at " + cfg_.APIBase)) << log_.Joined();
  auto lines = log_.Lines();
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
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((tmp_ / "data/logs/ollama-serve.stdout.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log").find("listening on " + cfg_.OllamaHost),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.ModelsDir));

  auto r = stop();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(log_.Matching("[zelvorant-engine] stopped ollama serve pid=" + std::to_string(pid) + "\n").size(), 1u);
  EXPECT_TRUE(ProcessGone(pid)) << "child not killed and reaped";
  EXPECT_EQ(sup_->ChildPID(), 0);
}

TEST_F(SupervisorTest, RestartsAChildKilledWithSIGKILL) {
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Joined();
  const pid_t first = sup_->ChildPID();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(log_.WaitFor("inference API ready at", 2)) << log_.Joined();
  auto failed = log_.Matching("[zelvorant-engine] health check failed: cannot reach inference API at " + cfg_.APIBase +
                              " (");
  ASSERT_GE(failed.size(), 1u);
  EXPECT_TRUE(core::HasSuffix(failed[0], ") — restarting\n")) << failed[0];
  EXPECT_EQ(log_.Matching("stopped ollama serve pid=" + std::to_string(first) + "\n").size(), 1u);
  auto started = log_.Matching("started " + cfg_.OllamaBin + " serve pid=");
  ASSERT_EQ(started.size(), 2u);
  const pid_t second = static_cast<pid_t>(PidIn(started[1]));
  EXPECT_NE(second, first);
  EXPECT_EQ(sup_->ChildPID(), second);
  EXPECT_TRUE(sup_->Healthy(core::Context::Background()));
  cancelAndJoin();
  EXPECT_TRUE(ProcessGone(second));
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
  for (int i = 0; i < 600 && !ProbeAPI(core::Context::Background(), cfg_.APIBase).ok(); ++i) {
    std::this_thread::sleep_for(100ms);
  }

  start();
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] inference API already healthy at " + cfg_.APIBase + "\n"))
      << log_.Joined();
  // A few ticks pass on the adopted server without any child being started.
  std::this_thread::sleep_for(opts_.tick * 3);
  EXPECT_TRUE(log_.Matching("started ").empty()) << log_.Joined();
  EXPECT_EQ(sup_->ChildPID(), 0);

  (*outside)->Signal(SIGKILL);
  (*outside)->Wait();
  ASSERT_TRUE(log_.WaitFor("inference API ready at " + cfg_.APIBase)) << log_.Joined();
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
  opts_.start_limit = 1500ms;
  opts_.ready_probe = 300ms;
  opts_.tick_probe = 300ms;
  opts_.tick = 4s;  // room to look at the hung child before the first tick
  start();

  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] initial start: timed out waiting for " + cfg_.APIBase +
                           ": cannot reach inference API at " + cfg_.APIBase + " ("))
      << log_.Joined();
  const pid_t first = sup_->ChildPID();
  ASSERT_GT(first, 0);
  EXPECT_FALSE(ProcessGone(first));

  ASSERT_TRUE(log_.WaitFor("health check failed: ")) << log_.Joined();
  std::filesystem::remove(hang);
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Joined();
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_NE(sup_->ChildPID(), first);

  // In order: started, timed out, tick failed, the hung child stopped, a new one started.
  std::vector<std::string> order;
  for (const auto& l : log_.Lines()) {
    for (const char* key : {"started ", "initial start: ", "health check failed", "stopped ", "ready at"}) {
      if (l.find(key) != std::string::npos) order.push_back(key);
    }
  }
  ASSERT_GE(order.size(), 6u) << log_.Joined();
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"started ", "initial start: ", "health check failed", "stopped ", "started "}));
  EXPECT_EQ(order.back(), "ready at");
  EXPECT_EQ(log_.Matching("stopped ollama serve pid=" + std::to_string(first) + "\n").size(), 1u);
}

TEST_F(SupervisorTest, CancellingDuringTheInitialStartReturnsAndReapsTheChild) {
  env_.Set("OLLAMA_STUB_HANG", "1");
  opts_.start_limit = std::chrono::seconds(120);
  start();
  ASSERT_TRUE(log_.WaitFor("started ")) << log_.Joined();
  const pid_t pid = sup_->ChildPID();
  auto r = stop();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(log_.Matching("[zelvorant-engine] initial start: context canceled\n").size(), 1u) << log_.Joined();
}

TEST_F(SupervisorTest, LogFilesAreAppendedNeverTruncated) {
  WriteText(tmp_ / "data/logs/ollama-serve.stdout.log", "earlier out\n");
  WriteText(tmp_ / "data/logs/ollama-serve.stderr.log", "earlier err\n");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Joined();
  ::kill(sup_->ChildPID(), SIGKILL);
  ASSERT_TRUE(log_.WaitFor("inference API ready at", 2)) << log_.Joined();
  cancelAndJoin();
  EXPECT_TRUE(core::HasPrefix(enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stdout.log"), "earlier out\n"));
  const std::string err = enginetest::ReadAll(tmp_ / "data/logs/ollama-serve.stderr.log");
  EXPECT_TRUE(core::HasPrefix(err, "earlier err\n")) << err;
  // Both children wrote their ready line into the same file.
  size_t n = 0;
  for (size_t k = err.find("listening on"); k != std::string::npos; k = err.find("listening on", k + 1)) ++n;
  EXPECT_EQ(n, 2u) << err;
}

TEST_F(SupervisorTest, StartFailureIsLoggedAndTheWatchGoesOn) {
  cfg_.OllamaBin = tmp_ / "not-executable";
  WriteText(cfg_.OllamaBin, "data", 0644);
  start();
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] initial start: start " + cfg_.OllamaBin + " serve: ")) << log_.Joined();
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] restart failed: start " + cfg_.OllamaBin + " serve: ", 2))
      << log_.Joined();
  auto r = stop();
  EXPECT_TRUE(core::IsCanceled(r.error()));
}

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
    auto r = sup.Run(core::Context::Background());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::HasPrefix(r.error().message(), c.want_prefix)) << r.error().message();
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SupervisorTest, ChildEnvironmentHoldsEachOllamaKeyOnce) {
  env_.Set("OLLAMA_HOST", "  127.0.0.1:1  ");
  env_.Set("OLLAMA_MODELS", "/elsewhere");
  start();
  ASSERT_TRUE(log_.WaitFor("inference API ready at")) << log_.Joined();
  const std::string environ_text = enginetest::ReadAll("/proc/" + std::to_string(sup_->ChildPID()) + "/environ");
  std::vector<std::string> hosts, models;
  for (const auto& kv : core::Split(environ_text, '\0')) {
    if (core::HasPrefix(kv, "OLLAMA_HOST=")) hosts.push_back(kv);
    if (core::HasPrefix(kv, "OLLAMA_MODELS=")) models.push_back(kv);
  }
  EXPECT_EQ(hosts, std::vector<std::string>{"OLLAMA_HOST=" + cfg_.OllamaHost});
  EXPECT_EQ(models, std::vector<std::string>{"OLLAMA_MODELS=" + cfg_.ModelsDir});
}

}  // namespace
}  // namespace zelvorant::engine
