// The launchd and systemd managers with fake "launchctl" / "systemctl" programs on PATH (they
// record their arguments) and a temporary home. The agent file is read back with Python's plistlib.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/internal/engine/engine_testutil.hpp"
#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {
namespace {

using enginetest::EnvGuard;
using enginetest::ReadAll;
using enginetest::TempDir;
using enginetest::WriteText;

// Records "$*" per call; the calls whose arguments contain FAKE_TOOL_MATCH (all when empty) write
// FAKE_TOOL_STDERR and exit with FAKE_TOOL_EXIT.
constexpr char kFakeTool[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$FAKE_TOOL_LOG\"\n"
    "case \"$*\" in\n"
    "  *\"$FAKE_TOOL_MATCH\"*)\n"
    "    printf '%s' \"$FAKE_TOOL_STDERR\" >&2\n"
    "    exit \"${FAKE_TOOL_EXIT:-0}\";;\n"
    "esac\n"
    "exit 0\n";

// In order: the name used for files, labels and units, the display name used in error messages,
// and the description that the systemd unit carries.
const ServiceConfig kIdentity{"ZELVORANTEngine", "ZELVORANT Local Engine",
                              "Headless local inference server for ZELVORANT Helm."};

// Gives each test a temporary home and fake control programs found first on PATH, so the managers'
// calls land in a log and not in the real service manager. Tests set opts_ and the fakes'
// behaviour before they act.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space, ampersand and angle brackets end up in every log path under the home folder, so
    // reading the plist back also tests the escaping.
    home_ = tmp_ / "home & <co>";
    std::filesystem::create_directories(home_);
    WriteText(tmp_ / "bin/launchctl", kFakeTool, 0755);
    WriteText(tmp_ / "bin/systemctl", kFakeTool, 0755);
    env_.Set("HOME", home_);
    // A value from the tester's own session would move the systemd units out of the temporary
    // home.
    env_.Unset("XDG_CONFIG_HOME");
    // The system folders stay behind the fakes because readPlist finds python3 through PATH.
    env_.Set("PATH", tmp_ / "bin" + ":/usr/bin:/bin");
    env_.Set("FAKE_TOOL_LOG", tmp_ / "calls");
    // With these unset the fake's pattern matches every call, but it writes no text and exits with
    // 0, so by default all calls succeed.
    for (const char* k : {"FAKE_TOOL_MATCH", "FAKE_TOOL_STDERR", "FAKE_TOOL_EXIT"}) env_.Unset(k);
    opts_.exe_path = "/opt/ZELVORANT HELM/engine/zelvorant-engine";
  }
  // One string per launch, arguments joined by spaces. The log ends with a newline, so the split
  // leaves an empty last piece, which is dropped.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& l : core::Split(ReadAll(tmp_ / "calls"), '\n')) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Holds for all later calls until it is set again. match is looked for anywhere in the joined
  // arguments, so "load" would also hit "unload" and "daemon-reload". An exit_code of 0 gives text
  // on standard error without a failing status.
  void failWith(const std::string& match, int exit_code, const std::string& stderr_text) {
    env_.Set("FAKE_TOOL_MATCH", match);
    env_.Set("FAKE_TOOL_EXIT", std::to_string(exit_code));
    env_.Set("FAKE_TOOL_STDERR", stderr_text);
  }

  TempDir tmp_;
  EnvGuard env_;
  std::string home_;
  ManagerOptions opts_;
};

// Python's plistlib reading of the file, as JSON.
core::Json readPlist(const std::string& path) {
  core::ProcessOptions launch;
  launch.argv = {"python3", "-c",
               "import json, plistlib, sys\n"
               "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
               path};
  auto run = core::RunProcess(core::Context::Background(), launch);
  // The failure is recorded here and an empty value returned, so the caller's comparison fails too
  // and the test goes on.
  if (!run.ok() || run->exit_error) {
    ADD_FAILURE() << "plistlib could not read " << path;
    return {};
  }
  auto parsed = core::ParseJson(run->out);
  return parsed.ok() ? *parsed : core::Json();
}

TEST_F(ManagerTest, LaunchdInstallWritesTheAgentWithoutLoadingIt) {
  auto mgr = NewLaunchdManager(kIdentity, opts_);
  ASSERT_TRUE(mgr->Install().ok());
  const std::string path = home_ + "/Library/LaunchAgents/ZELVORANTEngine.plist";
  EXPECT_EQ(*mgr->DefinitionPath(), path);
  // The whole dictionary is compared, so an extra or missing key fails the test as well as a wrong
  // value.
  core::Json want = {
      {"Label", "ZELVORANTEngine"},
      {"ProgramArguments", {opts_.exe_path}},
      {"KeepAlive", true},
      {"RunAtLoad", true},
      {"SessionCreate", false},
      {"Disabled", false},
      {"StandardOutPath", home_ + "/ZELVORANTEngine.out.log"},
      {"StandardErrorPath", home_ + "/ZELVORANTEngine.err.log"},
  };
  EXPECT_EQ(readPlist(path), want);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Install must not run launchctl: the agent is loaded by Start or at the next login.
  EXPECT_TRUE(calls().empty());
}

// Each manager installs three times: into an empty folder, again with the same options, and with a
// moved program. The outcomes must be created, unchanged and replaced.
TEST_F(ManagerTest, InstallOverAnExistingDefinitionKeepsOrReplacesIt) {
  struct Case {
    const char* name;
    std::unique_ptr<ServiceManager> (*make)(ServiceConfig, ManagerOptions);
    std::vector<std::string> calls_per_install;
  };
  const std::vector<Case> cases = {
      {"launchd", NewLaunchdManager, {}},
      {"systemd", NewSystemdManager, {"--user daemon-reload", "--user enable ZELVORANTEngine.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture and so one log, which must not carry the first manager's calls
    // into the second's check.
    std::filesystem::remove(tmp_ / "calls");
    auto first = c.make(kIdentity, opts_);
    auto r = first->Install();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, InstallOutcome::kCreated);
    const std::string path = *first->DefinitionPath();
    const std::string before = ReadAll(path);
    r = c.make(kIdentity, opts_)->Install();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, InstallOutcome::kUnchanged);
    EXPECT_EQ(ReadAll(path), before);

    // After an update the program lives elsewhere: the stale definition is replaced.
    ManagerOptions moved = opts_;
    moved.exe_path = "/elsewhere/zelvorant-engine";
    r = c.make(kIdentity, moved)->Install();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, InstallOutcome::kReplaced);
    EXPECT_NE(ReadAll(path).find("/elsewhere/zelvorant-engine"), std::string::npos);
    EXPECT_EQ(ReadAll(path).find(opts_.exe_path), std::string::npos);
    // The replacement must not leave a temporary file beside the definition.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::vector<std::string> want;
    // The systemd calls are expected even when the file is unchanged, so three installs make 3 x 2
    // = 6 calls, while launchd makes none.
    for (int i = 0; i < 3; ++i) want.insert(want.end(), c.calls_per_install.begin(), c.calls_per_install.end());
    EXPECT_EQ(calls(), want);
    std::filesystem::remove(path);
  }
}

// The unit is written before systemctl is first called, so it must survive the failed reload, and
// the message tells the user how to go on. The enable step is not tried after that failure.
TEST_F(ManagerTest, SystemdInstallWithoutAUserManagerSaysWhatToRun) {
  failWith("daemon-reload", 1, "Failed to connect to bus: No medium found\n");
  auto mgr = NewSystemdManager(kIdentity, opts_);
  auto r = mgr->Install();
  ASSERT_FALSE(r.ok());
  const std::string path = *mgr->DefinitionPath();
  EXPECT_EQ(r.error().message(),
            "the service is written to " + path +
                " but the user service manager cannot be reached (Failed to connect to bus: No medium found (exit "
                "status 1)): run \"zelvorant-engine run\" to keep the engine running in this session, or "
                "\"systemctl --user enable --now ZELVORANTEngine.service\" once a user session is available");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(calls(), std::vector<std::string>{"--user daemon-reload"});
}

TEST_F(ManagerTest, ServiceOutputGoesToTheGivenLogFolder) {
  ManagerOptions opts = opts_;
  // Neither "data" nor "logs" exists yet, so Install has to create the parent folder too.
  opts.log_dir = tmp_ / "data/logs";
  ASSERT_TRUE(NewLaunchdManager(kIdentity, opts)->Install().ok());
  auto plist = readPlist(home_ + "/Library/LaunchAgents/ZELVORANTEngine.plist");
  EXPECT_EQ(plist["StandardOutPath"], opts.log_dir + "/ZELVORANTEngine.out.log");
  EXPECT_EQ(plist["StandardErrorPath"], opts.log_dir + "/ZELVORANTEngine.err.log");
  ASSERT_TRUE(NewSystemdManager(kIdentity, opts)->Install().ok());
  const std::string unit = ReadAll(home_ + "/.config/systemd/user/ZELVORANTEngine.service");
  EXPECT_NE(unit.find("StandardError=append:" + opts.log_dir + "/ZELVORANTEngine.err.log\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(opts.log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Both commands must name the same file. No Install is needed first, because the path is derived
// and the fake does not open it.
TEST_F(ManagerTest, LaunchdControlRunsLoadAndUnload) {
  auto mgr = NewLaunchdManager(kIdentity, opts_);
  const std::string path = *mgr->DefinitionPath();
  ASSERT_TRUE(mgr->Start().ok());
  ASSERT_TRUE(mgr->Stop().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"load " + path, "unload " + path}));
}

TEST_F(ManagerTest, LaunchctlFailureRule) {
  struct Case {
    const char* name;
    int exit_code;
    std::string err;
    std::string want;  // "" for success
  };
  const std::string start = "Failed to start ZELVORANT Local Engine: ";
  // With exit status 0 the text on standard error decides: none, or text ending in the in-progress
  // line with its newline, is success, and anything else fails. With another status the call fails
  // whatever the text says, and the status is added in brackets when there is text.
  const std::vector<Case> cases = {
      {"clean", 0, "", ""},
      {"in progress is no failure", 0, "/x.plist: Operation now in progress\n", ""},
      {"in progress without its newline", 0, "Operation now in progress", start + "Operation now in progress"},
      {"other text on stderr", 0, "Load failed: 5: Input/output error\n", start + "Load failed: 5: Input/output error"},
      {"exit status", 3, "", start + "exit status 3"},
      {"exit status with in progress", 1, "Operation now in progress\n",
       start + "Operation now in progress (exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failWith("load", c.exit_code, c.err);
    auto r = NewLaunchdManager(kIdentity, opts_)->Start();
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(ManagerTest, MissingControlProgram) {
  // This folder does not exist, so the program cannot be launched at all. That error must get the
  // same "Failed to stop" wording as a failing run.
  env_.Set("PATH", tmp_ / "empty");
  auto r = NewLaunchdManager(kIdentity, opts_)->Stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to stop ZELVORANT Local Engine: exec: \"launchctl\": executable file not found in $PATH");
}

TEST_F(ManagerTest, UninstallIgnoresAFailingStopAndDeletesTheDefinition) {
  struct Case {
    const char* name;
    std::unique_ptr<ServiceManager> (*make)(ServiceConfig, ManagerOptions);
    std::string failing;
    std::vector<std::string> want_calls;
  };
  const std::vector<Case> cases = {
      {"launchd", NewLaunchdManager, "unload", {"unload " + home_ + "/Library/LaunchAgents/ZELVORANTEngine.plist"}},
      {"systemd",
       NewSystemdManager,
       "stop",
       {"--user daemon-reload", "--user enable ZELVORANTEngine.service", "--user stop ZELVORANTEngine.service",
        "--user daemon-reload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "calls");
    auto mgr = c.make(kIdentity, opts_);
    ASSERT_TRUE(mgr->Install().ok());
    // Set only after Install, so that just the stop fails. The setting lasts into the next round,
    // but "unload" occurs in none of the systemctl arguments, so the systemd install still
    // succeeds.
    failWith(c.failing, 5, "not loaded\n");
    ASSERT_TRUE(mgr->Uninstall().ok());
    EXPECT_FALSE(std::filesystem::exists(*mgr->DefinitionPath()));
    // Checked before the second Uninstall, which adds calls of its own. For systemd, the reload
    // after the failed stop shows that the removal went on.
    EXPECT_EQ(calls(), c.want_calls);
    // Only the failing stop is forgiven: with the file gone, the second call must report the
    // removal error.
    auto again = mgr->Uninstall();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "remove " + *mgr->DefinitionPath() + ": no such file or directory");
  }
}

TEST_F(ManagerTest, SystemdUnitRestartsTheEngineWithTheAgentsLogFiles) {
  struct Case {
    const char* name;
    std::string xdg;  // "" unset
    std::string want_dir;
  };
  const std::vector<Case> cases = {
      {"home config", "", home_ + "/.config/systemd/user"},
      {"xdg config", tmp_ / "xdg", tmp_ / "xdg/systemd/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set per round, over the fixture's environment in which XDG_CONFIG_HOME is unset. The first
    // case relies on that and expects .config under the home folder.
    EnvGuard local;
    if (!c.xdg.empty()) local.Set("XDG_CONFIG_HOME", c.xdg);
    ManagerOptions opts = opts_;
    // Holds the characters that are special in ExecStart. The expected line doubles the percent
    // and dollar signs, puts a backslash before each inner quote, and quotes the whole path
    // because of its spaces.
    opts.exe_path = "/opt/100% \"odd\" $dir/zelvorant-engine";
    auto mgr = NewSystemdManager(kIdentity, opts);
    ASSERT_TRUE(mgr->Install().ok());
    const std::string path = c.want_dir + "/ZELVORANTEngine.service";
    EXPECT_EQ(*mgr->DefinitionPath(), path);
    const std::string unit = ReadAll(path);
    auto lines = core::Split(unit, '\n');
    // Compares whole lines, so a setting with extra text before or after it does not count as
    // found.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("Description=Headless local inference server for ZELVORANT Helm.")) << unit;
    EXPECT_TRUE(has("ExecStart=\"/opt/100%% \\\"odd\\\" $$dir/zelvorant-engine\"")) << unit;
    EXPECT_TRUE(has("Restart=always")) << unit;
    // Unlike the program path, the log path is expected without quotes, although the home folder's
    // name has spaces.
    EXPECT_TRUE(has("StandardOutput=append:" + home_ + "/ZELVORANTEngine.out.log")) << unit;
    EXPECT_TRUE(has("StandardError=append:" + home_ + "/ZELVORANTEngine.err.log")) << unit;
    EXPECT_TRUE(has("WantedBy=default.target")) << unit;
  }
}

TEST_F(ManagerTest, SystemdRefusesPathsThatWouldBreakTheUnit) {
  ManagerOptions opts = opts_;
  // Written as it is, the line break would end ExecStart and make the rest a setting of its own.
  // Install has to fail before the unit file appears.
  opts.exe_path = "/opt/x\nExecStartPre=/bin/evil";
  auto mgr = NewSystemdManager(kIdentity, opts);
  auto r = mgr->Install();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(*mgr->DefinitionPath()));
}

// Start reloads the unit files before starting, while Stop goes straight to the stop command.
TEST_F(ManagerTest, SystemdControl) {
  auto mgr = NewSystemdManager(kIdentity, opts_);
  ASSERT_TRUE(mgr->Start().ok());
  ASSERT_TRUE(mgr->Stop().ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{"--user daemon-reload", "--user start ZELVORANTEngine.service",
                                               "--user stop ZELVORANTEngine.service"}));
}

TEST_F(ManagerTest, SystemctlFailures) {
  struct Case {
    const char* name;
    std::string match;
    bool start;  // Start or Stop
    std::string want;
    std::vector<std::string> want_calls;
  };
  const std::string bus = "Failed to connect to bus: No medium found\n";
  // The recorded calls show where each sequence ends: a failed reload means start is never tried,
  // and Stop makes just one call. "start" does not occur in "--user daemon-reload", so in the
  // second case the reload succeeds and only the start fails.
  const std::vector<Case> cases = {
      {"reload fails: no start", "daemon-reload", true,
       "Failed to start ZELVORANT Local Engine: Failed to connect to bus: No medium found (exit status 1)",
       {"--user daemon-reload"}},
      {"start fails", "start", true,
       "Failed to start ZELVORANT Local Engine: Failed to connect to bus: No medium found (exit status 1)",
       {"--user daemon-reload", "--user start ZELVORANTEngine.service"}},
      {"stop fails", "stop", false,
       "Failed to stop ZELVORANT Local Engine: Failed to connect to bus: No medium found (exit status 1)",
       {"--user stop ZELVORANTEngine.service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "calls");
    failWith(c.match, 1, bus);
    auto mgr = NewSystemdManager(kIdentity, opts_);
    auto r = c.start ? mgr->Start() : mgr->Stop();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(calls(), c.want_calls);
  }
  // Text on standard error alone is no failure for systemctl.
  std::filesystem::remove(tmp_ / "calls");
  // The empty match hits both the reload and the start, so each writes the warning and exits with
  // 0. Under the launchctl rule the same text would be a failure.
  failWith("", 0, "Warning: something\n");
  EXPECT_TRUE(NewSystemdManager(kIdentity, opts_)->Start().ok());
}

}  // namespace
}  // namespace zelvorant::svc
