// The real zelvorant-engine program, run as a child process with a clean environment, supervising
// the real ollama-stub; service managers are fake "systemctl" scripts on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "engine/internal/engine/engine_testutil.hpp"
#include "pkg/core/core.hpp"

namespace zelvorant::enginecmd {
namespace {

using enginetest::PidIn;
using enginetest::ProcessGone;
using enginetest::ReadAll;
using enginetest::TempDir;
using enginetest::WriteText;
using namespace std::chrono_literals;

// The tests compare this text byte for byte with what the program writes. main.cpp keeps its own
// copy in an unnamed namespace, so a change to the usage text has to be made in both places.
const std::string kUsage =
    "ZELVORANT Local Engine — headless inference server for ZELVORANT Helm.\n"
    "\n"
    "Usage:\n"
    "  zelvorant-engine install     Register background service (per-user)\n"
    "  zelvorant-engine uninstall   Remove background service\n"
    "  zelvorant-engine start       Start the service\n"
    "  zelvorant-engine stop        Stop the service\n"
    "  zelvorant-engine status      JSON health and paths\n"
    "  zelvorant-engine run         Foreground mode (development)\n"
    "\n"
    "When started by the OS service manager with no arguments, runs as a background service.\n"
    "\n"
    "Bundle layout (installer):\n"
    "  {app}/engine/zelvorant-engine.exe\n"
    "  {app}/engine/ollama.exe\n"
    "\n";

// Records "$*"; fails every call whose arguments contain FAKE_TOOL_MATCH when that is set.
constexpr char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$FAKE_TOOL_LOG\"\n"
    "if [ -n \"$FAKE_TOOL_MATCH\" ]; then case \"$*\" in *\"$FAKE_TOOL_MATCH\"*)\n"
    "  echo 'Failed to connect to bus: No medium found' >&2; exit 1;; esac; fi\n"
    "exit 0\n";

// A fatal line of the standard logger: date, time, message.
const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

// Each test gets its own folder, port and environment map. Launches read env_ at the moment they
// start, so a test shapes the next program by editing env_ between two calls; a child that already
// runs keeps what it was given.
class EngineCmdTest : public ::testing::Test {
 protected:
  // Nothing is started here. The port has no listener until a test launches the stub or an engine,
  // which the unhealthy half of StatusUnhealthyAndHealthy relies on.
  void SetUp() override {
    port_ = enginetest::FreePort();
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "work");
    WriteText(tmp_ / "bin/systemctl", kFakeSystemctl, 0755);
    // The folder with the fake systemctl comes first on PATH, so it wins over the system's one in
    // /usr/bin. ZELVORANT_OLLAMA_HOST (the URL the engine asks) and OLLAMA_HOST (the address to
    // serve on) must name the same port, or the engine would never see its server as healthy.
    env_ = {
        {"PATH", tmp_ / "bin" + ":/usr/bin:/bin"},
        {"HOME", tmp_ / "home"},
        {"ZELVORANT_ENGINE_DATA", tmp_ / "data"},
        {"ZELVORANT_OLLAMA_BIN", enginetest::StubPath()},
        {"ZELVORANT_OLLAMA_HOST", base()},
        {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_)},
        {"FAKE_TOOL_LOG", tmp_ / "calls"},
    };
  }
  // Runs also after a failed ASSERT, so a test that stops halfway leaves no engine or stub behind
  // holding its port. SIGKILL cannot be blocked or handled, so Wait does not depend on an orderly
  // shutdown.
  void TearDown() override {
    for (auto& c : children_) {
      c->Signal(SIGKILL);
      c->Wait();
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> envList() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
    return out;
  }

  // Runs a one-shot command to its end.
  core::ProcessResult run(std::vector<std::string> args, const std::string& exe = enginetest::EnginePath()) {
    core::ProcessOptions launch;
    launch.argv = {exe};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = envList();
    // The program opens ".env" by a relative path, so this folder decides which file it reads: a
    // test writes work/.env, and a .env where the tests were started has no effect.
    launch.dir = tmp_ / "work";
    launch.stdout_mode = core::Output::kCapture;
    launch.stderr_mode = core::Output::kCapture;
    // Bounds the run, so that a command that should be one-shot but keeps running fails the test
    // instead of hanging the suite.
    auto ctx = core::Context::WithTimeout(core::Context::Background(), enginetest::kPatience);
    auto r = core::RunProcess(ctx, launch);
    EXPECT_TRUE(r.ok());
    // The failure is already recorded above; the empty result only lets the caller's remaining
    // checks run on.
    return r.ok() ? *r : core::ProcessResult{};
  }

  // Starts a long-running engine (or stub) whose standard error goes to `log`.
  core::Child* startLong(std::vector<std::string> argv, const std::string& log) {
    // Both output streams share this one descriptor, so their lines land in one file in the order
    // written. O_CLOEXEC keeps it from leaking into other programs the test starts.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    core::ProcessOptions launch;
    launch.argv = std::move(argv);
    launch.env = envList();
    launch.dir = tmp_ / "work";
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = fd;
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = fd;
    // The parent's copy of the descriptor is needed only until Start returns; it is closed before
    // the result is looked at, so the failure path does not leak it.
    auto child = core::Child::Start(launch);
    ::close(fd);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return nullptr;
    }
    // children_ owns the process, and the caller gets a borrowed pointer. It points at the heap
    // object, not into the vector, so it stays valid when a later startLong makes the vector grow.
    children_.push_back(std::move(*child));
    return children_.back().get();
  }

  // Waits until `log` holds `part` `count` times.
  bool waitForLog(const std::string& log, const std::string& part, size_t count = 1) {
    // The whole log is read again on each try and the count covers it from its start. To wait for
    // a second occurrence, pass 2, not 1, since the first line is still in the file.
    return enginetest::WaitUntil([&] { return countIn(ReadAll(log), part) >= count; });
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" in
  // "aaa" is found at 0 and 1 and gives 2.
  static size_t countIn(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t k = text.find(part); k != std::string::npos; k = text.find(part, k + 1)) ++n;
    return n;
  }
  // Lines come back without their newline; a caller that matches them against kLogLine has to add
  // it again.
  static std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : core::Split(text, '\n')) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the process handles in children_ go before the
  // folder the processes worked in.
  TempDir tmp_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<core::Child>> children_;
};

TEST_F(EngineCmdTest, HelpPrintsUsageOnStandardError) {
  // The last word covers the clean-up of the argument: "  HELP \t" is trimmed and lowered to
  // "help" before it is compared.
  for (const char* word : {"help", "-h", "--help", "  HELP \t"}) {
    SCOPED_TRACE(word);
    auto r = run({word});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EngineCmdTest, UnknownCommandPrintsItLoweredThenUsage) {
  struct Case {
    std::string arg, shown;
  };
  // An empty argument is still an argument: argc is 3 here, so the program reports an unknown
  // command "" instead of entering service mode. Only the ends are trimmed, so "Status now" keeps
  // its inner space and does not match "status".
  for (const Case& c : {Case{"restart", "restart"}, Case{" ReStart ", "restart"}, Case{"", ""},
                        Case{"Status now", "status now"}}) {
    SCOPED_TRACE(c.arg);
    // The second argument shows that only the first one is looked at.
    auto r = run({c.arg, "ignored"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "unknown command \"" + c.shown + "\"\n\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EngineCmdTest, HelpVersionAndUsageErrorsNeedNoOllama) {
  env_.erase("ZELVORANT_OLLAMA_BIN");
  // Drops /usr/bin and /bin as well, so an Ollama installed on the test machine cannot hide a
  // command that wrongly needs one.
  env_["PATH"] = tmp_ / "bin";
  struct Case {
    const char* word;
    int exit_code;
    std::string out, err;
  };
  // The program prints core::kVersion while the expected text is built from the ZV_VERSION macro,
  // so the two have to agree.
  const std::string version = std::string("zelvorant-engine ") + ZV_VERSION + "\n";
  for (const Case& c : {Case{"--help", 0, "", kUsage}, Case{"help", 0, "", kUsage}, Case{"--version", 0, version, ""},
                        Case{" Version ", 0, version, ""},
                        Case{"restart", 2, "", "unknown command \"restart\"\n\n" + kUsage}}) {
    SCOPED_TRACE(c.word);
    auto r = run({c.word});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(EngineCmdTest, EveryOtherCommandNeedsAConfiguration) {
  env_.erase("ZELVORANT_OLLAMA_BIN");
  // Both commands pass the known-command check and then fail in LoadConfig, before either branch
  // is reached.
  for (const char* word : {"status", "install"}) {
    SCOPED_TRACE(word);
    auto r = run({word});
    EXPECT_EQ(r.exit_code, 1);
    std::smatch m;
    // The match must cover all of standard error, and "." does not match a newline, so a second
    // line of output fails here too. ASSERT is needed because m[1] is read next.
    ASSERT_TRUE(std::regex_match(r.err, m, kLogLine)) << r.err;
    EXPECT_EQ(m[1].str(),
              "config: ollama binary not found — place \"ollama\" next to zelvorant-engine or set "
              "ZELVORANT_OLLAMA_BIN");
  }
  // A path that is set but does not exist gets its own message, which names the variable and the
  // value.
  env_["ZELVORANT_OLLAMA_BIN"] = tmp_ / "missing";
  auto r = run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("config: ZELVORANT_OLLAMA_BIN=\"" + (tmp_ / "missing") + "\" does not exist\n"),
            std::string::npos);
}

TEST_F(EngineCmdTest, StatusUnhealthyAndHealthy) {
  auto r = run({" STATUS "});
  // Being unhealthy is an answer, not a failure of the command: it shows in the JSON while the
  // exit code stays 0.
  EXPECT_EQ(r.exit_code, 0);
  auto json = core::ParseJson(r.out);
  ASSERT_TRUE(json.ok()) << r.out;
  EXPECT_EQ((*json)["healthy"], false);
  // Only the prefix is compared, leaving any further detail of the connection error open.
  EXPECT_TRUE(core::HasPrefix((*json)["error"].get<std::string>(), "cannot reach inference API at " + base()));
  EXPECT_EQ((*json)["api_base"], base());
  EXPECT_EQ((*json)["ollama_host"], env_["OLLAMA_HOST"]);
  EXPECT_EQ((*json)["models_dir"], tmp_ / "data/models");
  EXPECT_EQ((*json)["ollama_bin"], enginetest::StubPath());
  EXPECT_EQ((*json)["data_dir"], tmp_ / "data");
  EXPECT_TRUE(core::HasSuffix(r.out, "}\n"));

  // The stub is started directly, without an engine, and takes its address from the same env_, so
  // status must find it at base().
  startLong({enginetest::StubPath(), "serve"}, tmp_ / "stub.log");
  ASSERT_TRUE(waitForLog(tmp_ / "stub.log", "listening on"));
  r = run({"status"});
  EXPECT_EQ(r.exit_code, 0);
  json = core::ParseJson(r.out);
  ASSERT_TRUE(json.ok()) << r.out;
  EXPECT_EQ((*json)["healthy"], true);
  EXPECT_FALSE(json->contains("error")) << r.out;
  // Searches the raw text as well, which would also catch the key inside a nested object.
  EXPECT_EQ(r.out.find("\"error\""), std::string::npos);
}

TEST_F(EngineCmdTest, DotEnvFillsOnlyUnsetVariables) {
  // One case per line: a variable already set in env_, one that is unset, and one with "export",
  // quotes and a trailing slash that api_base must drop.
  WriteText(tmp_ / "work/.env",
            "ZELVORANT_ENGINE_DATA=/from/dotenv\n"
            "OLLAMA_MODELS=/models/from/dotenv\n"
            "export ZELVORANT_OLLAMA_HOST=\"http://127.0.0.1:9/\"\n");
  // SetUp set this one; it has to go, or the value in the file would be ignored.
  env_.erase("ZELVORANT_OLLAMA_HOST");
  auto r = run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto json = core::ParseJson(r.out);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["data_dir"], tmp_ / "data");  // already set: kept
  EXPECT_EQ((*json)["models_dir"], "/models/from/dotenv");
  EXPECT_EQ((*json)["api_base"], "http://127.0.0.1:9");

  // Only the exit code matters here: a malformed file must not stop the command.
  WriteText(tmp_ / "work/.env", "this is = not \" a valid file\n");
  r = run({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A line that cannot be a variable is skipped and named; the lines after it still apply.
  WriteText(tmp_ / "work/.env", "=x\nOLLAMA_MODELS=/models/after/bad/line\n");
  r = run({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ((*core::ParseJson(r.out))["models_dir"], "/models/after/bad/line");
  EXPECT_NE(r.err.find("[zelvorant-engine] .env: line 1 skipped: empty variable name\n"), std::string::npos) << r.err;
}

TEST_F(EngineCmdTest, OllamaBesideTheEngineIsFound) {
  // A copy of the engine in an install folder; /proc reports the copy's own path.
  const std::string app = tmp_ / "app";
  std::filesystem::create_directories(app + "/engine");
  std::filesystem::copy_file(enginetest::EnginePath(), app + "/zelvorant-engine");
  // An empty file is enough, because status reports the path without starting the program.
  WriteText(app + "/engine/ollama", "", 0755);
  env_.erase("ZELVORANT_OLLAMA_BIN");
  auto r = run({"status"}, app + "/zelvorant-engine");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ((*core::ParseJson(r.out))["ollama_bin"], app + "/engine/ollama");

  // Both candidates exist from here on, so this also shows that the one directly beside the engine
  // wins over engine/ollama.
  WriteText(app + "/ollama", "", 0644);  // the execute bit is not looked at
  r = run({"status"}, app + "/zelvorant-engine");
  EXPECT_EQ((*core::ParseJson(r.out))["ollama_bin"], app + "/ollama");
}

TEST_F(EngineCmdTest, ServiceCommandsThroughSystemdUserUnits) {
  // HOME points into the test's folder, so the unit is written there and not among the user's own.
  const std::string unit = tmp_ / "home/.config/systemd/user/ZELVORANTEngine.service";
  auto r = run({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ZELVORANT Local Engine installed.\n");
  const std::string text = ReadAll(unit);
  EXPECT_NE(text.find("ExecStart=\"" + enginetest::EnginePath() + "\"\n"), std::string::npos);
  // The service's own output lands with the engine's other logs.
  EXPECT_NE(text.find("StandardError=append:" + (tmp_ / "data/logs/ZELVORANTEngine.err.log") + "\n"),
            std::string::npos)
      << text;

  // The unit is already current, so the second install must not claim to have replaced anything.
  r = run({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ZELVORANT Local Engine installed.\n");

  // A unit left by an older installation names another program: replaced, and said so.
  WriteText(unit, "[Service]\nExecStart=/old/place/zelvorant-engine\n");
  r = run({"install"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Replaced the outdated service definition " + unit + ".\nZELVORANT Local Engine installed.\n");
  // The replacement must equal the first install's unit byte for byte, with nothing of the old one
  // kept.
  EXPECT_EQ(ReadAll(unit), text);

  r = run({"start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ZELVORANT Local Engine started.\n");
  r = run({"stop"});
  EXPECT_EQ(r.out, "ZELVORANT Local Engine stopped.\n");

  // The fake tool looks for this text anywhere in its arguments. "--user daemon-reload" does not
  // contain it and succeeds; "--user start ZELVORANTEngine.service" fails. Failed calls are logged
  // too, as the script records before it decides.
  env_["FAKE_TOOL_MATCH"] = "start";
  r = run({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(core::HasSuffix(r.err, " start: Failed to start ZELVORANT Local Engine: Failed to connect to bus: No "
                                     "medium found (exit status 1)\n"))
      << r.err;

  // A failing stop must not keep uninstall from removing the unit.
  env_["FAKE_TOOL_MATCH"] = "stop";
  r = run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Says what it removed, and that the user's data stays.
  EXPECT_EQ(r.out, "ZELVORANT Local Engine uninstalled.\nRemoved the service definition " + unit +
                       ".\nKept the engine's data, models and logs in " + (tmp_ / "data") + ".\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
  r = run({"uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(core::HasSuffix(r.err, " uninstall: remove " + unit + ": no such file or directory\n")) << r.err;

  const std::vector<std::string> install = {"--user daemon-reload", "--user enable ZELVORANTEngine.service"};
  std::vector<std::string> want;
  // Each of the three installs reloads and enables, even the one that found the unit up to date.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), install.begin(), install.end());
  // In order: the good start (reload, start), the stop, the failed start (reload, start), the
  // first uninstall (stop, reload) and the second (stop only, as removing the missing unit fails
  // before the reload). The last "" is what follows the log's final newline, giving 6 + 8 + 1 = 15
  // entries.
  for (const char* c : {"--user daemon-reload", "--user start ZELVORANTEngine.service",
                        "--user stop ZELVORANTEngine.service", "--user daemon-reload",
                        "--user start ZELVORANTEngine.service", "--user stop ZELVORANTEngine.service",
                        "--user daemon-reload", "--user stop ZELVORANTEngine.service", ""}) {
    want.push_back(c);
  }
  EXPECT_EQ(core::Split(ReadAll(tmp_ / "calls"), '\n'), want);
}

TEST_F(EngineCmdTest, OneEnginePerUserAndStopFindsTheForegroundOne) {
  // No user service manager: only the lock can find the engine that "run" started.
  env_["FAKE_TOOL_MATCH"] = "--user";
  const std::string log = tmp_ / "engine.log";
  core::Child* first = startLong({enginetest::EnginePath(), "run"}, log);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(waitForLog(log, "inference API ready at")) << ReadAll(log);
  // Read only after the ready line has been seen, since taking element [0] needs the started line
  // to be in the log.
  const pid_t child = static_cast<pid_t>(PidIn(linesWith(ReadAll(log), "] started ")[0]));

  auto r = run({"run"});
  // Finding another engine is not an error: the second one exits with 0 before it creates a
  // supervisor, hence no started line below.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[zelvorant-engine] another engine (pid " + std::to_string(first->pid()) +
                       ") already keeps the inference server for this user — not starting a second one\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(linesWith(r.err, "] started ").empty()) << r.err;

  // Every systemctl call fails in this test, yet the command succeeds: ending the holder of the
  // lock outweighs the manager's error.
  r = run({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ZELVORANT Local Engine stopped.\n");
  EXPECT_NE(r.err.find("stopped the engine running outside the service manager (pid " + std::to_string(first->pid()) +
                       ")"),
            std::string::npos)
      << r.err;
  // The engine is this test's own child and can be waited for. The server is a grandchild, so its
  // end has to be watched by pid instead.
  EXPECT_EQ(first->Wait().exit_code, 0);
  EXPECT_TRUE(enginetest::WaitEnded(child));

  // Nothing left to stop and no service manager: the manager's failure stands.
  r = run({"stop"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(" stop: Failed to stop ZELVORANT Local Engine: "), std::string::npos) << r.err;
}

struct SignalCase {
  const char* name;
  // Empty means no arguments at all, which puts the engine into service mode.
  std::vector<std::string> args;
  int sig;
};

class EngineSignalTest : public EngineCmdTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EngineSignalTest, StopSignalKillsTheChildAndExitsZero) {
  const SignalCase& c = GetParam();
  const std::string log = tmp_ / "engine.log";
  std::vector<std::string> argv = {enginetest::EnginePath()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  core::Child* engine = startLong(argv, log);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(waitForLog(log, "[zelvorant-engine] inference API ready at " + base() + "\n")) << ReadAll(log);
  const auto started = linesWith(ReadAll(log), "[zelvorant-engine] started " + enginetest::StubPath() + " serve pid=");
  ASSERT_EQ(started.size(), 1u);
  const pid_t child = static_cast<pid_t>(PidIn(started[0]));
  // Shows the child alive first, so that finding it gone afterwards proves something.
  ASSERT_FALSE(ProcessGone(child));

  engine->Signal(c.sig);
  auto res = engine->Wait();
  EXPECT_EQ(res.exit_code, 0) << ReadAll(log);
  // Zero means the engine left through its own shutdown; a signal left unhandled would have ended
  // it and be reported here.
  EXPECT_EQ(res.term_signal, 0);
  // Checked without waiting, because the engine must have ended its child before it exits itself.
  EXPECT_TRUE(ProcessGone(child)) << "the Ollama child outlived the engine";
  const std::string text = ReadAll(log);
  EXPECT_EQ(countIn(text, "[zelvorant-engine] stopped ollama serve pid=" + std::to_string(child) + "\n"), 1u) << text;
  if (c.args == std::vector<std::string>{"run"}) {
    EXPECT_EQ(countIn(text, "[zelvorant-engine] foreground mode api=" + base() + "\n"), 1u) << text;
  }
  // Lines without the engine's tag are passed over, since the log also takes output that is not
  // the engine's. Each tagged line must carry the date and time.
  for (const auto& l : core::Split(text, '\n')) {
    if (l.find("[zelvorant-engine]") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l + "\n", kLogLine)) << l;
  }
}

// Both modes must treat SIGINT and SIGTERM alike. The names become part of the test names, so they
// must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Modes, EngineSignalTest,
                         ::testing::Values(SignalCase{"ForegroundSIGINT", {"run"}, SIGINT},
                                           SignalCase{"ForegroundSIGTERM", {"run"}, SIGTERM},
                                           SignalCase{"ServiceSIGTERM", {}, SIGTERM},
                                           SignalCase{"ServiceSIGINT", {}, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineCmdTest, ForegroundRestartsAKilledChildAtOnce) {
  const std::string log = tmp_ / "engine.log";
  core::Child* engine = startLong({enginetest::EnginePath(), "run"}, log);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(waitForLog(log, "inference API ready at")) << ReadAll(log);
  const pid_t first = static_cast<pid_t>(PidIn(linesWith(ReadAll(log), "] started ")[0]));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // Waits for two, as the first child's ready line is still in the log.
  ASSERT_TRUE(waitForLog(log, "inference API ready at", 2)) << ReadAll(log);
  const std::string text = ReadAll(log);
  EXPECT_EQ(countIn(text, "[zelvorant-engine] ollama serve pid=" + std::to_string(first) +
                              " exited (signal: killed) — restarting in 1s\n"),
            1u)
      << text;
  // The restart must come from noticing that the child exited, not from a later failed health
  // check.
  EXPECT_TRUE(linesWith(text, "health check failed").empty()) << text;
  const auto started = linesWith(text, "] started ");
  ASSERT_EQ(started.size(), 2u);
  const pid_t second = static_cast<pid_t>(PidIn(started[1]));
  EXPECT_NE(second, first);
  EXPECT_FALSE(ProcessGone(second));

  engine->Signal(SIGINT);
  EXPECT_EQ(engine->Wait().exit_code, 0);
  EXPECT_TRUE(ProcessGone(second));
}

TEST_F(EngineCmdTest, AKilledEngineTakesItsChildAlong) {
  const std::string log = tmp_ / "engine.log";
  core::Child* engine = startLong({enginetest::EnginePath(), "run"}, log);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(waitForLog(log, "inference API ready at")) << ReadAll(log);
  const pid_t child = static_cast<pid_t>(PidIn(linesWith(ReadAll(log), "] started ")[0]));
  // SIGKILL gives the engine no chance to run its shutdown code, so the child has to end without
  // its help. That may take a moment, hence the wait by polling.
  engine->Signal(SIGKILL);
  engine->Wait();
  EXPECT_TRUE(enginetest::WaitEnded(child)) << "the server outlived a killed engine";

  // The next engine finds the address free and starts its own child instead of adopting.
  const std::string log2 = tmp_ / "engine2.log";
  // Uses the same port and data folder as the killed engine. Were the lock still held, this one
  // would exit at once and never become ready. The separate log keeps the first engine's lines
  // from satisfying the wait.
  core::Child* next = startLong({enginetest::EnginePath(), "run"}, log2);
  ASSERT_TRUE(waitForLog(log2, "inference API ready at")) << ReadAll(log2);
  EXPECT_TRUE(linesWith(ReadAll(log2), "already healthy").empty());
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait().exit_code, 0);
}

TEST_F(EngineCmdTest, ForegroundAdoptsARunningServer) {
  // Must be the first process started, as the last check takes it from children_.front().
  startLong({enginetest::StubPath(), "serve"}, tmp_ / "stub.log");
  ASSERT_TRUE(waitForLog(tmp_ / "stub.log", "listening on"));
  const std::string log = tmp_ / "engine.log";
  core::Child* engine = startLong({enginetest::EnginePath(), "run"}, log);
  // An adopted server is logged with other words than one the engine started, so this line tells
  // the two cases apart.
  ASSERT_TRUE(waitForLog(log, "[zelvorant-engine] inference API already healthy at " + base() + "\n")) << ReadAll(log);
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait().exit_code, 0);
  EXPECT_TRUE(linesWith(ReadAll(log), "] started ").empty());
  // The adopted server is never signalled.
  EXPECT_FALSE(ProcessGone(children_.front()->pid()));
}

TEST_F(EngineCmdTest, ForegroundSupervisorFailureIsFatal) {
  WriteText(tmp_ / "file", "x");
  // The data folder is a regular file, so creating the models folder beneath it must fail; the
  // configuration itself still loads.
  env_["ZELVORANT_ENGINE_DATA"] = tmp_ / "file";
  auto r = run({"run"});
  EXPECT_EQ(r.exit_code, 1);
  // Standard error also holds the foreground line, so the fatal line is picked out by its text.
  auto lines = linesWith(r.err, " supervisor: create models dir: mkdir ");
  EXPECT_EQ(lines.size(), 1u) << r.err;
}

}  // namespace
}  // namespace zelvorant::enginecmd
