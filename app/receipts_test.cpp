// The life of a task's receipt, through the App as the interface and the command line read it,
// against the real zelvorant-devmaster: the receipts agree with the Master Node's own record.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "pkg/mining/pending.hpp"
#include "tests/support/peers.hpp"

namespace zelvorant::app {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kUser[] = "ada@example.com";

// Keeps the App's events for later checks. The mutex lets the worker emit while the test thread
// reads.
class EventLog : public Runtime {
 public:
  void EmitEvent(const std::string& name, const std::string& payload) override {
    std::lock_guard lock(mu_);
    // The false turns parse exceptions off: a malformed payload is stored as a discarded value and
    // shows up in the test's checks instead of throwing inside the App.
    events_.emplace_back(name, core::Json::parse(payload, nullptr, false));
  }
  core::Result<void> OpenURL(const std::string&) override { return core::Ok(); }
  // Returns copies, so a test can walk them without holding the lock while new events arrive.
  std::vector<core::Json> Payloads(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<core::Json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, core::Json>> events_;
};

// Runs a whole App against a DevMaster, with its home and config folders in a temporary directory
// so that the user's own receipts and pending results are not touched.
class ReceiptsLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("config"));
    worker_ = core::NewWorkerLogger();
    log_ = std::make_unique<LogCapture>(*worker_);
  }
  // app_ is null if a test ended before start() or has already reset it. Stopping alone is not
  // enough, since giving a task back goes on in the background.
  void TearDown() override {
    if (app_) {
      app_->StopMining();
      app_->waitForBackgroundTasks();
    }
  }
  // Builds, signs in and starts mining in one go. The returned reference is valid only until app_
  // is reset or replaced.
  App& start(const DevMaster& dm, const std::function<void(AppOptions&)>& tune = {}) {
    std::map<std::string, std::string> settings = {{"ZELVORANT_MASTER_NODE_GRPC_URL", dm.GrpcAddr()},
                                                   {"ZELVORANT_INFERENCE_MOCK", "1"}};
    AppOptions o;
    o.Config = config::Read(config::LookupIn(settings));
    o.Mining.RegisterDeadline = 3s;
    o.Mining.ReconnectRegisterDeadline = 3s;
    o.Mining.GetTaskDeadline = 3s;
    o.Mining.SubmitDeadline = 5s;
    o.Mining.AbandonDeadline = 3s;
    o.Mining.BackoffBase = 100ms;
    o.WorkerLogger = worker_;
    // Runs after the defaults and before the App is built, so a test can override any of them, the
    // whole Config included.
    if (tune) tune(o);
    app_ = std::make_unique<App>(o);
    app_->startup(core::Context::Background(), events_);
    EXPECT_TRUE(app_->Login(kUser, "x").ok());  // local only: the worker registers under the email
    EXPECT_TRUE(app_->StartMining().ok());
    return *app_;
  }
  // The first receipt of the task in that state, once it is there.
  std::optional<receipts::Receipt> waitFor(const std::string& task, const std::string& state) {
    std::optional<receipts::Receipt> found;
    // The result of the wait is not looked at: on a timeout found stays empty, and the caller
    // asserts on that. A failed GetReceipts counts as not there yet. The state must match exactly,
    // so a receipt that has already moved on from it is not found.
    WaitUntil([&] {
      auto r = app_->GetReceipts("");
      if (!r.ok()) return false;
      for (const auto& x : r->Receipts) {
        if (x.TaskID == task && x.State == state) {
          found = x;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The Master Node's record of the task's results: (accepted, message) in order.
  static std::vector<std::pair<bool, std::string>> masterResults(const DevMaster& dm, const std::string& task) {
    std::vector<std::pair<bool, std::string>> out;
    // Held in a local so the loop below does not walk an element of a temporary.
    const core::Json state = dm.State();
    for (const auto& r : state["results"]) {
      if (r["task_id"] == task) out.emplace_back(r["accepted"].get<bool>(), r["message"].get<std::string>());
    }
    return out;
  }

  EnvGuard env_;
  TempDir home_;
  std::shared_ptr<core::Logger> worker_;
  std::unique_ptr<LogCapture> log_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  // Declared last and so destroyed first, while the event log, the logger, the home folder and the
  // environment guard still exist.
  std::unique_ptr<App> app_;
};

// Takes each way a task can end through a DevMaster, a home folder and an App of its own. A case
// tunes the App, creates the task and names the expected state and part of the reason; its agree
// step then compares the receipt with the master's record.
TEST_F(ReceiptsLifeTest, EachEndingAgreesWithTheMaster) {
  struct Case {
    const char* name;
    std::function<void(AppOptions&)> tune;
    // Sets the master up, adds the task; returns its id.
    std::function<std::string(const DevMaster&)> act;
    std::string state;
    std::string reason_has;
    // Checks the master's record and the receipt against each other.
    std::function<void(const DevMaster&, const receipts::Receipt&)> agree;
  };
  const std::vector<Case> cases = {
      {"credited", {},
       [](const DevMaster& dm) {
         dm.AddTasks({"one two three four"});
         return std::string("task-000001");
       },
       receipts::kCredited, "result accepted",
       [](const DevMaster& dm, const receipts::Receipt& r) {
         // Comparing whole vectors also proves that the master holds exactly one result for the
         // task, and that its message reached the receipt unchanged.
         EXPECT_EQ(masterResults(dm, r.TaskID), (std::vector<std::pair<bool, std::string>>{{true, r.Reason}}));
         EXPECT_EQ(r.TasksComplete, dm.State()["tasks_complete"].get<int64_t>());
         EXPECT_EQ(r.Attempts.size(), 1u);
         EXPECT_GT(r.PromptTokens + r.CompletionTokens, 0);
         EXPECT_GT(r.SettledAtMs, 0);
       }},
      {"refused with the master's message", {},
       [](const DevMaster& dm) {
         dm.Faults({{"reject_results", true}, {"reject_message", "output does not match the prompt"}});
         dm.AddTasks({"one two three four"});
         return std::string("task-000001");
       },
       receipts::kRefused, "output does not match the prompt",
       [](const DevMaster& dm, const receipts::Receipt& r) {
         auto results = masterResults(dm, r.TaskID);
         // An ASSERT in a lambda leaves only the lambda, but that is enough to keep results[0]
         // from reading an empty vector. Later records, if there are any, are not compared.
         ASSERT_FALSE(results.empty());
         EXPECT_EQ(results[0], std::make_pair(false, r.Reason));
       }},
      {"given back at a stop",
       [](AppOptions& o) { o.Mining.MockInferenceWait = 60s; },
       [](const DevMaster& dm) {
         // The mock inference is set to wait 60 s, so the task is still being computed when the
         // loop below stops mining.
         dm.AddTasks({"one two three four"});
         return std::string("task-000001");
       },
       receipts::kGivenBack, "mining was stopped",
       [](const DevMaster& dm, const receipts::Receipt& r) {
         // The give-back at a stop runs in the background: wait for the Master to have it.
         ASSERT_TRUE(WaitUntil([&] { return dm.State()["abandons"].size() == 1u; }));
         auto abandons = dm.State()["abandons"];
         ASSERT_EQ(abandons.size(), 1u);
         EXPECT_EQ(abandons[0]["task_id"], r.TaskID);
         EXPECT_EQ(abandons[0]["ok"], true);
         // A task given back must not have sent a result as well.
         EXPECT_TRUE(masterResults(dm, r.TaskID).empty());
       }},
      {"lost past the bound of the pending results",
       [](AppOptions& o) { o.Mining.Pending.MaxResults = 1; },
       [](const DevMaster& dm) {
         // Another process of this user left a result waiting; this worker's own result pushes it out.
         mining::PendingResult ghost;
         ghost.TaskID = "task-ghost";
         ghost.OutputText = "x";
         ghost.UserID = kUser;
         const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
         // One second older than the worker's own result, so the ghost is the one dropped, yet far
         // inside the 24 hours, so the count and not the age is the cause.
         ghost.SavedAtMs = now - 1000;
         // Uses the same bound of 1 as the App's options. The ghost fills it; the worker's result
         // makes two, and one has to go.
         EXPECT_TRUE(mining::PendingFile({}, {1, std::chrono::hours(24)}).Add(ghost, now).ok());
         dm.AddTasks({"one two three four"});
         // The receipt under test is the ghost's, not that of the task just added.
         return std::string("task-ghost");
       },
       receipts::kLost, "over 1 results",
       [](const DevMaster& dm, const receipts::Receipt& r) { EXPECT_TRUE(masterResults(dm, r.TaskID).empty()); }},
      {"already credited after a lost answer",
       [](AppOptions& o) { o.Mining.SubmitDeadline = 1s; },
       [](const DevMaster& dm) {
         // The master credits the result but its answer comes too late for the worker, which asks again.
         dm.Faults({{"answer_delay_ms", {{"SubmitTaskResult", 3000}}}});
         // The answer is held for 3,000 ms while the worker gives up after 1 s, so the first
         // submission is sure to time out.
         dm.AddTasks({"one two three four"});
         // The delay may go only after the master has credited the result. Lifted earlier, the
         // first answer could arrive in time and there would be no repeat to test.
         WaitUntil([&] { return dm.Counter("submissions_accepted") >= 1; });
         dm.Faults({{"answer_delay_ms", {{"SubmitTaskResult", 0}}}});
         return std::string("task-000001");
       },
       receipts::kAlreadyCredited, "already credited",
       [](const DevMaster& dm, const receipts::Receipt& r) {
         // The master keeps the result it credited; the repeat only got the answer.
         EXPECT_EQ(masterResults(dm, r.TaskID),
                   (std::vector<std::pair<bool, std::string>>{{true, "result accepted"}}));
         EXPECT_EQ(r.Reason, "result already credited");
         // One attempt that timed out and at least one that got the answer.
         EXPECT_GE(r.Attempts.size(), 2u);
         // Counted once, here as at the master.
         EXPECT_EQ(dm.State()["tasks_complete"], 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each new master numbers its tasks from task-000001 again, so a shared home would mix the
    // receipts of different cases under one id. The folder has to be in place before start()
    // builds the App.
    TempDir home;
    env_.Set("HOME", home.path());
    env_.Set("XDG_CONFIG_HOME", home.Join("config"));
    // Starts with no tasks, which makes the one added by act the first and its id predictable.
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    App& app = start(dm, c.tune);
    const std::string task = c.act(dm);
    if (c.state == receipts::kGivenBack) {
      // Stopping before the worker has the task would leave nothing to give back, so its receipt
      // must exist first.
      ASSERT_TRUE(waitFor(task, receipts::kReceived));
      app.StopMining();
    }
    auto r = waitFor(task, c.state);
    ASSERT_TRUE(r) << log_->Text();
    EXPECT_NE(r->Reason.find(c.reason_has), std::string::npos) << r->Reason;
    c.agree(dm, *r);
    // Never the prompt or the answer in the receipts file.
    auto path = receipts::Store().PathFor(kUser);
    ASSERT_TRUE(path.ok());
    auto text = core::ReadFile(*path);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->find("one two three four"), std::string::npos);
    EXPECT_EQ(text->find("[mock-inference]"), std::string::npos);
    // Finish the App while this round's master and home still exist; both are destroyed at the end
    // of the loop body. After the reset, app refers to nothing.
    app.StopMining();
    app.waitForBackgroundTasks();
    app_.reset();
  }
}

// Checks that three counts agree: the receipts on disk, the worker's own totals and the master's
// figure.
TEST_F(ReceiptsLifeTest, TotalsEqualTheCreditedReceiptsAndTheCSVHasThemAll) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  App& app = start(dm);
  ASSERT_TRUE(dm.AddTasks({"a b c d", "e f g h", "i j k l"}));
  // Waits on the receipts and not on the master, which may have credited a task before the worker
  // has written it down.
  ASSERT_TRUE(WaitUntil([&] {
    auto d = app.GetReceipts("1");
    return d.ok() && d->Summary.Credited == 3;
  }));
  auto dto = app.GetReceipts("1");
  ASSERT_TRUE(dto.ok());
  EXPECT_EQ(dto->Summary.Credited, 3);
  // Equal only because both start from zero here: the receipts in a new home, the worker's counter
  // in a new App.
  EXPECT_EQ(dto->Summary.Credited, dto->TasksCompleted);
  EXPECT_EQ(dto->Summary.CreditedTokens, app.GetMiningStatus().TotalTokens);
  EXPECT_EQ(dto->Summary.MasterTasksComplete, 3);

  // Goes through the binding as the interface does, with the days as a string in a JSON array. The
  // answer is JSON too, so the CSV has to be parsed out of a quoted string.
  auto csv = CallBound(app, "GetReceiptsCSV", core::Json::array({"7"}));
  ASSERT_TRUE(csv.ok());
  auto text = core::ParseJson(*csv);
  ASSERT_TRUE(text.ok() && text->is_string());
  const std::string body = text->get<std::string>();
  // One header line and three receipts make four newlines.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(body.rfind("taskId,state,", 0), 0u);
  EXPECT_NE(body.find("task-000003,credited,"), std::string::npos);

  // One past the upper limit. GetReceipts parses the days before it looks at the session, so this
  // error does not depend on being signed in.
  EXPECT_EQ(app.GetReceipts("91").error().message(), "days must be a whole number from 1 to 90");
  app.StopMining();
  app.Logout();
  // Blank days are valid, so the error comes from the missing session.
  EXPECT_EQ(app.GetReceipts("").error().message(), "not logged in");
}

// Follows one node through waiting, a dead engine, a stop and a sign-out, and checks the reason
// given at each point.
TEST_F(ReceiptsLifeTest, StatusSaysWhyTheNodeIsIdle) {
  DevMaster dm({"--tasks", "0", "--wait-hint-ms", "100"});
  ASSERT_TRUE(dm.ok());
  // The Ollama address points at a closed port: every inference fails to connect.
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  App& app = start(dm, [&](AppOptions& o) {
    // Replaces the whole Config from start(). Leaving ZELVORANT_INFERENCE_MOCK out is what sends
    // the worker to the Ollama address.
    std::map<std::string, std::string> s = {{"ZELVORANT_MASTER_NODE_GRPC_URL", dm.GrpcAddr()},
                                            {"ZELVORANT_OLLAMA_HOST", dead}};
    o.Config = config::Read(config::LookupIn(s));
    // In place of the usual 100 ms, so the engine_down state lasts long enough to be seen.
    o.Mining.BackoffBase = 30s;
  });
  // Idle can be empty while a task is computed. The blank Why then has no matching Code, and the
  // waits simply try again.
  auto why = [&] { return app.GetMiningStatus().Idle.value_or(mining::Why{}); };
  ASSERT_TRUE(WaitUntil([&] { return why().Code == "waiting_for_work" && why().QueueSize == 0; }));
  EXPECT_EQ(why().QueueSize, 0);
  EXPECT_NE(why().Text.find("(queue 0)"), std::string::npos);

  ASSERT_TRUE(dm.AddTasks({"one two"}));
  // The cause is told first, the next try's time once the back-off has begun.
  ASSERT_TRUE(WaitUntil([&] { return why().Code == "engine_down" && why().NextTryAtMs > 0; }))
      << why().Code << " " << why().NextTryAtMs;
  EXPECT_EQ(why().Fix, "repair_engine");
  // Every event of the worker carries the answer too, null only while a task is computed.
  bool computing_null = false, engine_down = false;
  for (const auto& p : events_->Payloads(kEventMiningUpdate)) {
    ASSERT_TRUE(p.contains("why")) << p.dump();
    // One processing event with a task id and a null reason is enough; the flag keeps its value
    // once set.
    if (p["phase"] == "processing" && p["currentTaskId"] != "") computing_null = computing_null || p["why"].is_null();
    // Checks for an object first, because a null reason has no code to look up.
    if (p["why"].is_object() && p["why"]["code"] == "engine_down") engine_down = true;
  }
  EXPECT_TRUE(computing_null);
  EXPECT_TRUE(engine_down);
  // The failed inference gave the task back, and its receipt says why.
  auto r = waitFor("task-000001", receipts::kGivenBack);
  ASSERT_TRUE(r);
  EXPECT_NE(r->Reason.find("Ollama failed: "), std::string::npos);

  app.StopMining();
  // Still signed in here, so the stop is the reason. After the logout the worker is stopped as
  // before, but signed_out takes precedence.
  EXPECT_EQ(why().Code, "stopped");
  app.Logout();
  EXPECT_EQ(why().Code, "signed_out");
  EXPECT_EQ(why().Fix, "sign_in");
}

// Imitates a laptop on battery with a folder laid out like Linux's power_supply: one directory per
// supply, with type and status files. The files are written before the App starts.
TEST_F(ReceiptsLifeTest, PausedOnBatterySaysSoWithTheSettingsAsItsFix) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  TempDir power;
  ASSERT_TRUE(core::MkdirAll(power.Join("BAT0"), 0700).ok());
  ASSERT_TRUE(core::WriteFile(power.Join("BAT0/type"), "Battery\n", 0600).ok());
  ASSERT_TRUE(core::WriteFile(power.Join("BAT0/status"), "Discharging\n", 0600).ok());
  App& app = start(dm, [&](AppOptions& o) {
    // The new Config replaces the one from start(), so the master's address and the mock setting
    // have to be given again.
    std::map<std::string, std::string> s = {{"ZELVORANT_MASTER_NODE_GRPC_URL", dm.GrpcAddr()},
                                            {"ZELVORANT_INFERENCE_MOCK", "1"},
                                            {"ZELVORANT_POWER_SUPPLY_DIR", power.path()}};
    o.Config = config::Read(config::LookupIn(s));
  });
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().Paused; }));
  auto why = app.GetMiningStatus().Idle;
  ASSERT_TRUE(why);
  EXPECT_EQ(why->Code, "paused_battery");
  EXPECT_EQ(why->Fix, "open_settings");
  auto json = core::ParseJson(app.GetMiningStatus().ToJSON());
  ASSERT_TRUE(json.ok());
  // The interface reads the reason under "why", while the C++ field is called Idle; this ties the
  // two together.
  EXPECT_EQ((*json)["why"]["code"], "paused_battery");
}

}  // namespace
}  // namespace zelvorant::app
