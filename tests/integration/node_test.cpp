// zelvorant-node end to end: the real program against zelvorant-devmaster and ollama-stub on
// loopback, each run with a private HOME, configuration folder and working directory.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peers.hpp"

namespace zelvorant::integration {
namespace {

using namespace std::chrono_literals;
using testsupport::DevMaster;
using testsupport::OllamaStub;
using testsupport::PipeText;
using testsupport::TempDir;
using testsupport::WaitUntil;

// registerAccount creates accounts with this password, the sign-in runs pass it in the
// environment, and the secrets test searches the log and the bundle for it.
constexpr char kPassword[] = "correct horse";

// Splits text at newlines and drops empty lines, so "a\n\nb\n" gives two entries and the tests can
// count records by the size of the result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Every line of standard output parsed as JSON (a line that is not JSON fails the test).
std::vector<core::Json> jsonLines(const std::string& text) {
  std::vector<core::Json> out;
  for (const auto& line : lines(text)) {
    // The false turns off exceptions: a bad line becomes a discarded value, which fails the check
    // below without ending the test. It is still added, so the result keeps one entry for each
    // line.
    auto j = core::Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    out.push_back(j);
  }
  return out;
}

// Runs the node as separate processes against peers that each test starts. Nothing in memory
// survives from one run to the next, so what a later run knows comes from files under home_, a
// .env in work_ or the Master Node. A new fixture, and with it new folders, is built for each
// test.
class NodeTest : public ::testing::Test {
 protected:
  // The node's environment: this process's without any client key, plus the test's own.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    // Removing the inherited keys first keeps a developer's own session and settings out of the
    // tests; a test's extra entries are added last.
    auto e = testsupport::EnvironWithout({"ZELVORANT_", "HOME=", "XDG_CONFIG_HOME="});
    e.push_back("HOME=" + home_.path());
    e.push_back("XDG_CONFIG_HOME=" + home_.Join("config"));
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  // Points the node at both addresses of a running DevMaster, then goes through env() for the
  // private folders. Tests of the local sign-in call env() directly, because they must not have
  // the API address set here.
  std::vector<std::string> masterEnv(const DevMaster& dm, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"ZELVORANT_MASTER_NODE_API_URL=" + dm.BaseURL(),
                                  "ZELVORANT_MASTER_NODE_GRPC_URL=" + dm.GrpcAddr()};
    e.insert(e.end(), extra.begin(), extra.end());
    return env(e);
  }

  // Returns after the program has ended, with both streams complete. A test that must signal the
  // node or read its output midway uses start() instead.
  core::ProcessResult run(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    core::ProcessOptions launch;
    launch.argv = {std::string(ZV_BIN_DIR) + "/zelvorant-node"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment;
    launch.dir = work_.path();
    launch.stdout_mode = core::Output::kCapture;
    launch.stderr_mode = core::Output::kCapture;
    // Two minutes cap a node that never stops, for example one still waiting for a task that does
    // not come.
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
    auto r = core::RunProcess(ctx, launch);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : core::ProcessResult{};
  }

  // A started node whose output the test reads while it runs.
  struct Running {
    // The pipes are declared before the child. Members are destroyed in reverse order, so the
    // child goes first, while the pipes it writes to still exist.
    PipeText out, err;
    std::unique_ptr<core::Child> child;
  };
  // Launches the node and returns at once, with both pipes being read. The returned pointer is set
  // even when the launch fails; then child is null, which is why callers assert node->child before
  // using it.
  std::unique_ptr<Running> start(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    auto r = std::make_unique<Running>();
    core::ProcessOptions launch;
    launch.argv = {std::string(ZV_BIN_DIR) + "/zelvorant-node"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment;
    launch.dir = work_.path();
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = r->out.write_fd();
    launch.stderr_mode = core::Output::kFd;
    launch.stderr_fd = r->err.write_fd();
    auto child = core::Child::Start(launch);
    // The child has its own copies of the write ends by now, so this process must close its own.
    // While one stayed open here, the reader would see no end of file and WaitForEOF would keep
    // waiting. Closing before Start would leave the child nothing to write to.
    r->out.CloseWriteEnd();
    r->err.CloseWriteEnd();
    r->out.StartReading();
    r->err.StartReading();
    EXPECT_TRUE(child.ok());
    if (child.ok()) r->child = std::move(child).value();
    return r;
  }

  // Creates the account over HTTP, as a setup step outside the node. It returns void because the
  // ASSERT macros need that; a failed assertion leaves this helper but not the test that called
  // it.
  static void registerAccount(const DevMaster& dm, const std::string& email) {
    auto port = dm.BaseURL().substr(dm.BaseURL().rfind(':') + 1);
    httplib::Client c("127.0.0.1", std::stoi(port));
    core::Json body = {{"email", email}, {"password", kPassword}, {"first_name", "Ada"},
                       {"last_name", "Lovelace"}, {"phone", "+44 1"}, {"region", "EU"}};
    auto res = c.Post("/v1/auth/register", body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }

  // Follows the XDG_CONFIG_HOME set in env(), so both must name the same "config" folder. The node
  // keeps its files under zelvorant-helm.
  std::string configFile(const std::string& name) const { return home_.Join("config/zelvorant-helm/" + name); }

  TempDir home_;
  TempDir work_;
};

// Needs no peers: both command lines are answered without a Master Node or a sign-in.
TEST_F(NodeTest, HelpAndUnknownCommand) {
  auto help = run({"--help"}, env());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("zelvorant-node mine [--email E] [--tasks N] [--for DURATION]"), std::string::npos);
  auto unknown = run({"dance"}, env());
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("unknown command \"dance\""), std::string::npos);
}

// Follows one account through a refused sign-in, a good one, a restored session, a profile change
// and a sign-out. Each step is a new process, so the order matters: the later ones depend on the
// session file the login wrote.
TEST_F(NodeTest, LoginSessionLogout) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  // Registered with capitals and signed in below in lower case, which shows that the match ignores
  // case while the output keeps the registered spelling.
  registerAccount(dm, "Ada@Example.com");

  auto wrong = run({"login", "--email", "ada@example.com"}, masterEnv(dm, {"ZELVORANT_PASSWORD=nope"}));
  EXPECT_EQ(wrong.exit_code, 1);
  // Searching from position 0 and asking for 0 makes this a prefix test: the message must begin
  // with the status, and the server's own text may follow.
  EXPECT_EQ(wrong.err.rfind("login HTTP 401: ", 0), 0u) << wrong.err;
  EXPECT_EQ(wrong.out, "");

  auto login = run({"login", "--email", "ada@example.com"},
                   masterEnv(dm, {std::string("ZELVORANT_PASSWORD=") + kPassword}));
  ASSERT_EQ(login.exit_code, 0) << login.err;
  auto out = jsonLines(login.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["loggedIn"], true);
  EXPECT_EQ(out[0]["email"], "Ada@Example.com");
  // The next run depends on this file; without it the session command would have nothing to
  // restore.
  EXPECT_TRUE(core::IsFile(configFile("session.json")));

  // A new process restores the session from disk.
  auto session = run({"session"}, masterEnv(dm));
  ASSERT_EQ(session.exit_code, 0) << session.err;
  auto restored = jsonLines(session.out);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["loggedIn"], true);
  // The same id as at login shows that the restored session belongs to the same account and is not
  // merely some signed-in state.
  EXPECT_EQ(restored[0]["mlmUserId"], out[0]["mlmUserId"]);

  // One --set takes several items. Two of the values contain a space or a plus sign and must
  // arrive unchanged as single arguments.
  auto profile = run({"profile", "--set", "first=Grace", "last=Hopper", "phone=+1 555 0100", "region=NA"}, masterEnv(dm));
  ASSERT_EQ(profile.exit_code, 0) << profile.err;
  auto p = jsonLines(profile.out);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["firstName"], "Grace");
  EXPECT_EQ(p[0]["region"], "na") << "stored as the window lists it";
  EXPECT_EQ(p[0]["email"], "Ada@Example.com");

  auto network = run({"network"}, masterEnv(dm));
  ASSERT_EQ(network.exit_code, 0) << network.err;
  EXPECT_EQ(jsonLines(network.out).size(), 1u);

  auto logout = run({"logout"}, masterEnv(dm));
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  // Signing out has two effects to check: the local file is gone, and the Master Node has counted
  // one logout.
  EXPECT_FALSE(core::IsFile(configFile("session.json")));
  EXPECT_EQ(dm.Counter("logouts"), 1);
  auto after = run({"session"}, masterEnv(dm));
  EXPECT_EQ(jsonLines(after.out).at(0)["loggedIn"], false);
  // With the session gone, the command is refused with the same message a user who never signed in
  // would get.
  auto refused = run({"network"}, masterEnv(dm));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "sign in to view your network\n");
}

// With an empty API address the node accepts a sign-in by itself, marks it as not verified and
// keeps it for later runs. No DevMaster is started, so success here cannot come from a server.
TEST_F(NodeTest, LocalOnlyWhenTheWorkingDirectoryClearsTheAddress) {
  // The embedded defaults name a production address; a .env beside the user empties it.
  ASSERT_TRUE(core::WriteFile(work_.Join(".env"), "ZELVORANT_MASTER_NODE_API_URL=\n", 0600).ok());
  // The spaces around the address are trimmed and its capitals kept, as the expected record below
  // shows.
  auto login = run({"login", "--email", " Ada@Example.com "}, env({"ZELVORANT_PASSWORD=x"}));
  ASSERT_EQ(login.exit_code, 0) << login.err;
  auto out = jsonLines(login.out);
  ASSERT_EQ(out.size(), 1u);
  // The two raw strings join into one JSON text. It is compared as parsed values, so key order and
  // spacing do not matter, and the session command must give the same record later.
  const auto signedIn = core::Json::parse(R"({"loggedIn":true,"email":"Ada@Example.com","mlmUserId":"",)"
                                          R"("mlmRegistrationReady":true,"verification":"local, not verified"})");
  EXPECT_EQ(out[0], signedIn);

  // The local sign-in is kept (the e-mail, no token) for the commands that follow.
  auto kept = core::ReadFile(configFile("session.json"));
  ASSERT_TRUE(kept.ok());
  // Compared byte for byte: another field, such as a token, or a changed layout would fail here.
  EXPECT_EQ(*kept, "{\n  \"version\": 2,\n  \"local_email\": \"Ada@Example.com\"\n}");
  auto session = run({"session"}, env());
  ASSERT_EQ(session.exit_code, 0) << session.err;
  EXPECT_EQ(jsonLines(session.out).at(0), signedIn);
  auto history = run({"history"}, env());
  EXPECT_EQ(history.exit_code, 0) << history.err;
  auto status = run({"status"}, env());
  EXPECT_EQ(status.exit_code, 0) << status.err;

  auto logout = run({"logout"}, env());
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_FALSE(core::IsFile(configFile("session.json")));
  // at(0) throws when the command printed no line, so missing output fails the test instead of
  // reading past the end of the vector.
  EXPECT_EQ(jsonLines(run({"session"}, env()).out).at(0)["loggedIn"], false);
}

// profile --set changes the keys it is given and nothing else; a key or value it cannot take is a
// usage error and nothing reaches the Master Node.
TEST_F(NodeTest, ProfileSetChangesOnlyTheGivenKeys) {
  // Checks each change against the account as the server stores it, not against what the node
  // prints, so a wrong request cannot hide behind a correct-looking reply.
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  registerAccount(dm, "ada@example.com");
  ASSERT_EQ(run({"login", "--email", "ada@example.com"}, masterEnv(dm, {std::string("ZELVORANT_PASSWORD=") + kPassword}))
                .exit_code,
            0);
  // The account as the Master Node keeps it.
  auto account = [&] {
    // Asks the DevMaster's state page for its accounts and returns first name, last name, phone
    // and region in that order. An account that is not listed gives an empty vector, which matches
    // none of the expected lists.
    auto port = dm.BaseURL().substr(dm.BaseURL().rfind(':') + 1);
    httplib::Client c("127.0.0.1", std::stoi(port));
    auto res = c.Get("/_dev/state");
    auto state = res ? core::Json::parse(res->body, nullptr, false) : core::Json();
    for (const auto& a : state.value("accounts", core::Json::array())) {
      if (a["email"] == "ada@example.com") return std::vector<std::string>{a["first_name"], a["last_name"], a["phone"], a["region"]};
    }
    return std::vector<std::string>{};
  };
  // Fixes the starting point, so that the comparison after the change shows which fields moved.
  ASSERT_EQ(account(), (std::vector<std::string>{"Ada", "Lovelace", "+44 1", "EU"}));

  auto set = run({"profile", "--set", "region=oc"}, masterEnv(dm));
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // Sending the region alone must not blank the other three fields; they still hold what
  // registration stored.
  EXPECT_EQ(account(), (std::vector<std::string>{"Ada", "Lovelace", "+44 1", "oc"}));

  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string err;
  };
  // The second case puts a good key before the bad one. If items were sent as they were read,
  // "Grace" would reach the account; the check after each refusal shows that it does not.
  const Case refused[] = {
      {"unknown key", {"nickname=x"}, "unknown profile key \"nickname\" (first, last, phone, region)\n"},
      {"unknown key after a good one", {"first=Grace", "nickname=x"},
       "unknown profile key \"nickname\" (first, last, phone, region)\n"},
      {"phone with letters", {"phone=abc"},
       "phone \"abc\" is not a phone number: 4 to 20 digits, with spaces, + at the start, - ( ) . allowed\n"},
      {"unknown region", {"region=atlantis"}, "unknown region \"atlantis\" (one of af, as, eu, na, sa, oc, me)\n"},
      {"no key=value", {"Grace"}, "expected key=value, got \"Grace\"\n"},
      {"nothing to set", {}, "--set needs at least one key=value\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"profile", "--set"};
    args.insert(args.end(), c.items.begin(), c.items.end());
    auto r = run(args, masterEnv(dm));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // Still the state left by the accepted region=oc, so none of the refused runs changed part of
    // the account.
    EXPECT_EQ(account(), (std::vector<std::string>{"Ada", "Lovelace", "+44 1", "oc"}));
  }
}

// Covers both directions: a session file that cannot be understood, and one that cannot be
// written. In each case the message must name the file, so that the user can find it.
TEST_F(NodeTest, SessionFileFaultsAreReportedNotHidden) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  registerAccount(dm, "ada@example.com");
  // A damaged session file: the commands that need the sign-in fail naming the file.
  ASSERT_TRUE(core::MkdirAll(home_.Join("config/zelvorant-helm"), 0700).ok());
  // Valid JSON with a number where the token should be text, so the failure comes from the content
  // and not from broken syntax.
  ASSERT_TRUE(core::WriteFile(configFile("session.json"), "{\"session_token\": 7}", 0600).ok());
  std::string prefix = "the saved session in " + configFile("session.json") + " could not be read: ";
  for (const char* command : {"profile", "mine", "network"}) {
    SCOPED_TRACE(command);
    auto r = run({command}, masterEnv(dm));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
  }
  // A session that cannot be saved: no "logged in", exit 1.
  ASSERT_TRUE(core::RemoveFile(configFile("session.json")).ok());
  // A folder now stands where the file should go, so saving fails even for a user whom permission
  // bits would not stop. The damaged file had to be removed first to make room for it.
  ASSERT_TRUE(core::MkdirAll(configFile("session.json"), 0700).ok());
  auto login = run({"login", "--email", "ada@example.com"}, masterEnv(dm, {std::string("ZELVORANT_PASSWORD=") + kPassword}));
  EXPECT_EQ(login.exit_code, 1);
  // The server accepts the password, yet no record may be printed: a script reading standard
  // output would otherwise believe the session had been kept.
  EXPECT_EQ(login.out, "");
  EXPECT_NE(login.err.find("sign-in not kept: the session could not be saved to " + configFile("session.json")),
            std::string::npos)
      << login.err;
}

// Mines two tasks, then compares the same work in five places: the node's updates, the master's
// results, the saved totals, the receipts and the history. The later commands are new processes
// that read what the mining run left on disk.
TEST_F(NodeTest, MineTwoTasksOnTheStub) {
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1"});
  ASSERT_TRUE(stub.ok());
  // Starting with 0 tasks leaves the two prompts added below as the whole queue, so the counts can
  // be exact.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  registerAccount(dm, "ada@example.com");
  ASSERT_TRUE(dm.AddTasks({"first prompt here", "second prompt"}));

  // Ends by itself after the second task because of --tasks 2; this run signs in with the
  // password, and the commands after it reuse the saved session.
  auto mine = run({"mine", "--verbose", "--email", "ada@example.com", "--tasks", "2"},
                  masterEnv(dm, {std::string("ZELVORANT_PASSWORD=") + kPassword, "ZELVORANT_OLLAMA_HOST=" + stub.URL(),
                                 "ZELVORANT_OLLAMA_MODEL=m:1"}));
  ASSERT_EQ(mine.exit_code, 0) << mine.err;
  auto updates = jsonLines(mine.out);
  ASSERT_FALSE(updates.empty());
  int complete = 0;
  for (const auto& u : updates) {
    // Each update carries the full set of keys, so a reader of the stream need not remember
    // earlier lines. Adding or removing a key changes this number.
    EXPECT_EQ(u.size(), 13u) << u.dump();
    // Why the node is idle, on every line: null only while a task is computed.
    EXPECT_EQ(u["why"].is_null(), u["phase"] == "processing" && u["currentTaskId"] != "") << u.dump();
    std::string msg = u["activityMessage"];
    // Counts the completion messages by their start and a later part, since the task id and the
    // figures between them vary.
    if (msg.rfind("Task task-", 0) == 0 && msg.find(" complete (") != std::string::npos) ++complete;
  }
  EXPECT_EQ(complete, 2);
  EXPECT_EQ(updates.front()["activityMessage"], "Connecting to Master Node…");
  EXPECT_EQ(updates.back()["activityMessage"], "Stopped");
  // The last update must agree with the number of completion messages counted above.
  EXPECT_EQ(updates.back()["tasksCompleted"], 2);
  // Asked for with --verbose, the worker's log went to standard error.
  EXPECT_NE(mine.err.find("[ZELVORANT:worker] "), std::string::npos);
  EXPECT_NE(mine.err.find("TASK done id=task-"), std::string::npos);

  auto results = dm.State()["results"];
  ASSERT_EQ(results.size(), 2u);
  // The master's own sum of prompt and completion tokens is the reference for the checks that
  // follow.
  int64_t tokens = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r["accepted"], true);
    EXPECT_EQ(r["account_email"], "ada@example.com");
    tokens += r["prompt_tokens"].get<int64_t>() + r["completion_tokens"].get<int64_t>();
  }
  EXPECT_EQ(updates.back()["totalTokens"], tokens);

  auto stats = core::ReadFile(configFile("mining_stats.json"));
  ASSERT_TRUE(stats.ok());
  auto j = core::Json::parse(*stats);
  // Totals are filed under the user's address, so another account on the same machine would have
  // its own.
  EXPECT_EQ(j["users"]["ada@example.com"]["total_tokens"], tokens);
  EXPECT_EQ(j["users"]["ada@example.com"]["tasks_completed"], 2);

  // The totals are the user's: a later status of the restored session shows them.
  auto status = run({"status"}, masterEnv(dm));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  // This process mined nothing itself, so the 2 must come from the saved totals.
  EXPECT_EQ(jsonLines(status.out).at(0)["tasksCompleted"], 2);
  EXPECT_EQ(jsonLines(status.out).at(0)["why"]["code"], "stopped");

  // One receipt per task, as a JSON list and as CSV; they agree with the master's results.
  auto rec = run({"receipts", "--days", "1"}, masterEnv(dm));
  ASSERT_EQ(rec.exit_code, 0) << rec.err;
  auto list = jsonLines(rec.out);
  // The whole list is one line of JSON: one parsed document holding two receipts, not one line for
  // each receipt.
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].size(), 2u);
  int64_t receipt_tokens = 0;
  for (const auto& r : list[0]) {
    EXPECT_EQ(r["state"], "credited");
    EXPECT_EQ(r["reason"], "result accepted");
    EXPECT_EQ(r["attempts"], 1);
    EXPECT_GT(r["settledAt"].get<int64_t>(), 0);
    receipt_tokens += r["promptTokens"].get<int64_t>() + r["completionTokens"].get<int64_t>();
  }
  EXPECT_EQ(receipt_tokens, tokens);
  auto csv = run({"receipts", "--csv"}, masterEnv(dm));
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  auto rows = lines(csv.out);
  // Two tasks and the header make three rows; lines() has already dropped a trailing empty one.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "taskId,state,receivedAt,settledAt,promptTokens,completionTokens,computeMs,attempts,reason,model,"
                     "tasksComplete");
  // Comparing the first data row with the first JSON entry also checks that both formats list the
  // receipts in the same order.
  EXPECT_EQ(rows[1].rfind(list[0][0]["taskId"].get<std::string>() + ",credited,", 0), 0u) << rows[1];
  // 91 is the first value above the limit of 90. The history command below has its own limit of
  // 366.
  auto badDays = run({"receipts", "--days", "91"}, masterEnv(dm));
  EXPECT_EQ(badDays.exit_code, 1);
  EXPECT_EQ(badDays.err, "days must be a whole number from 1 to 90\n");

  // So is the history: both tasks in today's bar and in the last 24 hours, as one JSON document.
  int64_t compute_ms = 0;
  // Added up from the master's results, so that the history's compute time is checked against a
  // figure the node did not print.
  for (const auto& r : results) compute_ms += r["compute_millis"].get<int64_t>();
  auto hist = run({"history", "--days", "7"}, masterEnv(dm));
  ASSERT_EQ(hist.exit_code, 0) << hist.err;
  auto docs = jsonLines(hist.out);
  ASSERT_EQ(docs.size(), 1u);
  const auto& h = docs[0];
  EXPECT_EQ(h["days"], 7);
  ASSERT_EQ(h["daily"].size(), 7u);
  ASSERT_EQ(h["hourly"].size(), 24u);
  // With seven days the entries run from 0 to 6 and the newest is last, so index 6 is today.
  EXPECT_EQ(h["daily"][6]["tokens"], tokens);
  EXPECT_EQ(h["daily"][6]["tasks"], 2);
  EXPECT_EQ(h["total"]["tokens"], tokens);
  EXPECT_EQ(h["total"]["computeMs"], compute_ms);
  EXPECT_EQ(h["total"]["failures"], 0);
  EXPECT_EQ(h["last24h"]["tasks"], 2);
  EXPECT_GT(h["total"]["tokensPerSecond"].get<double>(), 0);
  auto dflt = run({"history"}, masterEnv(dm));
  ASSERT_EQ(dflt.exit_code, 0) << dflt.err;
  // Without --days the history covers 30 days.
  EXPECT_EQ(jsonLines(dflt.out).at(0)["daily"].size(), 30u);

  // One below the range, one above it, a word and an empty argument must all give the same
  // message.
  for (const char* bad : {"0", "367", "week", ""}) {
    SCOPED_TRACE(bad);
    auto r = run({"history", "--days", bad}, masterEnv(dm));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "days must be a whole number from 1 to 366\n");
    EXPECT_EQ(r.out, "");
  }
}

// After a signed-in run that mined a task, the client log and the diagnostics bundle hold what a
// support request needs and no password, session token, signup token or e-mail address.
TEST_F(NodeTest, ClientLogAndDiagnosticsHoldNoSecret) {
  // Mines with known secrets, packs the diagnostics and searches both the log and the unpacked
  // bundle for them. The debug level makes the node write as much as it will, which makes the
  // search stricter.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  registerAccount(dm, "Ada@Example.com");
  ASSERT_TRUE(dm.AddTasks({"a prompt with a secret in it"}));
  // A distinctive value, so that finding it in the output can only mean the setting leaked.
  const std::string signup = "signup-tok-5f1e9a";
  auto environment = masterEnv(dm, {"ZELVORANT_OLLAMA_HOST=" + stub.URL(), "ZELVORANT_OLLAMA_MODEL=m:1",
                                    "ZELVORANT_DESKTOP_SIGNUP_TOKEN=" + signup, "ZELVORANT_LOG_LEVEL=debug",
                                    "ZELVORANT_ENGINE_DATA=" + home_.Join("engine")});
  // Only the mining run gets the password. The diagnose run further down uses the environment
  // without it and works from the saved session.
  auto with_password = environment;
  with_password.push_back(std::string("ZELVORANT_PASSWORD=") + kPassword);
  auto mine = run({"mine", "--email", "ada@example.com", "--tasks", "1"}, with_password);
  ASSERT_EQ(mine.exit_code, 0) << mine.err;
  auto session = core::ReadFile(configFile("session.json"));
  ASSERT_TRUE(session.ok());
  // The token is made by the server during the run, so it has to be read back from the session
  // file before the test can search for it.
  const std::string token = core::Json::parse(*session)["session_token"];
  ASSERT_FALSE(token.empty());
  // The engine's own log is part of the bundle too.
  ASSERT_TRUE(core::MkdirAll(home_.Join("engine/logs"), 0700).ok());
  ASSERT_TRUE(core::WriteFile(home_.Join("engine/logs/ollama-server.err.log"), "engine line one\n", 0600).ok());

  const std::string log = configFile("logs/client.log");
  ASSERT_TRUE(core::IsFile(log));
  // Folder and file must be open to their owner alone; the bundle is held to the same file mode
  // below.
  EXPECT_EQ(testsupport::FileMode(configFile("logs")), 0700u);
  EXPECT_EQ(testsupport::FileMode(log), 0600u);
  auto log_text = core::ReadFile(log);
  ASSERT_TRUE(log_text.ok());
  EXPECT_NE(log_text->find("[ZELVORANT:worker] "), std::string::npos) << "the worker's lines reach the log";

  auto diag = run({"diagnose", "--out", work_.Join("diag.tar.gz")}, environment);
  ASSERT_EQ(diag.exit_code, 0) << diag.err;
  EXPECT_EQ(jsonLines(diag.out).at(0)["path"], work_.Join("diag.tar.gz"));
  EXPECT_EQ(testsupport::FileMode(work_.Join("diag.tar.gz")), 0600u);
  TempDir unpacked;
  core::ProcessOptions tar;
  // Dropping the first path component removes the archive's top folder, so the files can be opened
  // by their plain names.
  tar.argv = {"tar", "-xzf", work_.Join("diag.tar.gz"), "-C", unpacked.path(), "--strip-components=1"};
  auto untar = core::RunProcess(core::Context::Background(), tar);
  ASSERT_TRUE(untar.ok());
  ASSERT_EQ(untar->exit_code, 0);
  std::string all;
  for (const char* name : {"README.txt", "versions.txt", "system.txt", "settings.json", "config.txt", "status.json",
                           "engine-service.txt", "logs/client.log", "logs/engine/ollama-server.err.log"}) {
    SCOPED_TRACE(name);
    auto text = core::ReadFile(unpacked.Join(name));
    ASSERT_TRUE(text.ok());
    // Joined into one text, so a single search for each secret covers all nine files.
    all += *text;
  }
  // Two adjacent literals that the compiler joins, so ZV_VERSION has to be a string literal.
  EXPECT_NE(all.find("zelvorant-node " ZV_VERSION), std::string::npos);
  EXPECT_NE(all.find("engine line one"), std::string::npos);
  EXPECT_NE(all.find("\"tasksCompleted\":1"), std::string::npos);
  // The bundle says that a signup token is set and gives a hash of it; the search below confirms
  // that the value itself is absent.
  EXPECT_NE(all.find("signup_token = set, sha256:"), std::string::npos);
  // Secrets appear nowhere; the e-mail may stand in the log (the user's own key) but not in the bundle.
  const std::string lowered = core::ToLowerUnicode(all), log_lowered = core::ToLowerUnicode(*log_text);
  struct Secret {
    const char* what;
    std::string text;
    bool allowed_in_log;
  };
  // The bundle contains a copy of client.log, so an address that may stand in the log on disk must
  // have been removed from that copy.
  for (const Secret& secret : {Secret{"password", kPassword, false}, Secret{"session token", token, false},
                               Secret{"signup token", signup, false}, Secret{"e-mail", "ada@example.com", true},
                               Secret{"prompt", "a prompt with a secret", false}}) {
    SCOPED_TRACE(secret.what);
    EXPECT_EQ(lowered.find(core::ToLowerUnicode(secret.text)), std::string::npos);
    if (!secret.allowed_in_log) {
      EXPECT_EQ(log_lowered.find(core::ToLowerUnicode(secret.text)), std::string::npos);
    }
  }
}

// Interrupts the node in the middle of a task and checks both ends: the node stops cleanly, and
// the master gets the task back without a result.
TEST_F(NodeTest, SigintStopsMiningAndGivesTheTaskBack) {
  // The stub holds each answer for 60 seconds, so the signal arrives while the task is still being
  // computed.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_DELAY_GENERATE_MS=60000"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(core::WriteFile(work_.Join(".env"), "ZELVORANT_MASTER_NODE_API_URL=\n", 0600).ok());
  auto node = start({"mine", "--email", "ada@example.com", "--verbose"},
                    env({"ZELVORANT_PASSWORD=x", "ZELVORANT_MASTER_NODE_GRPC_URL=" + dm.GrpcAddr(),
                         "ZELVORANT_OLLAMA_HOST=" + stub.URL(), "ZELVORANT_OLLAMA_MODEL=m:1"}));
  ASSERT_TRUE(node->child);
  // Waiting for the model's name in the output makes sure that work has begun; a signal sent at
  // once could arrive before there was a task to give back.
  ASSERT_TRUE(node->out.WaitFor("\"Ollama · m:1\"")) << node->err.Text();
  node->child->Signal(SIGINT);
  auto result = node->child->Wait();
  EXPECT_EQ(result.exit_code, 0) << node->err.Text();
  // The process can end before the reader has taken in its last bytes. Without this wait, the
  // final "Stopped" line could be missing from Text().
  node->out.WaitForEOF();

  auto updates = jsonLines(node->out.Text());
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["phase"], "idle");
  EXPECT_EQ(updates.back()["activityMessage"], "Stopped");
  auto abandons = dm.State()["abandons"];
  // The one task was handed back and the master accepted that; the zero submissions below show
  // that no partial answer was sent in its place.
  ASSERT_EQ(abandons.size(), 1u);
  EXPECT_EQ(abandons[0]["ok"], true);
  EXPECT_EQ(dm.Counter("submissions"), 0);
  EXPECT_NE(node->err.Text().find("DISCONNECT requested by UI stop button"), std::string::npos);
}

// The hardware command carries the temperatures, or why there are none.
TEST_F(NodeTest, HardwareIncludesTheTemperatures) {
  // Builds a small sensor tree instead of reading the machine's own, so the result does not depend
  // on the hardware or on access to it.
  const std::string hwmon = home_.Join("hwmon");
  ASSERT_TRUE(core::MkdirAll(hwmon + "/hwmon0", 0700).ok());
  ASSERT_TRUE(core::WriteFile(hwmon + "/hwmon0/name", "coretemp\n", 0600).ok());
  // Linux gives hwmon temperatures in thousandths of a degree, so 64000 must come out as 64.
  ASSERT_TRUE(core::WriteFile(hwmon + "/hwmon0/temp1_input", "64000\n", 0600).ok());
  ASSERT_TRUE(core::WriteFile(hwmon + "/hwmon0/temp1_label", "Package id 0\n", 0600).ok());
  // The thermal folder does not exist, which leaves the fake hwmon tree as the single source.
  auto hw = run({"hardware"}, env({"ZELVORANT_HWMON_DIR=" + hwmon, "ZELVORANT_THERMAL_DIR=" + home_.Join("none")}));
  ASSERT_EQ(hw.exit_code, 0) << hw.err;
  auto out = core::Json::parse(hw.out);
  EXPECT_TRUE(out.contains("hardware_score")) << hw.out;
  EXPECT_EQ(out["temperatures"]["cpu_c"], 64);
  EXPECT_EQ(out["temperatures"]["sensors"][0]["label"], "Package id 0");

  // With both folders missing, the command still succeeds and puts the reason in the JSON, so the
  // rest of the hardware report is not lost.
  auto none = run({"hardware"}, env({"ZELVORANT_HWMON_DIR=" + home_.Join("none"),
                                     "ZELVORANT_THERMAL_DIR=" + home_.Join("none")}));
  ASSERT_EQ(none.exit_code, 0) << none.err;
  auto err = core::Json::parse(none.out)["temperatures"]["error"].get<std::string>();
  EXPECT_TRUE(core::HasPrefix(err, "no temperature sensors (")) << err;
}

// Prints the defaults, changes four settings in one call, then tries changes that must be refused
// as a whole.
TEST_F(NodeTest, SettingsPrintAndChangeOnlyWhenEveryItemIsValid) {
  auto shown = run({"settings"}, env());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // Compared as text, so the order of keys counts too. A temperature limit that is not set is
  // null, and an empty schedule is an empty string.
  EXPECT_EQ(shown.out,
            "{\"only_when_idle\":false,\"idle_minutes\":5,\"pause_on_battery\":true,\"schedule\":\"\","
            "\"max_temperature_c\":null}\n");

  auto set = run({"settings", "--set", "only_when_idle=on", "idle_minutes=15", "schedule=mon-fri 22:00-07:00",
                  "max_temperature_c=80"},
                 env());
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // Keeps pause_on_battery at its default, because the call did not name it. The same text is
  // compared again after all refusals.
  const std::string changed =
      "{\"only_when_idle\":true,\"idle_minutes\":15,\"pause_on_battery\":true,\"schedule\":\"mon-fri 22:00-07:00\","
      "\"max_temperature_c\":80}\n";
  EXPECT_EQ(set.out, changed);

  struct Case {
    std::vector<std::string> items;
    std::string error;
  };
  // Two cases put a valid item before the bad one; applying items one at a time would leave the
  // valid half behind. The numbers lie just outside or below their ranges, such as 0 minutes and
  // 101 degrees.
  const Case cases[] = {
      {{"pause_on_battery=off", "idle_minutes=0"}, "idle_minutes must be a whole number from 1 to 120\n"},
      {{"volume=11"},
       "unknown setting \"volume\" (known: only_when_idle, idle_minutes, pause_on_battery, schedule, "
       "max_temperature_c)\n"},
      {{"idle_minutes=10", "max_temperature_c=101"}, "max_temperature_c must be a whole number from 50 to 100, or off\n"},
      {{"max_temperature_c=45"}, "max_temperature_c must be a whole number from 50 to 100, or off\n"},
      {{"schedule=mon 25:00-01:00"},
       "schedule window \"mon 25:00-01:00\" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and "
       "times like \"mon-fri 22:00-07:00\")\n"},
      {{"pause_on_battery"}, "expected key=value, got \"pause_on_battery\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"settings", "--set"};
    args.insert(args.end(), c.items.begin(), c.items.end());
    auto bad = run(args, env());
    // A refused setting ends with 1, while a refused profile --set ends with 2.
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, c.error);
    EXPECT_EQ(bad.out, "");
  }
  // Nothing of the refused changes was written.
  auto after = run({"settings"}, env());
  // Had pause_on_battery=off or idle_minutes=10 been kept from a refused call, this text would
  // differ.
  EXPECT_EQ(after.out, changed);
  auto file = core::ReadFile(configFile("mining_settings.json"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(core::Json::parse(*file)["version"], 1);
}

// The worker on a laptop: a fake power-supply tree is unplugged and plugged in again.
TEST_F(NodeTest, MiningPausesOnBatteryAndResumesOnMains) {
  // Follows a running node through unplugging and plugging in, watching its output and the
  // master's counters. While paused it must stay registered and connected but ask for no work.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(core::WriteFile(work_.Join(".env"), "ZELVORANT_MASTER_NODE_API_URL=\nZELVORANT_INFERENCE_MOCK=1\n", 0600)
                  .ok());
  const std::string ps = home_.Join("power_supply");
  // Writes the supply tree for one state: mains online with the battery charging, or offline with
  // it discharging. The writes are atomic because the node may read these files at the same
  // moment, and a half-written one would give it a false state.
  auto supply = [&](bool mains) {
    ASSERT_TRUE(core::MkdirAll(ps + "/AC", 0700).ok());
    ASSERT_TRUE(core::MkdirAll(ps + "/BAT0", 0700).ok());
    ASSERT_TRUE(core::WriteFileAtomic(ps + "/AC/type", "Mains\n").ok());
    ASSERT_TRUE(core::WriteFileAtomic(ps + "/AC/online", mains ? "1\n" : "0\n").ok());
    ASSERT_TRUE(core::WriteFileAtomic(ps + "/BAT0/type", "Battery\n").ok());
    ASSERT_TRUE(core::WriteFileAtomic(ps + "/BAT0/status", mains ? "Charging\n" : "Discharging\n").ok());
  };
  // The tree must exist before the node starts, so that it begins on mains and reaches the
  // listening state.
  supply(true);
  auto node = start({"mine", "--verbose", "--email", "bob@example.com"},
                    env({"ZELVORANT_PASSWORD=x", "ZELVORANT_MASTER_NODE_GRPC_URL=" + dm.GrpcAddr(),
                         "ZELVORANT_POWER_SUPPLY_DIR=" + ps}));
  ASSERT_TRUE(node->child);
  ASSERT_TRUE(node->out.WaitFor("Listening… (queue 0)")) << node->err.Text();

  supply(false);
  ASSERT_TRUE(node->out.WaitFor("\"pausedReason\":\"Paused — on battery\"")) << node->err.Text();
  // Added after the pause has been reported, so the task is available the whole time and only the
  // pause keeps it from being taken.
  ASSERT_TRUE(dm.AddTasks({"while unplugged"}));
  // Ten seconds on battery: the Master Node hands out nothing and is not even asked.
  const int64_t polls = dm.Counter("get_task_calls");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Checked about every quarter second, some 40 times in all, so a short burst of polling fails
    // close to when it happens.
    ASSERT_EQ(dm.Counter("tasks_assigned"), 0);
    ASSERT_EQ(dm.Counter("get_task_calls"), polls);
    std::this_thread::sleep_for(250ms);
  }
  // One registration and one connection show that the pause kept the link open and did not leave
  // and rejoin.
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);
  EXPECT_EQ(dm.State()["grpc_connections"], 1);

  const auto plugged = std::chrono::steady_clock::now();
  supply(true);
  // The waiting task is completed by the same process, without a restart or a new registration.
  ASSERT_TRUE(node->out.WaitFor(" complete (")) << node->err.Text();
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - plugged);
  // The time is recorded and printed but has no limit of its own, so a slow machine does not fail
  // the test.
  RecordProperty("resume_to_task_done_ms", std::to_string(latency.count()));
  std::printf("resume latency (mains back -> task credited): %lld ms\n", static_cast<long long>(latency.count()));
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);

  node->child->Signal(SIGINT);
  EXPECT_EQ(node->child->Wait().exit_code, 0);
  node->out.WaitForEOF();
  auto updates = jsonLines(node->out.Text());
  bool saw_paused = false;
  for (const auto& u : updates) {
    if (u["paused"] == true) {
      saw_paused = true;
      EXPECT_EQ(u["activityMessage"], "Paused — on battery");
      // Paused and connected must both hold, so the window can tell a pause from a lost
      // connection.
      EXPECT_EQ(u["connected"], true);
    }
  }
  // Without this flag the checks inside the loop would pass even if no update had been marked as
  // paused.
  EXPECT_TRUE(saw_paused);
  EXPECT_EQ(updates.back()["paused"], false);
  EXPECT_NE(node->err.Text().find("LISTEN paused reason=\"Paused — on battery\" (no new tasks)"), std::string::npos);
  EXPECT_NE(node->err.Text().find("LISTEN resumed"), std::string::npos);
}

// Runs the node with an empty queue and lets the time limit end it, then checks two commands that
// must fail before any mining starts.
TEST_F(NodeTest, MineForADurationInMockMode) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(core::WriteFile(work_.Join(".env"), "ZELVORANT_MASTER_NODE_API_URL=\nZELVORANT_INFERENCE_MOCK=1\n", 0600)
                  .ok());
  auto mine = run({"mine", "--email", "bob@example.com", "--for", "1500ms"},
                  env({"ZELVORANT_PASSWORD=x", "ZELVORANT_MASTER_NODE_GRPC_URL=" + dm.GrpcAddr()}));
  ASSERT_EQ(mine.exit_code, 0) << mine.err;
  auto updates = jsonLines(mine.out);
  // At least a first update, the connected one and the last. The check comes before updates[1] is
  // read, so the index is valid.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[1]["activityMessage"], "Connected · Listening for assignments");
  EXPECT_EQ(updates.back()["activityMessage"], "Stopped");
  // In local mode the address typed at sign-in is also the user id the master sees.
  EXPECT_EQ(dm.State()["workers"][0]["user_id"], "bob@example.com");
  // Without --verbose the worker's lines, written for the window, stay off the terminal.
  EXPECT_EQ(mine.err.find("[ZELVORANT:worker]"), std::string::npos) << mine.err;

  auto bad = run({"mine", "--tasks", "two"}, env());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "--tasks needs a whole number\n");
  // A non-empty API address turns off the local sign-in, and with no saved session the node stops
  // at once instead of trying the dead address.
  auto signedOut = run({"mine"}, env({"ZELVORANT_MASTER_NODE_API_URL=http://127.0.0.1:1"}));
  EXPECT_EQ(signedOut.exit_code, 1);
  EXPECT_EQ(signedOut.err, "not logged in\n");
}

// Plays both sides of a sign-up: the node prints a link and waits, and the test finishes the
// registration as the portal would.
TEST_F(NodeTest, ExpressSignupWaitsForThePortal) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  // Started in the background because the command does not return until the registration is
  // complete, which happens further down.
  auto node = start({"signup", "--email", "new@example.com"},
                    masterEnv(dm, {"ZELVORANT_PASSWORD=12345678", "ZELVORANT_SKIP_MLM_LIGHT_REGISTER=0",
                                   "ZELVORANT_MLM_COMPLETE_REGISTRATION_URL=" + dm.PortalURL()}));
  ASSERT_TRUE(node->child);
  // The @ must be encoded as %40 in the link's query.
  ASSERT_TRUE(node->err.WaitFor("?email=new%40example.com")) << node->err.Text();
  // Registration is completed only after this line appears, so the node is seen to wait instead of
  // finding the account ready at its first look.
  ASSERT_TRUE(node->err.WaitFor("Waiting for the registration"));
  ASSERT_TRUE(dm.CompleteRegistration("new@example.com"));
  auto result = node->child->Wait();
  ASSERT_EQ(result.exit_code, 0) << node->err.Text();
  node->out.WaitForEOF();
  auto out = jsonLines(node->out.Text());
  // The link and the waiting notice went to standard error, which leaves a single JSON record on
  // standard output.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["loggedIn"], true);
  EXPECT_EQ(out[0]["email"], "new@example.com");
  EXPECT_EQ(out[0]["mlmRegistrationReady"], true);
  EXPECT_TRUE(core::IsFile(configFile("session.json")));
}

// The same sign-up spread over separate runs: request the link, ask while it is pending, ask again
// once it is complete.
TEST_F(NodeTest, SignupThenCheckInLaterRuns) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  auto environment = masterEnv(dm, {"ZELVORANT_PASSWORD=12345678"});
  // With --no-wait the command ends after printing the link, and run() can be used.
  auto signup = run({"signup", "--email", "later@example.com", "--no-wait"}, environment);
  ASSERT_EQ(signup.exit_code, 0) << signup.err;
  EXPECT_EQ(signup.out, "");
  EXPECT_NE(signup.err.find("complete-registration?email=later%40example.com"), std::string::npos) << signup.err;

  auto pending = run({"check", "--email", "later@example.com"}, environment);
  // A pending registration is an answer, not a failure, so the exit code is 0 and the state is in
  // the JSON.
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  auto out = jsonLines(pending.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["complete"], false);
  EXPECT_FALSE(out[0]["userId"].get<std::string>().empty());

  ASSERT_TRUE(dm.CompleteRegistration("later@example.com"));
  auto done = run({"check", "--email", "later@example.com"}, environment);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  out = jsonLines(done.out);
  // Once complete, check prints two records: the registration state, then the session it signed in
  // to.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["complete"], true);
  EXPECT_EQ(out[1]["loggedIn"], true);
  EXPECT_EQ(out[1]["mlmRegistrationReady"], true);
}


// Roads of a worker on a real network, each through the whole program: the node keeps the result it
// computed across a failed submission and a program restart, and a master that restarts with its
// state forgotten gets the node back.
TEST_F(NodeTest, WorkerRoadsAcrossRestarts) {
  // Each case picks one of two branches and both end in the same checks. The cases share the
  // fixture's folders, so the second starts with the files the first left; a different address
  // keeps their users apart.
  struct Case {
    const char* name;
    bool restartMaster;  // else: the node exits with its result pending and runs again
    std::string email;
  };
  const Case cases[] = {{"program restart with a pending result", false, "ada@example.com"},
                        {"master restarted on the same address, state forgotten", true, "bob@example.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new master for each round, so counters, results and task numbers start afresh.
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    ASSERT_TRUE(core::WriteFile(work_.Join(".env"), "ZELVORANT_MASTER_NODE_API_URL=\nZELVORANT_INFERENCE_MOCK=1\n", 0600)
                    .ok());
    auto environment = env({"ZELVORANT_PASSWORD=x", "ZELVORANT_MASTER_NODE_GRPC_URL=" + dm.GrpcAddr()});
    const std::string pendingFile = configFile("pending_results.json");

    if (!c.restartMaster) {
      // The count is far above what a three-second run can use up, so submissions keep failing
      // until the fault is reset.
      ASSERT_TRUE(dm.Faults({{"fail", {{"SubmitTaskResult", {{"code", 14}, {"count", 100000}}}}}}));
      ASSERT_TRUE(dm.AddTasks({"keep this result"}));
      auto first = run({"mine", "--verbose", "--email", c.email, "--for", "3s"}, environment);
      ASSERT_EQ(first.exit_code, 0) << first.err;
      auto updates = jsonLines(first.out);
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back()["pendingResults"], 1);
      bool waiting = false;
      // True if at least one update announced a time for the next attempt, which shows that the
      // node was waiting to retry and had not given up.
      for (const auto& u : updates) waiting = waiting || u["nextTryAt"].get<int64_t>() > 0;
      EXPECT_TRUE(waiting);
      // The node must keep the task as its own: handing it back would let the master give out work
      // whose result is already on disk.
      EXPECT_EQ(dm.Counter("abandons"), 0);
      EXPECT_TRUE(core::IsFile(pendingFile));
      // The fault has to be cleared before the second run, whose first duty is to deliver the
      // saved result.
      ASSERT_TRUE(dm.Faults({{"reset", true}}));
      auto second = run({"mine", "--verbose", "--email", c.email, "--tasks", "1"}, environment);
      ASSERT_EQ(second.exit_code, 0) << second.err;
      // The resubmitted result counts towards --tasks 1, so this run ends without receiving a new
      // task.
      auto last = jsonLines(second.out).back();
      EXPECT_EQ(last["tasksCompleted"], 1);
      EXPECT_EQ(last["pendingResults"], 0);
      EXPECT_NE(second.err.find("TASK pending resubmit id=task-000001"), std::string::npos) << second.err;
      EXPECT_EQ(second.err.find("TASK recv id=task-000001"), std::string::npos);  // not computed again
    } else {
      auto node = start({"mine", "--verbose", "--email", c.email, "--tasks", "1"}, environment);
      ASSERT_TRUE(node->child);
      // The node must be registered and idle before the master goes away; otherwise this would
      // test a first connection, not a return.
      ASSERT_TRUE(node->err.WaitFor("TASK queue idle")) << node->err.Text();
      // The new master knows no workers and has an empty queue. The node still holds its old
      // registration and has to notice that it is no longer accepted.
      dm.Restart({"--tasks", "0", "--faults", R"({"unknown_workers":true})"});
      ASSERT_TRUE(dm.ok());
      // Added after the restart, so the one completed task proves that the node is working for the
      // new master.
      ASSERT_TRUE(dm.AddTasks({"after the restart"}));
      auto result = node->child->Wait();
      EXPECT_EQ(result.exit_code, 0) << node->err.Text();
      node->out.WaitForEOF();
      auto updates = jsonLines(node->out.Text());
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back()["tasksCompleted"], 1);
      EXPECT_NE(node->err.Text().find("RECONNECT ok worker_id="), std::string::npos);
    }
    auto results = dm.State()["results"];
    // Exactly one result in both cases: the saved answer was neither lost nor delivered twice.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["accepted"], true);
    auto pending = core::ReadFile(pendingFile);
    // Passes when the file is gone or when it remains but names no task; in both cases nothing is
    // left to resubmit.
    EXPECT_TRUE(!pending.ok() || pending->find("task-") == std::string::npos);
    EXPECT_TRUE(dm.State()["assignments"].empty());
  }
}

}  // namespace
}  // namespace zelvorant::integration
