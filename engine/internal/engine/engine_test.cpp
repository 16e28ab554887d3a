// Configuration, Ollama program lookup, the child's environment and the health probe (against
// real loopback servers).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "engine/internal/engine/engine.hpp"
#include "engine/internal/engine/engine_testutil.hpp"
#include "tests/support/http_server.hpp"

namespace zelvorant::engine {
namespace {

using enginetest::EnvGuard;
using enginetest::TempDir;
using enginetest::WriteText;

// The variables LoadConfig reads, directly or through its two helpers. A key added there belongs
// here too, or a value from the developer's shell could change the results.
const char* const kEngineKeys[] = {"ZELVORANT_ENGINE_DATA", "OLLAMA_MODELS", "ZELVORANT_OLLAMA_BIN",
                                   "ZELVORANT_OLLAMA_HOST", "OLLAMA_HOST"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : kEngineKeys) env_.Unset(k);
    // The file must exist because an override is accepted only when fileExists says so. These
    // tests look it up but never run it.
    bin_ = tmp_ / "bin/ollama";
    WriteText(bin_, "#!/bin/sh\n", 0755);
  }
  TempDir tmp_;
  EnvGuard env_;
  std::string bin_;
};

// Each row sets its variables on top of a fixed data folder and program, then compares the
// resulting fields one by one.
TEST_F(ConfigTest, LoadConfigReadsTrimmedKeysAndDefaults) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Filled by position: APIBase, OllamaHost, ModelsDir, OllamaBin, DataDir. The last two stay
    // blank in the table.
    Config want;  // DataDir and OllamaBin are checked separately
  };
  const std::string data = tmp_ / "data";
  const std::vector<Case> cases = {
      {"defaults", {}, {"http://127.0.0.1:11434", "127.0.0.1:11434", data + "/models", "", ""}},
      {"api base loses one slash", {{"ZELVORANT_OLLAMA_HOST", "http://10.0.0.9:9/"}},
       {"http://10.0.0.9:9", "127.0.0.1:11434", data + "/models", "", ""}},
      {"api base loses only one slash", {{"ZELVORANT_OLLAMA_HOST", "http://h:1//"}},
       {"http://h:1/", "127.0.0.1:11434", data + "/models", "", ""}},
      {"blanks trimmed", {{"ZELVORANT_OLLAMA_HOST", "  http://a:2 \t"}, {"OLLAMA_HOST", " 127.0.0.1:5 "}},
       {"http://a:2", "127.0.0.1:5", data + "/models", "", ""}},
      {"blank values count as unset", {{"ZELVORANT_OLLAMA_HOST", "   "}, {"OLLAMA_HOST", "\t"}, {"OLLAMA_MODELS", " "}},
       {"http://127.0.0.1:11434", "127.0.0.1:11434", data + "/models", "", ""}},
      {"listen address independent of probe", {{"OLLAMA_HOST", "0.0.0.0:7"}},
       {"http://127.0.0.1:11434", "0.0.0.0:7", data + "/models", "", ""}},
      {"models folder", {{"OLLAMA_MODELS", "/srv/models"}}, {"http://127.0.0.1:11434", "127.0.0.1:11434", "/srv/models", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard local;
    // Set for each row, so the default models folder is predictable (data + "/models") and the
    // program lookup ends at the override without searching.
    local.Set("ZELVORANT_ENGINE_DATA", data);
    local.Set("ZELVORANT_OLLAMA_BIN", bin_);
    for (const auto& [k, v] : c.env) local.Set(k, v);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->APIBase, c.want.APIBase);
    EXPECT_EQ(cfg->OllamaHost, c.want.OllamaHost);
    EXPECT_EQ(cfg->ModelsDir, c.want.ModelsDir);
    EXPECT_EQ(cfg->DataDir, data);
    EXPECT_EQ(cfg->OllamaBin, bin_);
  }
}

// Only the outer blanks go. The doubled slash and the "./" survive, because the value is returned
// as it is and not normalised or made absolute.
TEST_F(ConfigTest, DataDirOverrideIsUsedAsGiven) {
  env_.Set("ZELVORANT_ENGINE_DATA", " relative//odd/./dir ");
  auto dir = DefaultDataDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "relative//odd/./dir");
}

#ifdef __linux__
TEST_F(ConfigTest, DataDirDefaultsToThePerUserFolder) {
  env_.Set("HOME", tmp_.path());
  env_.Unset("XDG_CONFIG_HOME");
  auto dir = DefaultDataDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp_.path() + "/.config/ZELVORANT/engine");

  // HOME is still set here, so this also shows that XDG_CONFIG_HOME takes precedence over
  // ~/.config.
  env_.Set("XDG_CONFIG_HOME", tmp_ / "xdg");
  dir = DefaultDataDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tmp_.path() + "/xdg/ZELVORANT/engine");
}
#endif

// With neither variable set there is no base folder to build on, and LoadConfig must pass that
// failure on.
TEST_F(ConfigTest, DataDirFailsWithoutAHome) {
  env_.Unset("HOME");
  env_.Unset("XDG_CONFIG_HOME");
  EXPECT_FALSE(DefaultDataDir().ok());
  // A valid program leaves the data folder as the one step that can fail.
  env_.Set("ZELVORANT_OLLAMA_BIN", bin_);
  auto cfg = LoadConfig();
  EXPECT_FALSE(cfg.ok());
}

TEST_F(ConfigTest, LoadConfigFailsWhenOllamaIsMissing) {
  // The data folder is resolved first, so it must succeed for the program lookup to be reached.
  // The quotes in the expected message come from %q.
  env_.Set("ZELVORANT_ENGINE_DATA", tmp_ / "data");
  env_.Set("ZELVORANT_OLLAMA_BIN", tmp_ / "nope");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "ZELVORANT_OLLAMA_BIN=\"" + (tmp_ / "nope") + "\" does not exist");
}

// Covers the order override, beside the engine, engine/ subfolder, PATH. Rows that place several
// candidates show which one wins; a folder is never a match.
TEST_F(ConfigTest, ResolveOllamaBinSearchOrder) {
  // Layout: exe/ holds the engine; path/ is the only PATH entry.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to tmp_, created executable
    std::vector<std::string> dirs;   // relative to tmp_
    std::string override_rel;        // ZELVORANT_OLLAMA_BIN (relative to tmp_), "" for unset
    std::string want_rel;            // "" means failure
    // The whole message when no override is set. With an override it is just the relative path,
    // which the check below joins to the row's folder and wraps in the message.
    std::string want_error;
  };
  const std::string not_found =
      "ollama binary not found — place \"ollama\" next to zelvorant-engine or set ZELVORANT_OLLAMA_BIN";
  const std::vector<Case> cases = {
      {"beside the engine wins over engine/ and PATH", {"exe/ollama", "exe/engine/ollama", "path/ollama"}, {}, "",
       "exe/ollama", ""},
      {"engine subfolder next", {"exe/engine/ollama", "path/ollama"}, {}, "", "exe/engine/ollama", ""},
      {"then PATH", {"path/ollama"}, {}, "", "path/ollama", ""},
      {"a folder named ollama does not count", {"path/ollama"}, {"exe/ollama"}, "", "path/ollama", ""},
      {"nothing anywhere", {}, {"exe/ollama"}, "", "", not_found},
      {"override wins", {"exe/ollama", "other/my-ollama"}, {}, "other/my-ollama", "other/my-ollama", ""},
      {"override naming a folder fails without search", {"exe/ollama"}, {"other"}, "other", "", "other"},
      {"override naming a missing file fails without search", {"exe/ollama", "path/ollama"}, {}, "missing", "",
       "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row, so files made for an earlier row cannot satisfy a later search.
    TempDir t;
    EnvGuard local;
    std::filesystem::create_directories(t / "exe");
    std::filesystem::create_directories(t / "path");
    WriteText(t / "exe/zelvorant-engine", "", 0755);
    for (const auto& f : c.files) WriteText(t / f, "#!/bin/sh\n", 0755);
    for (const auto& d : c.dirs) std::filesystem::create_directories(t / d);
    // Replaces the whole PATH, so an ollama installed on the machine cannot be found and turn an
    // expected failure into a success.
    local.Set("PATH", t / "path");
    if (!c.override_rel.empty()) local.Set("ZELVORANT_OLLAMA_BIN", t / c.override_rel);
    // The path is passed in because ResolveOllamaBin would use the test program's own location.
    // Its folder, exe/, is where the search begins.
    auto got = internal::resolveOllamaBin(core::Result<std::string>(t / "exe/zelvorant-engine"));
    if (c.want_rel.empty()) {
      ASSERT_FALSE(got.ok());
      if (c.override_rel.empty()) {
        EXPECT_EQ(got.error().message(), c.want_error);
      } else {
        EXPECT_EQ(got.error().message(), "ZELVORANT_OLLAMA_BIN=\"" + (t / c.want_error) + "\" does not exist");
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, t / c.want_rel);
    }
  }
}

// With no override, a failed executable path ends the lookup before PATH is tried. The fixed
// message replaces the original "no /proc".
TEST_F(ConfigTest, ResolveOllamaBinWithoutExecutablePath) {
  auto got = internal::resolveOllamaBin(core::Result<std::string>(core::Error::New("no /proc")));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "cannot find executable path");
}

TEST(ChildEnvTest, NoneOfTheClientsOwnVariablesReachTheChild) {
  Config cfg{"http://x", "127.0.0.1:9999", "/m", "/bin/ollama", "/d"};
  // The prefix counts only at the start of an entry: XZELVORANT_KEEP merely contains it and stays.
  std::vector<std::string> env = {"ZELVORANT_PASSWORD=p", "ZELVORANT_DESKTOP_SIGNUP_TOKEN=t",
                                  "ZELVORANT_DEVMASTER_SIGNUP_TOKEN=d", "ZELVORANT_MASTER_ADDR=a", "PATH=/bin",
                                  "XZELVORANT_KEEP=1"};
  auto got = internal::childEnv(env, cfg);
  std::vector<std::string> want = {"PATH=/bin", "XZELVORANT_KEEP=1", "OLLAMA_HOST=127.0.0.1:9999", "OLLAMA_MODELS=/m"};
  EXPECT_EQ(got, want);
}

// The match includes the "=", so OLLAMA_HOSTNAME is kept while the old OLLAMA_HOST entry is
// dropped. Kept entries hold their order and the two new ones follow, host before models.
TEST(ChildEnvTest, AppendedValuesAreTheOnlyOnes) {
  Config cfg{"http://x", "127.0.0.1:9999", "/m", "/bin/ollama", "/d"};
  std::vector<std::string> env = {"A=1", "OLLAMA_HOST=  stale  ", "OLLAMA_HOSTNAME=keep", "OLLAMA_MODELS=/old",
                                  "B=2"};
  auto got = internal::childEnv(env, cfg);
  std::vector<std::string> want = {"A=1", "OLLAMA_HOSTNAME=keep", "B=2", "OLLAMA_HOST=127.0.0.1:9999",
                                   "OLLAMA_MODELS=/m"};
  EXPECT_EQ(got, want);
}

// A loopback HTTP server answering /api/version as told.
struct VersionServer : testsupport::FixedAnswerServer {
  VersionServer(int status, std::string body) : FixedAnswerServer("/api/version", status, std::move(body)) {}
};

// Health depends on the status alone. The 200000-byte body exceeds the 65536-byte head limit yet
// passes, because getStatus returns as soon as it has a complete head and tests the limit only
// after that.
TEST(ProbeAPITest, StatusDecidesHealth) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"200 with version", 200, R"({"version":"0.5.7"})", true},
      {"200 with empty body", 200, "", true},
      {"200 with any body", 200, "not json at all", true},
      {"200 with a body past the read cap", 200, std::string(200000, 'x'), true},
      {"404", 404, "", false},
      {"500", 500, R"({"error":"boom"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionServer srv(c.status, c.body);
    auto r = ProbeAPI(core::Context::Background(), srv.base());
    EXPECT_EQ(r.ok(), c.healthy);
    if (!c.healthy) {
      EXPECT_EQ(r.error().message(), "inference API at " + srv.base() + " returned HTTP " + std::to_string(c.status));
    }
  }
}

TEST(ProbeAPITest, BaseIsTrimmedAndLosesOneSlash) {
  // A status other than 200 is used because the failure message repeats the cleaned base, which a
  // success would not show.
  VersionServer srv(418, "");
  auto r = ProbeAPI(core::Context::Background(), "  " + srv.base() + "/ ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "inference API at " + srv.base() + " returned HTTP 418");
}

TEST(ProbeAPITest, UnreachableServerKeepsTheCause) {
  // Nothing is expected to listen on this port, so the connection itself fails and no status is
  // ever read.
  const std::string base = "http://127.0.0.1:" + std::to_string(enginetest::FreePort());
  auto r = ProbeAPI(core::Context::Background(), base);
  ASSERT_FALSE(r.ok());
  // Only the fixed start and the closing bracket are compared; the text between them is the
  // underlying error, whose wording depends on the system.
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "cannot reach inference API at " + base + " ("))
      << r.error().message();
  EXPECT_TRUE(core::HasSuffix(r.error().message(), ")"));
  // The %w in the message keeps the original error reachable as the cause, so callers can test its
  // kind and not its text.
  EXPECT_FALSE(r.error().cause().ok());

  // Cancelled before the probe starts. The failure is then reported as the context's and not as a
  // connection error, and IsCanceled must still recognise it inside the "cannot reach" wrapper.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx->Cancel();
  r = ProbeAPI(ctx, base);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error())) << r.error().message();
}

}  // namespace
}  // namespace zelvorant::engine
