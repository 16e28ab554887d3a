// Repairs against a fake engine script laid out beside a fake executable folder, a loopback server
// that counts probes, and, end to end, the real zelvorant-engine supervising the real ollama-stub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/localengine/localengine.hpp"
#include "pkg/localengine/localengine_internal.hpp"
#include "pkg/ollama/ollama.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::localengine {
namespace {

using testsupport::EnvGuard;
using testsupport::LogCapture;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The engine's own test helpers are private to it; these few are what the repairs need.
constexpr auto kPatience = testsupport::kWait;
std::string StubPath() { return std::string(ZV_BIN_DIR) + "/ollama-stub"; }
std::string EnginePath() { return std::string(ZV_BIN_DIR) + "/zelvorant-engine"; }
// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but has
// not been collected still exists, so this turns true only once its parent has waited for it. An
// error other than ESRCH, such as a refused permission, counts as still there.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
// An unreadable or absent file gives the same empty text as an empty one. TearDown and calls()
// depend on this when no command ever ran.
std::string ReadAll(const std::string& path) {
  auto text = core::ReadFile(path);
  return text.ok() ? *text : std::string();
}
// Missing parent folders are created and an old file is replaced, so a test can rewrite the same
// script for each case.
void WriteText(const std::string& path, const std::string& text, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
  // This replaces the mode outright, so 0755 comes out as 0755 whatever the umask is. The stream
  // above is closed by then, which matters because a script still open for writing may be refused
  // when executed.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// These progress texts are compared byte for byte with what the repair reports, down to the single
// "…" character.
const std::string kStopping = "Stopping the local AI engine…";
const std::string kRegistering = "Registering your local AI engine…";
const std::string kStarting = "Starting your local AI engine…";
const std::string kConnecting = "Connecting to your local AI engine…";
const std::string kRestarting = "Restarting the AI engine in the background…";
// This is reported after a failed install, before the start is tried.
const std::string kNotRegistered = "Not registered: the service manager refused it.";
const std::string kSessionOnly =
    "Service manager unavailable — running for this session only; it stops when you quit ZELVORANT HELM.";
// Builds the sentence expected from wrapRepairError around a given cause, so the tests spell the
// fixed part only once.
std::string couldNotStart(const std::string& cause) {
  return "we could not start the local AI engine automatically (" + cause + "). Tap the repair button below to try again";
}
// The exit status here belongs to the engine's own message. The client adds the status of the
// engine command after it, so the log line for a refused start ends with "(exit status 1)" twice.
const std::string kNoBus =
    "Failed to start ZELVORANT Local Engine: Failed to connect to bus: No medium found (exit status 1)";

// Records its command word. "start" can launch the stub in the background (the service route
// working), "run" can become the stub (the foreground fallback working).
constexpr char kFakeEngine[] =
    "#!/bin/sh\n"
    "echo \"$1\" >> \"$FAKE_ENGINE_CALLS\"\n"
    "env > \"$FAKE_ENGINE_CALLS.env\"\n"
    "case \"$1\" in\n"
    "  stop) echo 'stop: Failed to stop ZELVORANT Local Engine: not loaded' >&2; exit 1;;\n"
    "  install) if [ -n \"$FAKE_ENGINE_INSTALL_FAILS\" ]; then\n"
    "      echo 'install: Init already exists: /home/u/unit' >&2; exit 1; fi;;\n"
    "  start) if [ -n \"$FAKE_ENGINE_START_FAILS\" ]; then\n"
    "      echo \"2026/12/15 21:00:00 start: $FAKE_ENGINE_START_FAILS\" >&2; exit 1; fi\n"
    "    if [ -n \"$FAKE_ENGINE_START_SERVES\" ]; then\n"
    "      \"$FAKE_ENGINE_STUB\" serve >/dev/null 2>&1 & echo $! > \"$FAKE_ENGINE_PIDFILE\"; fi;;\n"
    "  run) if [ -n \"$FAKE_ENGINE_RUN_DEAF\" ]; then trap '' TERM\n"
    "      \"$FAKE_ENGINE_STUB\" serve >/dev/null 2>&1 & echo $! > \"$FAKE_ENGINE_PIDFILE\"; wait; fi\n"
    "    if [ -n \"$FAKE_ENGINE_RUN_SERVES\" ]; then exec \"$FAKE_ENGINE_STUB\" serve; fi; exit 1;;\n"
    "esac\n"
    "exit 0\n";

// Runs repairs against the fake engine script. Environment switches choose how the script behaves,
// opts_ shortens the waits, and the outcome is read from four places: reports_ for progress,
// calls() for the command words, log_ for log lines and foreground_ for the engines started with
// "run".
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    host_ = "http://127.0.0.1:" + std::to_string(port_);
    app_ = tmp_ / "app";
    // The script sits in the "engine" subfolder, the first place the lookup tries, and must be
    // executable because the repair runs it.
    WriteText(app_ + "/engine/zelvorant-engine", kFakeEngine, 0755);
    // An empty file is enough, because the repair only has to find the runtime. The script
    // launches the stub through FAKE_ENGINE_STUB instead.
    WriteText(app_ + "/engine/ollama", "", 0755);
    // Clears switches that may be inherited from the shell running the tests. The script checks
    // them with -n, so an unset switch and an empty one both mean off.
    for (const char* k :
         {"FAKE_ENGINE_INSTALL_FAILS", "FAKE_ENGINE_START_SERVES", "FAKE_ENGINE_RUN_SERVES", "FAKE_ENGINE_START_FAILS",
          "FAKE_ENGINE_RUN_DEAF"}) {
      env_.Unset(k);
    }
    // The script appends each command word to this file and overwrites "calls.env" beside it with
    // its environment, so that second file describes only the latest command.
    env_.Set("FAKE_ENGINE_CALLS", tmp_ / "calls");
    env_.Set("FAKE_ENGINE_STUB", StubPath());
    env_.Set("FAKE_ENGINE_PIDFILE", tmp_ / "stub.pid");
    // Names the same port as host_, so that a stub started by the script can serve the address the
    // repair probes.
    env_.Set("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_));
    env_.Set("OLLAMA_MODELS", tmp_ / "models");
    opts_.exe_dir = app_;
    // The service wait is short because many tests expect it to run out. The fallback wait is
    // generous because there the server is usually expected to come up.
    opts_.wait_limit = 1s;
    opts_.fallback_wait_limit = kPatience;
    opts_.probe_limit = 1s;
    opts_.probe_pause = 100ms;
    opts_.logger = &log_.logger();
    // Records the pid of each foreground engine, so tests can check on it and TearDown can end it.
    opts_.on_foreground_start = [this](pid_t pid) { foreground_.push_back(pid); };
  }
  // Ends whatever a test left running. The server in the pid file goes first: a deaf engine shell
  // ignores SIGTERM but sits in "wait" on that server, so it exits by itself once the server is
  // dead.
  void TearDown() override {
    std::string pid = ReadAll(tmp_ / "stub.pid");
    // SIGKILL is needed because a server started by the deaf script inherits the ignored SIGTERM.
    // The newline after the number is harmless, since stol stops at the first character that is
    // not a digit.
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
    // Signals every engine before waiting for one, so they shut down side by side. For a pid that
    // is already gone, kill just fails and the wait returns at once.
    for (pid_t p : foreground_) ::kill(p, SIGTERM);
    for (pid_t p : foreground_) waitGone(p);
  }
  // Drops the verdict of WaitUntil, so a test that cares must check ProcessGone again afterwards.
  static void waitGone(pid_t pid) {
    testsupport::WaitUntil([pid] { return ProcessGone(pid); });
  }
  // Goes through the internal entry point so that opts_ applies. reports_ is not cleared between
  // calls, so a second repair in one test adds to the first one's texts.
  core::Result<void> repair(const core::ContextPtr& ctx = core::Context::Background()) {
    return internal::repairAndWait(ctx, host_, [this](const std::string& t) { reports_.push_back(t); }, opts_);
  }
  // Gives one entry per line the script wrote, in order. The empty piece after the last newline is
  // dropped, and a missing file gives an empty list, which is how a test sees that no command ran.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : core::Split(ReadAll(tmp_ / "calls"), '\n')) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

  TempDir tmp_;
  EnvGuard env_;
  int port_ = 0;
  std::string host_, app_;
  internal::Options opts_;
  LogCapture log_;
  std::vector<std::string> reports_;
  // Pids in order of starting, so index 1 is the engine of the second repair in a test.
  std::vector<pid_t> foreground_;
};

TEST_F(RepairTest, ResolveLocations) {
  struct Case {
    const char* name;
    std::vector<std::string> files, dirs;
    std::string want_engine, want_ollama;  // "" means the failure message
  };
  const std::string engine_missing = "the bundled AI engine was not found — please reinstall ZELVORANT HELM";
  const std::string runtime_missing =
      "Ollama is not installed on this computer — get it from https://ollama.com/download, then check again";
  // The cases cover the order of preference and what counts as found. With both candidates present
  // the one under "engine/" wins, and a folder bearing the right name is passed over.
  const std::vector<Case> cases = {
      {"engine folder wins", {"engine/zelvorant-engine", "zelvorant-engine", "engine/ollama", "ollama"}, {},
       "engine/zelvorant-engine", "engine/ollama"},
      {"beside the client", {"zelvorant-engine", "ollama"}, {}, "zelvorant-engine", "ollama"},
      {"folders do not count", {}, {"engine/zelvorant-engine", "zelvorant-engine", "engine/ollama"}, "", ""},
      {"nothing", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so files from an earlier case cannot satisfy a later lookup.
    TempDir t;
    // Mode 0644 shows that the lookup beside the client asks only whether the file exists, not
    // whether it can be executed.
    for (const auto& f : c.files) WriteText(t / f, "", 0644);
    for (const auto& d : c.dirs) std::filesystem::create_directories(t / d);
    internal::Options o;
    o.exe_dir = t.path();
    auto engine = internal::resolveEngineBin(o);
    auto ollama = internal::resolveBundledOllama(o);
    if (c.want_engine.empty()) {
      ASSERT_FALSE(engine.ok());
      EXPECT_EQ(engine.error().message(), engine_missing);
    } else {
      ASSERT_TRUE(engine.ok());
      EXPECT_EQ(*engine, t / c.want_engine);
    }
    if (c.want_ollama.empty()) {
      ASSERT_FALSE(ollama.ok());
      EXPECT_EQ(ollama.error().message(), runtime_missing);
    } else {
      ASSERT_TRUE(ollama.ok());
      EXPECT_EQ(*ollama, t / c.want_ollama);
    }
  }
}

// An installed client (in /usr/bin) finds Ollama where its own installer put it, on the PATH.
TEST_F(RepairTest, OllamaOnThePathWhenNotBeside) {
  // The client folder stays empty, so the lookup beside the client fails and the PATH is the only
  // source left.
  TempDir client, bin;
  WriteText(bin / "ollama", "#!/bin/sh\n", 0755);
  // The test's folder comes first, so its ollama wins over one installed in the system folders.
  env_.Set("PATH", bin.path() + ":/usr/bin:/bin");
  internal::Options o;
  o.exe_dir = client.path();
  auto ollama = internal::resolveBundledOllama(o);
  ASSERT_TRUE(ollama.ok()) << ollama.error().message();
  EXPECT_EQ(*ollama, bin / "ollama");
}

TEST_F(RepairTest, MissingRuntimeFailsBeforeAnyCommand) {
  std::filesystem::remove(app_ + "/engine/ollama");
  auto r = repair();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Ollama is not installed on this computer — get it from https://ollama.com/download, then check again");
  // The check comes before everything else: no command, no progress text, not even the log line
  // naming the engine binary.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(log_.Lines().empty());

  // Swaps which program is missing, so the other message is expected.
  std::filesystem::remove(app_ + "/engine/zelvorant-engine");
  WriteText(app_ + "/engine/ollama", "", 0755);
  r = repair();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the bundled AI engine was not found — please reinstall ZELVORANT HELM");
}

TEST_F(RepairTest, ServiceRouteThatWorksNeedsNoFallback) {
  env_.Set("FAKE_ENGINE_START_SERVES", "1");
  // Raised from one second so that a slow start of the stub does not tip the repair into the
  // fallback.
  opts_.wait_limit = kPatience;
  auto r = repair();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The fake's "stop" exits 1 every time, yet install and start follow. The single log line
  // expected below shows that the failed stop is not logged either.
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "install", "start"}));
  // The stub may need a few probes; every report past "starting" is a connecting one.
  ASSERT_GE(reports_.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(reports_.begin(), reports_.begin() + 4),
            (std::vector<std::string>{kStopping, kRegistering, kStarting, kConnecting}));
  for (size_t i = 4; i < reports_.size(); ++i) EXPECT_EQ(reports_[i], kConnecting);
  EXPECT_TRUE(foreground_.empty());
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(core::HasSuffix(log_.Lines()[0], "[localengine] repair using engine binary: " + app_ +
                                                   "/engine/zelvorant-engine\n"));
}

TEST_F(RepairTest, FailedInstallIsLoggedAndStartStillRuns) {
  env_.Set("FAKE_ENGINE_INSTALL_FAILS", "1");
  env_.Set("FAKE_ENGINE_START_SERVES", "1");
  opts_.wait_limit = kPatience;
  ASSERT_TRUE(repair().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "install", "start"}));
  auto lines = log_.Matching("[localengine] service install: ");
  ASSERT_EQ(lines.size(), 1u);
  // "install: " appears three times for three reasons: the log label ends in it, runEngineCommand
  // puts the command word in front, and the engine's own output begins with it.
  EXPECT_TRUE(core::HasSuffix(
      lines[0], "[localengine] service install: install: install: Init already exists: /home/u/unit (exit status 1)\n"))
      << lines[0];
  EXPECT_TRUE(log_.Matching("service start").empty());
  // The step's real outcome follows it; the start that worked has none.
  EXPECT_EQ(std::vector<std::string>(reports_.begin(), reports_.begin() + 4),
            (std::vector<std::string>{kStopping, kRegistering, kNotRegistered, kStarting}));
  EXPECT_EQ(std::count(reports_.begin(), reports_.end(), kSessionOnly), 0);
}

// The engine a repair started in the foreground ends with the client, with what it started; one
// deaf to SIGTERM is killed after the grace.
TEST_F(RepairTest, TheForegroundEngineStopsWithTheClient) {
  struct Case {
    const char* name;
    const char* env;
  };
  const Case cases[] = {{"engine that ends on SIGTERM", "FAKE_ENGINE_RUN_SERVES"},
                        {"engine and server that ignore SIGTERM", "FAKE_ENGINE_RUN_DEAF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the list is emptied to make index 0 this case's engine. The
    // pid file is removed for the same reason, as only the deaf case writes one.
    foreground_.clear();
    std::filesystem::remove(tmp_ / "stub.pid");
    // Both switches are cleared before one is set, because the script looks at the deaf switch
    // first and would ignore the other.
    env_.Unset("FAKE_ENGINE_RUN_SERVES");
    env_.Unset("FAKE_ENGINE_RUN_DEAF");
    env_.Set(c.env, "1");
    auto r = repair();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(foreground_.size(), 1u);
    const pid_t engine = foreground_[0];
    EXPECT_FALSE(ProcessGone(engine));
    // In the first case the script has become the stub through exec, so SIGTERM ends it. In the
    // second, shell and server both ignore SIGTERM, and only the SIGKILL to the whole group after
    // 300 ms ends them.
    EXPECT_TRUE(StopStartedEngine(300ms));
    waitGone(engine);
    EXPECT_TRUE(ProcessGone(engine));
    // Empty in the first case, where engine and server are the same process and were checked
    // above.
    const std::string server = ReadAll(tmp_ / "stub.pid");
    if (!server.empty()) {
      const pid_t pid = static_cast<pid_t>(std::stol(server));
      waitGone(pid);
      EXPECT_TRUE(ProcessGone(pid)) << "the server the engine started was left running";
    }
    // Polls, as the port may go on answering for a moment after the signals.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !ollama::ProbeAPI(core::Context::Background(), host_).ok(); }));
    EXPECT_FALSE(StopStartedEngine(300ms)) << "nothing left to stop";
  }
}

TEST_F(RepairTest, SilentServiceFallsBackToTheForegroundEngine) {
  // "start" still exits 0 but launches nothing, so the one-second service wait has to run out
  // before "run" is tried.
  env_.Set("FAKE_ENGINE_RUN_SERVES", "1");
  auto r = repair();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(foreground_.size(), 1u);
  EXPECT_FALSE(ProcessGone(foreground_[0]));
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "install", "start", "run"}));
  auto restart = std::find(reports_.begin(), reports_.end(), kRestarting);
  ASSERT_NE(restart, reports_.end());
  EXPECT_EQ(std::count(reports_.begin(), reports_.end(), kRestarting), 1);
  EXPECT_EQ(std::vector<std::string>(reports_.begin(), reports_.begin() + 4),
            (std::vector<std::string>{kStopping, kRegistering, kStarting, kConnecting}));
  // From the fourth report on, each text is the connecting one except the single restart notice.
  // The exact number depends on how many probes fit into the waits.
  for (auto it = reports_.begin() + 3; it != reports_.end(); ++it) {
    if (it != restart) {
      EXPECT_EQ(*it, kConnecting);
    }
  }
  // Checked before the dereference below. The wait after "run" begins its own count of attempts,
  // so it reports connecting straight away.
  ASSERT_NE(restart + 1, reports_.end());
  EXPECT_EQ(*(restart + 1), kConnecting);
}

TEST_F(RepairTest, FailedServiceStartFallsBackAtOnce) {
  env_.Set("FAKE_ENGINE_START_FAILS", kNoBus);
  env_.Set("FAKE_ENGINE_RUN_SERVES", "1");
  // A marker value for the environment check at the end of the test.
  env_.Set("ZELVORANT_PASSWORD", "hunter2");
  opts_.wait_limit = 1h;  // waiting after a refused start would hang the test
  auto r = repair();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "install", "start", "run"}));
  ASSERT_GE(reports_.size(), 6u);
  // No connecting text stands between the start and the restart: a refused start skips the service
  // wait altogether.
  EXPECT_EQ(std::vector<std::string>(reports_.begin(), reports_.begin() + 6),
            (std::vector<std::string>{kStopping, kRegistering, kStarting, kSessionOnly, kRestarting, kConnecting}));
  // The engine's fatal line is quoted without its date and time.
  auto lines = log_.Matching("[localengine] service start: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(core::HasSuffix(lines[0], "[localengine] service start: start: start: " + kNoBus + " (exit status 1)\n"))
      << lines[0];
  // The engine never sees the client's secrets.
  const std::string env = ReadAll(tmp_ / "calls.env");
  // Proves the dump was really written, without which the missing password would show nothing. The
  // dump comes from the last command, "run", so it covers the foreground start.
  EXPECT_NE(env.find("FAKE_ENGINE_CALLS="), std::string::npos);
  EXPECT_EQ(env.find("ZELVORANT_PASSWORD"), std::string::npos) << env;
}

TEST_F(RepairTest, FailureNamesTheCause) {
  struct Case {
    const char* name;
    std::string start_fails;  // "" when the service manager starts it
    std::string want;
  };
  // In the second case the user sees the engine's message without the "start: start: " prefixes
  // and with one exit status, while the log keeps the full form.
  const std::vector<Case> cases = {
      {"service started, nothing answers", "", couldNotStart("local AI engine did not respond in time")},
      {"service manager refused", kNoBus,
       couldNotStart("the service manager could not start it: " + kNoBus +
                     "; then local AI engine did not respond in time")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the switch to an empty text leaves "start" succeeding, because the script tests for
    // a non-empty value.
    env_.Set("FAKE_ENGINE_START_FAILS", c.start_fails);
    // Shortened because "run" exits at once here and nothing will answer, so the whole wait is
    // spent.
    opts_.fallback_wait_limit = 1s;
    auto r = repair();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().message().find("Windows"), std::string::npos);
    // The cause appears only as text in the sentence. No error is attached for a caller to unwrap.
    EXPECT_TRUE(r.error().cause().ok());
  }
}

TEST_F(RepairTest, BothWaitsSilentGiveTheGeneralSentence) {
  opts_.fallback_wait_limit = 1s;
  auto r = repair();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), couldNotStart("local AI engine did not respond in time"));
  EXPECT_TRUE(r.error().cause().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop", "install", "start", "run"}));
}

TEST_F(RepairTest, ContextEndingInTheFirstWaitStillStartsTheFallback) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  auto r = internal::repairAndWait(
      ctx, host_,
      [&](const std::string& t) {
        reports_.push_back(t);
        // Cancels during the first wait, at its first report. The repair still starts the
        // foreground engine, which is not bound to the context, but the second wait ends before
        // reporting, so the texts stop at the restart notice.
        if (t == kConnecting) ctx->Cancel();
      },
      opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), couldNotStart("context canceled"));
  EXPECT_EQ(foreground_.size(), 1u);
  EXPECT_EQ(reports_, (std::vector<std::string>{kStopping, kRegistering, kStarting, kConnecting, kRestarting}));
}

TEST_F(RepairTest, EngineThatCannotBeStartedForTheFallback) {
  // Executable for the three commands, then gone before "run".
  opts_.on_foreground_start = nullptr;
  auto ctx = core::Context::Background();
  auto r = internal::repairAndWait(
      ctx, host_,
      [&](const std::string& t) {
        // The restart notice is sent before the engine is launched, so deleting the program here
        // makes exactly that launch fail.
        if (t == kRestarting) std::filesystem::remove(app_ + "/engine/zelvorant-engine");
      },
      opts_);
  ASSERT_FALSE(r.ok());
  // Only the beginning is compared, since the path and the system's reason follow. It shows that
  // the failed launch itself is returned, rather than a timeout from waiting for an engine that
  // never ran.
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "we could not start the local AI engine automatically (fork/exec "))
      << r.error().message();
}

TEST(RunEngineCommandTest, ErrorTexts) {
  TempDir t;
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // "" for success
  };
  // Trimming touches only the two ends of the combined output. " out \nerr\n" becomes "out \nerr",
  // so the blank before the inner newline stays. Output of nothing but blanks is treated as no
  // output and takes the short form.
  const std::vector<Case> cases = {
      {"success with output", "echo fine; exit 0", ""},
      {"combined output, trimmed", "echo ' out '; echo err >&2; exit 3", "start: out \nerr (exit status 3)"},
      {"no output", "exit 4", "start: exit status 4"},
      {"the engine's date and time dropped", "echo '2026/12/15 21:00:00 start: no bus' >&2; exit 1",
       "start: start: no bus (exit status 1)"},
      {"blank output counts as none", "printf '  \\n\\t'; exit 5", "start: exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(t / "engine", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto r = internal::runEngineCommand(core::Context::Background(), t / "engine", "start");
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
      // Here the run error is attached as the cause, unlike in the sentence shown to the user.
      EXPECT_FALSE(r.error().cause().ok());
    }
  }
  // A program that cannot be launched has no output and no exit status, so the launch error
  // follows the command word directly.
  auto r = internal::runEngineCommand(core::Context::Background(), t / "missing", "stop");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "stop: fork/exec " + (t / "missing") + ": ")) << r.error().message();

  // exec makes the sleep take the shell's place, so killing the command leaves no child behind
  // that holds its output open.
  WriteText(t / "engine", "#!/bin/sh\nexec sleep 60\n", 0755);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 200ms);
  r = internal::runEngineCommand(ctx, t / "engine", "install");
  ASSERT_FALSE(r.ok());
  // The end of the context shows up as the signal that killed the command, not as a timeout error.
  EXPECT_EQ(r.error().message(), "install: signal: killed");
}

TEST(WrapRepairErrorTest, NamesTheCauseWithoutAttachingIt) {
  // No error in gives no error out, so a successful result can be passed through.
  EXPECT_TRUE(internal::wrapRepairError(core::Error()).ok());
  for (const std::string text : {"local AI engine did not respond in time", "context canceled",
                                 "start: fork/exec /x/zelvorant-engine: permission denied"}) {
    SCOPED_TRACE(text);
    // Wraps the text so that the input does carry a cause. The check below then proves that the
    // cause is dropped, not that there was none to begin with.
    auto got = internal::wrapRepairError(core::Errorf("%w", core::Error::New(text)));
    EXPECT_EQ(got.message(), couldNotStart(text));
    EXPECT_TRUE(got.cause().ok());
  }
}

// Answers /api/version with 500 and counts the probes.
class CountingServer {
 public:
  CountingServer() {
    // Runs on the server's side while the test reads the count from its own thread, hence the
    // atomic counter.
    srv_.Get("/api/version", [this](const httplib::Request&, httplib::Response& res) {
      ++count_;
      res.status = 500;
    });
    // One request per connection, so a probe leaves no idle connection open behind it.
    srv_.set_keep_alive_max_count(1);
    port_ = testsupport::ListenOnLoopback(srv_, thread_);
  }
  ~CountingServer() {
    // The server has to stop before the join, or the join would wait on a thread still listening.
    // The join in turn must come before the members go, since destroying a joinable std::thread
    // ends the program.
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_.load(); }

 private:
  httplib::Server srv_;
  std::atomic<int> count_{0};
  int port_ = 0;
  std::thread thread_;
};

TEST(WaitForAPITest, ReportsOnTheFirstAttemptAndEveryThird) {
  // A server that answers 500 is reachable but not ready, so the wait keeps probing until its
  // limit.
  CountingServer srv;
  internal::Options opts;
  opts.probe_pause = 20ms;
  std::vector<std::string> reports;
  auto r = internal::waitForAPI(core::Context::Background(), srv.base(), 700ms,
                                [&](const std::string& t) { reports.push_back(t); }, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "local AI engine did not respond in time");
  const int attempts = srv.count();
  // With fewer than three attempts the repeated report would not be exercised.
  ASSERT_GE(attempts, 3);
  // Reports come on attempt 1 and then on 3, 6, 9 and so on. Seven attempts give 1 + 7 / 3 = 3
  // reports, on attempts 1, 3 and 6.
  EXPECT_EQ(reports.size(), static_cast<size_t>(1 + attempts / 3)) << attempts << " attempts";
  for (const auto& t : reports) EXPECT_EQ(t, kConnecting);
}

TEST(WaitForAPITest, EndedContextComesBackAsItsError) {
  CountingServer srv;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Cancelled before the wait begins: neither a report nor a probe may happen, and the context's
  // own error comes back instead of the timeout sentence.
  ctx->Cancel();
  int reports = 0;
  auto r = internal::waitForAPI(ctx, srv.base(), 10s, [&](const std::string&) { ++reports; }, internal::Options{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(srv.count(), 0);
}

// The real engine in an install folder, on a machine whose service manager does not answer: the
// service route fails and the foreground engine brings the stub up.
TEST_F(RepairTest, EndToEndWithTheRealEngineAndStub) {
  const std::string app = tmp_ / "install";
  std::filesystem::create_directories(app + "/engine");
  // Both programs are copied under the names the lookup expects, with the stub standing in as the
  // runtime beside the engine.
  std::filesystem::copy_file(EnginePath(), app + "/engine/zelvorant-engine");
  std::filesystem::copy_file(StubPath(), app + "/engine/ollama");
  WriteText(tmp_ / "fakebin/systemctl",
            "#!/bin/sh\necho \"$*\" >> \"$FAKE_ENGINE_CALLS\"\necho 'Failed to connect to bus: No medium found' >&2\n"
            "exit 1\n",
            0755);
  env_.Set("PATH", tmp_ / "fakebin" + ":/usr/bin:/bin");
  // With HOME in the test's folder and XDG_CONFIG_HOME unset, the unit file lands below
  // "home/.config", where it is looked for later.
  env_.Set("HOME", tmp_ / "home");
  env_.Unset("XDG_CONFIG_HOME");
  env_.Unset("ZELVORANT_OLLAMA_BIN");
  env_.Set("ZELVORANT_ENGINE_DATA", tmp_ / "engine-data");
  // Points the real engine at the same address the repair probes.
  env_.Set("ZELVORANT_OLLAMA_HOST", host_);
  opts_.exe_dir = app;
  opts_.wait_limit = 2s;
  opts_.probe_pause = 200ms;

  auto r = repair();
  ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << log_.Text();
  ASSERT_EQ(foreground_.size(), 1u);
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), kRestarting), reports_.end());
  // The unit file is there even though install reported a failure: it was written before the
  // service manager refused.
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "home/.config/systemd/user/ZELVORANTEngine.service"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user stop ZELVORANTEngine.service", "--user daemon-reload",
                                               "--user daemon-reload"}));
  auto start_lines = log_.Matching("[localengine] service start: start: ");
  ASSERT_EQ(start_lines.size(), 1u) << log_.Text();
  EXPECT_NE(start_lines[0].find("start: Failed to start ZELVORANT Local Engine: Failed to connect to bus"),
            std::string::npos)
      << start_lines[0];
  EXPECT_TRUE(core::HasSuffix(start_lines[0], " (exit status 1)\n"));
  // Without a user manager, install says what to run instead.
  auto install_lines = log_.Matching("[localengine] service install: install: install: ");
  ASSERT_EQ(install_lines.size(), 1u) << log_.Text();
  EXPECT_NE(install_lines[0].find("the user service manager cannot be reached"), std::string::npos);
  EXPECT_NE(install_lines[0].find("run \"zelvorant-engine run\""), std::string::npos) << install_lines[0];

  // The engine supervises the stub.
  const std::string serve_log = ReadAll(tmp_ / "engine-data/logs/ollama-serve.stderr.log");
  EXPECT_NE(serve_log.find("listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << serve_log;

  // A second repair stops the first foreground engine and leaves exactly one running.
  r = repair();
  ASSERT_TRUE(r.ok()) << r.error().message() << "\n" << log_.Text();
  // The first repair's pid is still in the list, so two entries mean one new engine.
  ASSERT_EQ(foreground_.size(), 2u);
  waitGone(foreground_[0]);
  EXPECT_TRUE(ProcessGone(foreground_[0])) << "the first foreground engine was left running";
  EXPECT_FALSE(ProcessGone(foreground_[1]));

  // Stopping the engine the client started takes the stub with it.
  EXPECT_TRUE(StopStartedEngine(5s));
  waitGone(foreground_[1]);
  EXPECT_TRUE(ProcessGone(foreground_[1]));
  // Probed once without polling, so the server must be down by the time the engine has gone.
  EXPECT_FALSE(ollama::ProbeAPI(core::Context::Background(), host_).ok());
}

}  // namespace
}  // namespace zelvorant::localengine
