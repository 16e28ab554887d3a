/*
 * Tests how the environment is filled: which source wins, what a bad line or bad defaults do, and
 * how the executable's directory is found. The InitTest fixture gives each test an empty "bin" and
 * "work" directory, makes "work" current and puts the environment back afterwards. Most tests
 * write .env files there, call initFrom with their own defaults and compare the variables that
 * result. The last test starts this same binary again through a symbolic link, with a variable
 * that turns the Probe test on.
 */
#include "pkg/envloader/envloader.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/envloader/loader.hpp"
#include "tests/support/support.hpp"

extern char** environ;

namespace zelvorant::envloader {
namespace {

// Agreed between the probe and the test that launches it: the variable switches the probe on, and
// the prefix marks its answer within the test framework's own output.
constexpr char kProbeVar[] = "ZV_ENVLOADER_EXEDIR_PROBE";
constexpr char kProbePrefix[] = "EXEDIR=";

// Gives the path with links resolved, or an empty string on failure. exeDir returns resolved
// paths, so expected values must be resolved too before they are compared.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Each test runs in fresh temporary directories with the environment restored afterwards and no
// ZELVORANT_* or ZVT_* variable set.
class InitTest : public ::testing::Test {
 protected:
  // Saves the whole environment before removing anything, so that TearDown can rebuild it. The
  // names to drop are collected from that copy, because unsetenv alters environ itself. The change
  // into "work" is what lets initFrom find a test's file, as it opens the working directory's .env
  // by its relative name.
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
    std::vector<std::string> drop;
    for (const auto& kv : saved_) {
      if (core::HasPrefix(kv, "ZELVORANT_") || core::HasPrefix(kv, "ZVT_")) drop.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& k : drop) ::unsetenv(k.c_str());
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    root_ = realPath(tmp_.path());
    exeDir_ = core::JoinPath(root_, "bin");
    workDir_ = core::JoinPath(root_, "work");
    ASSERT_TRUE(core::MkdirAll(exeDir_, 0755).ok());
    ASSERT_TRUE(core::MkdirAll(workDir_, 0755).ok());
    ASSERT_EQ(::chdir(workDir_.c_str()), 0);
  }

  // Clears everything first, since writing the saved values back would not remove variables a test
  // has added.
  void TearDown() override {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
    ::clearenv();
    for (const auto& kv : saved_) {
      // The first "=" separates name and value, so a value that contains "=" comes back complete.
      auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }

  static core::ProcessOptions makeSpec(std::vector<std::string> argv) {
    core::ProcessOptions s;
    s.argv = std::move(argv);
    return s;
  }

  void writeExeEnv(const std::string& text) { ASSERT_TRUE(core::WriteFile(exeDir_ + "/.env", text, 0644).ok()); }
  void writeWorkEnv(const std::string& text) { ASSERT_TRUE(core::WriteFile(workDir_ + "/.env", text, 0644).ok()); }

  // Stands in for the real sources: the given defaults, and "bin" as the executable's directory.
  // With no report function set, initFrom sends skipped lines to the log; tests that inspect or
  // silence them set their own.
  Sources sources(std::string_view defaults) {
    return {defaults, [dir = exeDir_]() -> core::Result<std::string> { return dir; }, nullptr};
  }

  // Keeps an unset variable apart from one set to "", a difference several tests depend on.
  static std::optional<std::string> env(const char* key) {
    const char* v = std::getenv(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Snapshots the matching variables into a map, so a comparison also catches variables that
  // should not be there.
  static std::map<std::string, std::string> envWithPrefix(std::string_view prefix) {
    std::map<std::string, std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (!core::HasPrefix(kv, prefix)) continue;
      auto eq = kv.find('=');
      out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
  }

  std::vector<std::string> saved_;
  testsupport::TempDir tmp_;
  std::string oldCwd_, root_, exeDir_, workDir_;
};

// Calls Init itself, so the executable's directory is the real one of this test binary and not
// "bin"; the result holds as long as no .env there changes these keys. The expected map comes from
// parsing the defaults, and the token shows that an empty default is still set rather than left
// out.
TEST_F(InitTest, WithoutDotenvFilesTheSixDefaultsAreSet) {
  auto r = Init();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto got = envWithPrefix("ZELVORANT_");
  auto defaults = ParseDotenv(EmbeddedDefaults());
  ASSERT_TRUE(defaults.ok());
  std::map<std::string, std::string> want(defaults->begin(), defaults->end());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(env("ZELVORANT_DESKTOP_SIGNUP_TOKEN").has_value());
  EXPECT_EQ(*env("ZELVORANT_DESKTOP_SIGNUP_TOKEN"), "");
  EXPECT_EQ(*env("ZELVORANT_OLLAMA_MODEL"), "deepseek-r1:8b");
  EXPECT_EQ(*env("ZELVORANT_SKIP_MLM_LIGHT_REGISTER"), "0");
}

// Each case fills some of the four sources for the same key and names the value that must remain.
// An empty value in a file is a value like any other: "ZVT_K=" in the working directory beats
// "exe" and leaves the variable set to "".
TEST_F(InitTest, Precedence) {
  struct Case {
    const char* name;
    std::optional<std::string> os;  // value in the environment before Init
    std::optional<std::string> exeFile, workFile;
    bool exeDirFails;
    std::string want;
  };
  const Case cases[] = {
      {"defaults only", std::nullopt, std::nullopt, std::nullopt, false, "default"},
      {"executable directory over defaults", std::nullopt, "ZVT_K=exe", std::nullopt, false, "exe"},
      {"working directory over executable directory", std::nullopt, "ZVT_K=exe", "ZVT_K=work", false, "work"},
      {"working directory over defaults", std::nullopt, std::nullopt, "export ZVT_K = work", false, "work"},
      {"non-blank environment wins", "os", "ZVT_K=exe", "ZVT_K=work", false, "os"},
      {"environment value with blanks inside kept", " o s ", std::nullopt, "ZVT_K=work", false, " o s "},
      {"blank environment is replaced", " \t ", std::nullopt, "ZVT_K=work", false, "work"},
      {"empty environment is replaced", "", "ZVT_K=exe", std::nullopt, false, "exe"},
      {"empty .env value replaces a weaker one", std::nullopt, "ZVT_K=exe", "ZVT_K=", false, ""},
      {"a bad line does not hide the working file's other lines", std::nullopt, "ZVT_K=exe",
       "BAD-KEY=1\nZVT_K=work\n", false, "work"},
      {"a bad line does not hide the executable file's other lines", std::nullopt, "ZVT_K=exe\nZVT_Q='open",
       std::nullopt, false, "exe"},
      {"no executable path: working file still read", std::nullopt, "ZVT_K=exe", "ZVT_K=work", true, "work"},
      {"no executable path: its file is skipped", std::nullopt, "ZVT_K=exe", std::nullopt, true, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("ZVT_K");
    // Variable and files are removed before each case, then created only where the case gives
    // them, so nothing carries over from the case before.
    if (c.os) ::setenv("ZVT_K", c.os->c_str(), 1);
    ::unlink((exeDir_ + "/.env").c_str());
    ::unlink((workDir_ + "/.env").c_str());
    if (c.exeFile) writeExeEnv(*c.exeFile);
    if (c.workFile) writeWorkEnv(*c.workFile);
    Sources s = sources("ZVT_K=default\n");
    // Some cases contain bad lines on purpose; this keeps their reports out of the log.
    s.report = [](const std::string&) {};
    // Without an executable path that one source drops out and initFrom still succeeds, leaving
    // the working directory's file and the defaults.
    if (c.exeDirFails) s.exeDir = [] { return core::Result<std::string>(core::Error::New("cannot find executable path")); };
    auto r = initFrom(s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(env("ZVT_K").has_value());
    EXPECT_EQ(*env("ZVT_K"), c.want);
  }
}

// A user can switch a default off with an empty line: the model variable ends up set and empty
// instead of holding the built-in name.
TEST_F(InitTest, EmptyModelLineLeavesVariableEmpty) {
  writeWorkEnv("ZELVORANT_OLLAMA_MODEL=\n");
  ASSERT_TRUE(initFrom(sources(EmbeddedDefaults())).ok());
  ASSERT_TRUE(env("ZELVORANT_OLLAMA_MODEL").has_value());
  EXPECT_EQ(*env("ZELVORANT_OLLAMA_MODEL"), "");
}

// References are resolved while a file is parsed, before its pairs are merged. ZVT_A comes from
// the other file and is therefore unknown there, so ${ZVT_A}x gives "x", although ZVT_A=1 is set
// in the end. Variables need not be known to the program to be copied.
TEST_F(InitTest, KeysNoPartReadsAreCopiedAndReferencesStayInOneFile) {
  writeExeEnv("ZVT_A=1\n");
  writeWorkEnv("export ZVT_EXTRA: yes\nZVT_B=${ZVT_A}x\nZVT_C='${ZVT_A}'\n");
  ASSERT_TRUE(initFrom(sources("")).ok());
  EXPECT_EQ(envWithPrefix("ZVT_"), (std::map<std::string, std::string>{
                                       {"ZVT_A", "1"}, {"ZVT_B", "x"}, {"ZVT_C", "${ZVT_A}"}, {"ZVT_EXTRA", "yes"}}));
}

// When the program is started from its own directory, both file sources are the same .env. The
// second merge writes equal values over the first.
TEST_F(InitTest, SameDirectoryReadTwiceChangesNothing) {
  writeWorkEnv("ZVT_K=work\nZVT_L=${ZVT_K}!\n");
  Sources s = sources("ZVT_K=default\n");
  s.exeDir = [dir = workDir_]() -> core::Result<std::string> { return dir; };
  ASSERT_TRUE(initFrom(s).ok());
  EXPECT_EQ(envWithPrefix("ZVT_"), (std::map<std::string, std::string>{{"ZVT_K", "work"}, {"ZVT_L", "work!"}}));
}

// Defaults are parsed before anything else happens, so a fault in them leaves even ZVT_OK unset,
// though it stands ahead of the bad line, and the working directory's file is not applied either.
TEST_F(InitTest, BadDefaultsChangeNothing) {
  writeWorkEnv("ZVT_K=work\n");
  auto r = initFrom(sources("ZVT_OK=1\nZVT-BAD=2\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            R"(parse embedded defaults: unexpected character "-" in variable name near "ZVT-BAD=2\n")");
  EXPECT_FALSE(r.error().cause().ok()) << "the parser's error is kept as the cause";
  EXPECT_TRUE(envWithPrefix("ZVT_").empty());
}

TEST_F(InitTest, LinesThatCannotBeVariablesAreSkippedWithALogLine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string workFile;
    std::vector<std::string> logged;  // after the file's path
    std::map<std::string, std::string> after;
  };
  const Case cases[] = {
      {"empty key", "=x\nZVT_B=1\n", {": line 1 skipped: empty variable name"},
       {{"ZVT_B", "1"}, {"ZVT_D", "default"}}},
      {"line without a separator", "ZVT_A=1\nZVT_JUST_A_WORD\nZVT_B=2\n",
       {R"(: line 2 skipped: unexpected character "\n" in variable name)"},
       {{"ZVT_A", "1"}, {"ZVT_B", "2"}, {"ZVT_D", "default"}}},
      {"NUL in a key", "ZVT_A=1\nZVT\0X=2\nZVT_D=work\n"s,
       {R"(: line 2 skipped: unexpected character "\x00" in variable name)"}, {{"ZVT_A", "1"}, {"ZVT_D", "work"}}},
      {"NUL in a value", "ZVT_A=1\nZVT_N=a\0b\nZVT_Z=1\n"s, {": line 2 skipped: NUL byte in value"},
       {{"ZVT_A", "1"}, {"ZVT_D", "default"}, {"ZVT_Z", "1"}}},
      {"two bad lines", "ZVT-A=1\n\nZVT_Q=\"open\nZVT_B=2",
       {R"(: line 1 skipped: unexpected character "-" in variable name)", ": line 3 skipped: unterminated quoted value"},
       {{"ZVT_B", "2"}, {"ZVT_D", "default"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Variables set by the case before would count as non-blank and win over the file, so they are
    // removed. The loop walks a copy, which makes unsetting during it harmless.
    for (const auto& [k, v] : envWithPrefix("ZVT_")) ::unsetenv(k.c_str());
    writeWorkEnv(c.workFile);
    std::vector<std::string> logged;
    Sources s = sources("ZVT_D=default\n");
    s.report = [&](const std::string& m) { logged.push_back(m); };
    auto r = initFrom(s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> want;
    // The reported path is the relative ".env", as initFrom opens the working directory's file
    // under that name.
    for (const auto& l : c.logged) want.push_back(".env" + l);
    EXPECT_EQ(logged, want);
    EXPECT_EQ(envWithPrefix("ZVT_"), c.after);
  }
}

// Leaves the report function unset to reach the fallback that writes to the standard logger, with
// a sink that captures the lines.
TEST_F(InitTest, SkippedLinesGoToTheStandardLog) {
  writeExeEnv("ZVT_A=1\n=oops\n");
  std::vector<std::string> lines;
  auto old = core::StdLogger().SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto r = initFrom({"", [dir = exeDir_]() -> core::Result<std::string> { return dir; }, nullptr});
  // The sink refers to a local vector, so the old one goes back before the first ASSERT, which
  // could leave the test early.
  core::StdLogger().SetSink(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared, because the logger puts its own text in front. The path
  // is absolute here, being joined from the executable's directory.
  EXPECT_TRUE(core::HasSuffix(lines[0], " envloader: " + exeDir_ + "/.env: line 2 skipped: empty variable name\n"))
      << lines[0];
  EXPECT_EQ(*env("ZVT_A"), "1");
}

// Runs four merges into one map. A missing file changes nothing; a good one replaces A, adds C and
// keeps B. In the third, A becomes 9 while the unterminated C line is skipped, so C keeps its
// earlier 2 instead of being emptied. The single report at the end shows that unreadable paths
// produce none.
TEST_F(InitTest, MergeFileReplacesOrIgnores) {
  Merged m{{"A", "0"}, {"B", "keep"}};
  std::vector<std::string> reports;
  Report report = [&](const std::string& msg) { reports.push_back(msg); };
  mergeFile(workDir_ + "/missing.env", m, report);
  EXPECT_EQ(m, (Merged{{"A", "0"}, {"B", "keep"}}));
  writeWorkEnv("A=1\nC=2\n");
  mergeFile(workDir_ + "/.env", m, report);
  EXPECT_EQ(m, (Merged{{"A", "1"}, {"B", "keep"}, {"C", "2"}}));
  writeWorkEnv("A=9\nC='unterminated\n");
  mergeFile(".env", m, report);
  EXPECT_EQ(m, (Merged{{"A", "9"}, {"B", "keep"}, {"C", "2"}}));
  mergeFile(workDir_, m, report);  // a directory cannot be read as a file
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(reports, (std::vector<std::string>{".env: line 2 skipped: unterminated quoted value"}));
}

TEST(ExeDirTest, IsTheTestBinaryDirectory) {
  auto dir = exeDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, realPath(ZV_BIN_DIR));
}

// Prints exeDir() when the probe variable is set; the next test runs this binary through a link.
TEST(ExeDirTest, Probe) {
  // In an ordinary run the variable is absent and the probe skips itself, so it prints only when
  // launched by the test below.
  if (std::getenv(kProbeVar) == nullptr) GTEST_SKIP() << "a probe that ExeDirTest.ResolvesSymbolicLinks runs";
  auto dir = exeDir();
  // An error is printed in place of the directory, so the parent's failure output shows the cause.
  std::printf("%s%s\n", kProbePrefix, dir.ok() ? dir->c_str() : dir.error().message().c_str());
}

// Starts this binary through a link in a temporary directory and expects the real directory back,
// not the one holding the link. A separate process is needed because the path belongs to how a
// process was started.
TEST(ExeDirTest, ResolvesSymbolicLinks) {
  auto exe = core::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  testsupport::TempDir tmp;
  std::string link = tmp.Join("linked_test");
  ASSERT_EQ(::symlink(exe->c_str(), link.c_str()), 0);
  core::ProcessOptions probe;
  // The filter limits the child to the probe; without it the child would run this test as well and
  // start further children.
  probe.argv = {link, "--gtest_filter=ExeDirTest.Probe"};
  std::vector<std::string> envv;
  for (char** e = environ; *e != nullptr; ++e) envv.emplace_back(*e);
  // The child gets a copy of the current environment plus the switch, so the variable does not
  // have to be set, and later removed, in this process.
  envv.push_back(std::string(kProbeVar) + "=1");
  probe.env = envv;
  auto r = core::RunProcess(core::Context::Background(), probe);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The closing line feed makes the match cover the whole directory, so a longer path that merely
  // begins with the expected one fails.
  EXPECT_NE(r->out.find(std::string(kProbePrefix) + realPath(ZV_BIN_DIR) + "\n"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace zelvorant::envloader
