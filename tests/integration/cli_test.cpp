// The command lines of the three shipped programs as a user first meets them: help, version,
// usage errors. Each run gets a private home and working directory, and nothing on standard input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/peers.hpp"

namespace zelvorant::integration {
namespace {

using testsupport::TempDir;

// Kept whole, with its newline, because the login case looks for this exact text in standard
// error.
constexpr char kNoPassword[] =
    "no password given: set ZELVORANT_PASSWORD, type it at the terminal or pipe it on standard input\n";

// Gives the test one way to launch a shipped program and the two folders it runs in. GoogleTest
// builds a new fixture for each test, so the folders are shared by the runs of one test and by no
// other test.
class CliTest : public ::testing::Test {
 protected:
  // Starts the program from the build's binary folder, waits for it to end and returns its exit
  // code with both captured streams.
  core::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    core::ProcessOptions launch;
    launch.argv = {std::string(ZV_BIN_DIR) + "/" + program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    // The inherited values are taken out before the new ones are added, so a developer's own
    // configuration cannot change the outcome.
    auto env = testsupport::EnvironWithout({"ZELVORANT_", "HOME=", "XDG_CONFIG_HOME=", "PATH=", "DISPLAY="});
    env.push_back("HOME=" + home_.path());
    env.push_back("XDG_CONFIG_HOME=" + home_.Join("config"));
    // No Ollama anywhere and no Master Node: what the commands below do must not need them.
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("ZELVORANT_ENGINE_DATA=" + home_.Join("engine"));
    // The address is on loopback at port 1, where no server is expected, so a command that did try
    // to connect would not reach a real one.
    env.push_back("ZELVORANT_MASTER_NODE_API_URL=http://127.0.0.1:1");
    launch.env = env;
    launch.dir = work_.path();
    launch.stdout_mode = core::Output::kCapture;
    launch.stderr_mode = core::Output::kCapture;
    // A program that waits for input or a peer is bounded by this minute instead of holding up the
    // whole test run.
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    auto r = core::RunProcess(ctx, launch);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed launch has already been recorded above; the empty result lets the remaining cases
    // still run.
    return r.ok() ? *r : core::ProcessResult{};
  }

  TempDir home_;
  TempDir work_;
};

// Runs a table of command lines and checks exit code, stream and wording for each. In the table, 0
// goes with help and version, 2 with usage errors and a missing password, and 1 with commands that
// need a sign-in.
TEST_F(CliTest, HelpVersionAndUsageErrors) {
  enum Stream { kNone, kOut, kErr };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    Stream usage;         // where the usage text goes
    std::string out;      // standard output exactly, when usage is not there
    std::string err_has;  // a part of standard error
  };
  // A std::string, so that the table can join it to literals with +.
  const std::string v = ZV_VERSION;
  const std::vector<Case> cases = {
      {"zelvorant-helm", {"-h"}, 0, kOut, "", ""},
      {"zelvorant-helm", {"--help"}, 0, kOut, "", ""},
      {"zelvorant-helm", {"help"}, 0, kOut, "", ""},
      {"zelvorant-helm", {"--version"}, 0, kNone, "zelvorant-helm " + v + "\n", ""},
      {"zelvorant-helm", {"version"}, 0, kNone, "zelvorant-helm " + v + "\n", ""},
      {"zelvorant-helm", {"--brwoser"}, 2, kErr, "", "unknown argument \"--brwoser\"\n\n"},
      {"zelvorant-node", {"-h"}, 0, kOut, "", ""},
      {"zelvorant-node", {"--help"}, 0, kOut, "", ""},
      {"zelvorant-node", {"help"}, 0, kOut, "", ""},
      {"zelvorant-node", {"status", "--help"}, 0, kOut, "", ""},
      {"zelvorant-node", {"--version"}, 0, kNone, "zelvorant-node " + v + "\n", ""},
      {"zelvorant-node", {"version"}, 0, kNone, "zelvorant-node " + v + "\n", ""},
      {"zelvorant-node", {}, 2, kErr, "", ""},
      {"zelvorant-node", {"dance"}, 2, kErr, "", "unknown command \"dance\"\n\n"},
      {"zelvorant-node", {"status", "--colour"}, 2, kErr, "", "unknown flag --colour\n\n"},
      {"zelvorant-node", {"status", "-x"}, 2, kErr, "", "unknown flag -x\n\n"},
      {"zelvorant-node", {"status", "--email", "a@b.c"}, 2, kErr, "", "status does not take --email\n\n"},
      {"zelvorant-node", {"history", "--days"}, 2, kErr, "", "--days needs a value\n\n"},
      {"zelvorant-node", {"network", "now"}, 2, kErr, "", "unexpected argument \"now\"\n\n"},
      {"zelvorant-node", {"login"}, 2, kErr, "", "--email is required\n\n"},
      {"zelvorant-node", {"login", "--email", "ada@example.com"}, 2, kNone, "", kNoPassword},
      {"zelvorant-node", {"profile"}, 1, kNone, "", "sign in to view your profile\n"},
      {"zelvorant-node", {"network"}, 1, kNone, "", "sign in to view your network\n"},
      {"zelvorant-engine", {"--help"}, 0, kErr, "", ""},
      {"zelvorant-engine", {"--version"}, 0, kNone, "zelvorant-engine " + v + "\n", ""},
      {"zelvorant-engine", {"version"}, 0, kNone, "zelvorant-engine " + v + "\n", ""},
      {"zelvorant-engine", {"--bogus"}, 2, kErr, "", "unknown command \"--bogus\"\n\n"},
  };
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const auto& a : c.args) line += " " + a;
    // Adds the command line to each failure message of this round, since all cases share the same
    // checks.
    SCOPED_TRACE(line);
    auto r = run(c.program, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // For kNone this refers to standard error, but the reference is then read by no check.
    const std::string& usage_stream = c.usage == kOut ? r.out : r.err;
    if (c.usage != kNone) {
      EXPECT_NE(usage_stream.find("Usage:\n"), std::string::npos) << usage_stream;
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    }
    // When the usage goes to standard error, standard output must stay empty, so a script reading
    // it gets no stray text.
    if (c.usage == kErr) {
      EXPECT_EQ(r.out, "");
    }
    if (c.usage == kOut) {
      EXPECT_EQ(r.err, "");
    }
    // An empty err_has is found at position 0 and so passes; such a case makes no claim about the
    // message.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // Whatever a program says about itself fits on one line or comes with its usage; never a display error.
    EXPECT_EQ(r.err.find("display"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zelvorant::integration
