// The worker against the real zelvorant-devmaster (gRPC C++ server) and ollama-stub on loopback.
// Time limits are shortened through mining::Options; no test asserts how long anything took.

#include "pkg/mining/mining.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/localstats/localstats.hpp"
#include "pkg/core/process.hpp"
#include "tests/support/peers.hpp"

namespace zelvorant::mining {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;  // the peers, folders, guards and waits every test here uses

// The account under which the tests save and load mining totals. It is separate from the UserID
// that config() sends to the master, so a totals key and a registration's user_id are different
// texts in these tests.
constexpr char kUser[] = "ada@example.com";
// Has to match the name given to the stub in OLLAMA_STUB_MODELS; the missing-model case offers
// other:1 instead and gets HTTP 404. The name also appears in the expected rows, such as "Ollama ·
// m:1".
constexpr char kModel[] = "m:1";

// Records every status report, from whichever thread makes it.
class Recorder {
 public:
  // The returned function points back at this recorder, so the recorder has to outlive the reports
  // of the service that got it. It copies the status under the lock and wakes waiters, which lets
  // reports come from the task loop while the test thread waits.
  StatusCallback Callback() {
    return [this](const Status& s) {
      std::lock_guard lock(mu_);
      all_.push_back(s);
      cv_.notify_all();
    };
  }
  // Returns a copy, so callers can walk the reports without holding the lock while new ones
  // arrive. Two calls can give lists of different length, but entries keep their index because
  // reports are only appended.
  std::vector<Status> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  size_t Size() const { return All().size(); }
  // Waits for a report that satisfies pred; returns it.
  std::optional<Status> WaitFor(const std::function<bool(const Status&)>& pred,
                                std::chrono::milliseconds limit = testsupport::kWait) const {
    // The search covers the reports from the very first one, so a report made before the call
    // satisfies it at once and the oldest match is returned, not the latest. To prove that
    // something happens anew, a test needs a text or field value not reported earlier.
    std::unique_lock lock(mu_);
    std::optional<Status> found;
    // The predicate runs once before the first wait and then after each wake-up, with mu_ held. A
    // report that came earlier is therefore not missed, and pred must not call back into this
    // recorder, whose mutex is not recursive. On a timeout found stays empty.
    cv_.wait_for(lock, limit, [&] {
      for (const auto& s : all_) {
        if (pred(s)) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Compares the whole text. Rows with a changing part, such as token counts or an error text,
  // need WaitPrefix or a predicate of their own.
  std::optional<Status> WaitMessage(const std::string& message) const {
    return WaitFor([&](const Status& s) { return s.ActivityMessage == message; });
  }
  // Searching backwards from position 0 can match only at the start of the text, so the comparison
  // against 0 is a starts-with test.
  std::optional<Status> WaitPrefix(const std::string& prefix) const {
    return WaitFor([&](const Status& s) { return s.ActivityMessage.rfind(prefix, 0) == 0; });
  }
  // Looks for one report that has the phase, the progress and the message together. It does not
  // wait, so tests first wait for a later row and then ask for the rows that must have come before
  // it.
  bool Seen(const std::string& phase, int progress, const std::string& message) const {
    for (const auto& s : All()) {
      if (s.Phase == phase && s.Progress == progress && s.ActivityMessage == message) return true;
    }
    return false;
  }

 private:
  // Mutable because the const readers above lock it and wait on the condition variable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Holds the reports in the order in which the callbacks got the lock, and is not cleared for the
  // life of the recorder. The loops over many cases therefore make a fresh Recorder for each case,
  // so that an earlier case's rows cannot satisfy a later wait.
  std::vector<Status> all_;
};

// Fields not set here keep the defaults of Options. With the doubling that BackoffDelayTest
// checks, a base of 100ms and a cap of 400ms give pauses of 100, 200, 400 and again 400ms before
// jitter, so several failures in a row fit into one wait.
Options fastOptions() {
  Options o;
  o.RegisterDeadline = 3s;
  o.ReconnectRegisterDeadline = 3s;
  o.GetTaskDeadline = 3s;
  o.SubmitDeadline = 5s;
  o.AbandonDeadline = 3s;
  o.PollErrorPause = 200ms;
  o.ProgressInterval = 200ms;
  o.BackoffBase = 100ms;
  o.BackoffMax = 400ms;
  return o;
}

// The handshake test compares the OS, the GPU model and the score with what the master recorded,
// so changing one of those values here means changing the expectation there.
profiler::HardwareProfile testProfile() {
  profiler::HardwareProfile p;
  p.OS = "Linux Test 1";
  p.GPUModel = "Stub GPU";
  p.VRAMGB = 8;
  p.HardwareScore = 420;
  return p;
}

// Predicts the token count of a mock task, which goes by bytes: a quarter of the length, rounded
// down, but at least 1. The prompt "abc" has 3 bytes, 3 / 4 is 0, so it counts as 1; "abcdefgh"
// has 8 bytes and counts as 2.
int64_t quarter(size_t bytes) { return bytes / 4 < 1 ? 1 : static_cast<int64_t>(bytes / 4); }

// Predicts the token counts of the Ollama stub, which go by words and not by bytes. Reading with
// >> skips runs of blanks and line breaks, so "You asked:" followed by two line ends adds no empty
// word, and an empty text gives 0.
size_t wordCount(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

// Read from the system clock, because the result is compared with TaskRecord::AtMs, a time of day
// in Unix milliseconds. A steady clock has another starting point and could not be compared with
// it.
int64_t unixMillisForTest() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The worker with a captured logger, a status recorder and a private configuration folder.
class WorkerTest : public ::testing::Test {
 protected:
  // The environment is redirected before the service exists, so the pending results, the totals
  // and the node lock land under config_ and not in the home of whoever runs the tests. Tests find
  // them again in its zelvorant-helm folder.
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", config_.path());
    env_.Set("HOME", config_.path());
    logger_ = core::NewWorkerLogger();
    // Attached before the service is built on the same logger, so lines from its first moment on
    // are captured.
    log_ = std::make_unique<LogCapture>(*logger_);
    service_ = std::make_unique<Service>(logger_, fastOptions());
  }
  // The service is stopped and destroyed while the log capture is still attached, so lines written
  // during the stop still have somewhere to go. Stop is also allowed on a service that was never
  // started or is stopped already, so tests need not tidy up before they end.
  void TearDown() override {
    service_->Stop();
    service_.reset();
    log_.reset();
  }

  // Mock inference is the default, so most tests need no Ollama at all. The NodeID carries blanks
  // and a line end on purpose of the handshake test, which expects the master to receive it
  // trimmed.
  Config config(const DevMaster& dm, bool mock = true, const std::string& ollama = "") {
    Config c;
    c.MasterAddr = dm.GrpcAddr();
    c.UserID = "user-100001";
    c.SessionID = "";
    c.NodeID = "  3f1e2d3c-4b5a-4c6d-8e7f-0123456789ab \n";
    c.OllamaHost = ollama;
    c.OllamaModel = kModel;
    c.MockInference = mock;
    return c;
  }
  // The background context is not cancelled by anything, so a worker started this way runs until
  // Stop. Start returns after the handshake: a good result means that the register call was
  // answered, and a failed one carries the reason as its message.
  core::Result<void> start(const Config& c) {
    return service_->Start(core::Context::Background(), c, testProfile(), rec_.Callback());
  }
  // The results the devmaster recorded, once there are n.
  core::Json waitResults(const DevMaster& dm, size_t n) {
    core::Json results;
    // The outcome of the wait is dropped. After a timeout the last list read comes back, which may
    // be short or null, so callers check its size themselves before they index into it.
    WaitUntil([&] {
      auto s = dm.State();
      // A state that could not be read as an object counts as not there yet, and the next round
      // asks again; indexing it by key would not work.
      if (!s.is_object()) return false;
      results = s["results"];
      return results.size() >= n;
    });
    return results;
  }

  // Members are destroyed in reverse order: the service first, then the recorder its callback
  // points at, the log capture, the logger, the folder and last the environment guard. Moving
  // service_ up would leave a callback pointing at a recorder that is already gone.
  EnvGuard env_;
  TempDir config_;
  std::shared_ptr<core::Logger> logger_;
  std::unique_ptr<LogCapture> log_;
  Recorder rec_;
  std::unique_ptr<Service> service_;
};

TEST(StatusTest, NewServiceIsIdleAndJSONHasEveryKey) {
  Service s(core::NewWorkerLogger());
  Status st = s.Snapshot();
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Listening);
  EXPECT_EQ(st.TotalTokens, 0);
  EXPECT_EQ(st.TasksCompleted, 0);
  // The idle phase is set by Service. A plain Status{} has an empty phase, as the first case below
  // shows, so the two starting values must not be taken for one another.
  EXPECT_EQ(st.Phase, "idle");
  EXPECT_EQ(st.Progress, 0);
  EXPECT_EQ(st.ActivityMessage, "");
  EXPECT_EQ(st.CurrentTaskID, "");
  EXPECT_EQ(st.NextTryAtMs, 0);
  EXPECT_EQ(st.PendingResults, 0);

  struct Case {
    const char* name;
    Status status;
    std::string json;
  };
  // The values go in by position, in the order in which Status declares its fields, so a field
  // inserted in the middle of Status shifts what follows here. A total of 9000000000 does not fit
  // into 32 bits and shows that the count is written in full.
  Status full{true,         true, 9000000000LL, 12, "processing", 90, "Task <a&b> — x", "task-000001", 1765000000123LL,
              3,            true, "Paused — on battery", kIdleNoTask, "", 0, std::nullopt};
  const Case cases[] = {
      {"empty texts keep their keys", Status{},
       R"({"connected":false,"listening":false,"totalTokens":0,"tasksCompleted":0,"phase":"","progress":0,)"
       R"("activityMessage":"","currentTaskId":"","nextTryAt":0,"pendingResults":0,"paused":false,"pausedReason":"","why":null})"},
      {"every field set, html characters escaped", full,
       R"({"connected":true,"listening":true,"totalTokens":9000000000,"tasksCompleted":12,"phase":"processing",)"
       R"("progress":90,"activityMessage":"Task \u003ca\u0026b\u003e — x","currentTaskId":"task-000001",)"
       R"("nextTryAt":1765000000123,"pendingResults":3,"paused":true,"pausedReason":"Paused — on battery",)"
       R"("why":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.ToJSON(), c.json);
  }
}

// An error is worth another attempt either by its status code, also when wrapped with %w, or by a
// phrase in its text. The phrases are matched with their case: "EOF" and "broken pipe" count,
// "eof" and "Broken Pipe" do not.
TEST(ShouldRetrySubmitTest, Table) {
  struct Case {
    const char* name;
    core::Error err;
    bool retry;
  };
  // The text counts even when the code alone would not: Internal with "unexpected EOF" is retried.
  // Canceled is false here but kRetry in SettlementTest, so the two tables answer different
  // questions and cannot stand in for each other.
  const Case cases[] = {
      {"no error", core::Error(), false},
      {"deadline exceeded", h2grpc::StatusError(h2grpc::kDeadlineExceeded, "late"), true},
      {"aborted", h2grpc::StatusError(h2grpc::kAborted, "x"), true},
      {"unavailable", h2grpc::StatusError(h2grpc::kUnavailable, "x"), true},
      {"unavailable wrapped", core::Errorf("submit: %w", h2grpc::StatusError(h2grpc::kUnavailable, "x")), true},
      {"invalid argument", h2grpc::StatusError(h2grpc::kInvalidArgument, "bad output"), false},
      {"canceled", h2grpc::StatusError(h2grpc::kCanceled, "stop"), false},
      {"internal with EOF in its message", h2grpc::StatusError(h2grpc::kInternal, "unexpected EOF"), true},
      {"plain EOF", core::Error::New("EOF"), true},
      {"lower-case eof", core::Error::New("unexpected eof"), false},
      {"connection reset", core::Error::New("read tcp: connection reset by peer"), true},
      {"broken pipe", core::Error::New("write: broken pipe"), true},
      {"closed connection", core::Error::New("use of closed network connection"), true},
      {"Broken Pipe in other case", core::Error::New("Broken Pipe"), false},
      {"other text", core::Error::New("permission denied"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldRetrySubmit(c.err), c.retry);
  }
}

TEST(BackoffDelayTest, DoublesFromTheBaseUpToTheCapWithJitter) {
  using std::chrono::milliseconds;
  struct Case {
    int failures;
    double u;
    core::Duration want;
  };
  // The values follow base times 2 to the power failures - 1, capped, then times 1 + 0.2 * (2u -
  // 1). For 1 failure and u = 0.75 that is 2s * 1.1 = 2200ms. For 9 failures and u = 0 it is 512s,
  // capped to 300s, times 0.8 = 240s, so the jitter comes after the cap. Zero failures count as
  // one, and 40 must not overflow.
  const Case cases[] = {
      {1, 0.5, 2s},       {2, 0.5, 4s},     {3, 0.5, 8s},     {8, 0.5, 256s},  {9, 0.5, 300s},
      {40, 0.5, 300s},    {0, 0.5, 2s},     {1, 0.0, 1600ms}, {1, 0.75, 2200ms}, {9, 0.0, 240s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " u=" + std::to_string(c.u));
    // The random number u is passed in and not drawn inside, which makes the jitter exact enough
    // to test: 0.5 means none, 0 the shortest delay.
    auto got = backoffDelay(c.failures, 2s, 5min, 0.2, c.u);
    // Both sides are cut to milliseconds, so a tiny rounding error of the floating-point jitter
    // factor below that size does not decide the test.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(got), std::chrono::duration_cast<milliseconds>(c.want));
  }
}

TEST(PendingFileTest, KeepsTheBoundsAndMovesADamagedFileAside) {
  TempDir dir;
  // The folder sub does not exist yet, so the first Add has to create it.
  const std::string path = dir.Join("sub/pending_results.json");
  PendingFile file(path, PendingBounds{3, std::chrono::hours(24 * 7)});
  const int64_t day = 24 * 3600 * 1000LL;
  // The time is handed to Add, so ages are exact and independent of the clock: an entry saved at
  // now - 8 * day is 8 days old and over the limit of 7.
  const int64_t now = 100 * day;
  auto result = [](std::string id, int64_t at) {
    PendingResult r;
    r.TaskID = std::move(id);
    r.OutputText = "text <&> of " + r.TaskID;
    r.PromptTokens = 3;
    r.CompletionTokens = 4;
    r.ComputeMillis = 5;
    r.UserID = "user-1";
    r.NodeID = "node-1";
    r.SavedAtMs = at;
    return r;
  };
  struct Step {
    const char* name;
    PendingResult add;
    std::vector<std::string> dropped;  // "id reason"
    std::vector<std::string> kept;
  };
  // The steps share one file, so each starts from what the step before left and their order
  // matters. The 8-day-old entry stays when it is itself the one being added and goes with the
  // next Add: the age limit is applied to the other entries. The limit of 7 * 24 hours is printed
  // as 168h0m0s.
  const Step steps[] = {
      {"an old one", result("t-old", now - 8 * day), {}, {"t-old"}},
      {"a new one drops what is older than 7 days", result("t1", now - day),
       {"t-old older than 168h0m0s"}, {"t1"}},
      {"the same task replaces its entry", result("t1", now - day), {}, {"t1"}},
      {"second", result("t2", now), {}, {"t1", "t2"}},
      {"third", result("t3", now), {}, {"t1", "t2", "t3"}},
      {"over the count the oldest goes", result("t4", now), {"t1 over 3 results"}, {"t2", "t3", "t4"}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    auto added = file.Add(st.add, now);
    ASSERT_TRUE(added.ok()) << added.error().message();
    std::vector<std::string> dropped;
    // Add returns what it dropped together with the reason, so the caller can tell the user about
    // a result that will not be submitted any more.
    for (const auto& d : *added) dropped.push_back(d.Result.TaskID + " " + d.Reason);
    EXPECT_EQ(dropped, st.dropped);
    auto loaded = file.Load();
    ASSERT_TRUE(loaded.ok());
    std::vector<std::string> kept;
    for (const auto& r : *loaded) kept.push_back(r.TaskID);
    EXPECT_EQ(kept, st.kept);
  }
  auto loaded = file.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->back().OutputText, "text <&> of t4");
  EXPECT_EQ(loaded->back().CompletionTokens, 4);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the texts computed for users, so its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(file.Remove("t3").ok());
  // Removing an id that is not in the list is no error; the list must keep its two entries.
  ASSERT_TRUE(file.Remove("never-there").ok());
  EXPECT_EQ(file.Load()->size(), 2u);

  // A damaged file is kept aside for the user, and the list starts empty.
  ASSERT_TRUE(core::WriteFile(path, "{\"results\": [{\"task_id\": 12", 0600).ok());
  std::vector<std::string> notes;
  auto damaged = file.Load(&notes);
  ASSERT_TRUE(damaged.ok());
  EXPECT_TRUE(damaged->empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(" is damaged ("), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("; moved to " + path + ".damaged-"), std::string::npos) << notes[0];
  EXPECT_FALSE(core::IsFile(path));
}

TEST(InferenceProgressTest, Table) {
  struct Case {
    int64_t seconds;
    int progress;
  };
  // The values follow 15 + seconds / 8 in whole numbers, capped at 80. For 7 seconds that adds 0,
  // for 8 it adds 1; 519 / 8 is 64 and gives 79, 520 / 8 is 65 and gives 80. The cap keeps the bar
  // below the reconnect row at 88 and the submit row at 90.
  const Case cases[] = {{0, 15}, {3, 15}, {7, 15}, {8, 16}, {99, 27}, {100, 27},
                        {519, 79}, {520, 80}, {600, 80}, {100000, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(inferenceProgress(c.seconds), c.progress);
  }
}

TEST_F(WorkerTest, StartRefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string addr, user, want;
  };
  const Case cases[] = {
      {"no master address", "", "u", "master address is required"},
      {"no user", "127.0.0.1:1", "", "user_id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.MasterAddr = c.addr;
    cfg.UserID = c.user;
    auto r = start(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // These refusals come before the first report, so neither the callback nor the snapshot shows
    // a trace of them. A start that fails later, while dialling or registering, does leave a row;
    // StartFailuresLeaveTheIdleRows covers that.
    EXPECT_EQ(rec_.Size(), 0u);
    EXPECT_EQ(service_->Snapshot().Phase, "idle");
    EXPECT_EQ(service_->Snapshot().ActivityMessage, "");
  }
}

TEST_F(WorkerTest, StartHandshakesThenRefusesASecondStart) {
  // With no tasks to begin with, the worker stays idle until a test adds some, so what the
  // handshake reports is not mixed with task rows.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());

  auto all = rec_.All();
  // The handshake runs inside Start, so its two rows are there when Start returns. More may have
  // followed already, because the task loop polls at once and reports on its own.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].Phase, "handshake");
  EXPECT_EQ(all[0].Progress, 5);
  EXPECT_EQ(all[0].ActivityMessage, "Connecting to Master Node…");
  EXPECT_EQ(all[1].Phase, "listening");
  EXPECT_EQ(all[1].Progress, 100);
  EXPECT_EQ(all[1].ActivityMessage, "Connected · Listening for assignments");
  EXPECT_TRUE(all[1].Connected);
  EXPECT_TRUE(all[1].Listening);

  size_t before = rec_.Size();
  auto again = start(config(dm));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already mining");

  auto state = dm.State();
  ASSERT_EQ(state["workers"].size(), 1u);
  const auto& w = state["workers"][0];
  std::string worker = w["worker_id"];
  EXPECT_EQ(worker.rfind("worker-", 0), 0u);
  // Seven characters for "worker-" and 36 for an id in the form of a UUID with its hyphens.
  EXPECT_EQ(worker.size(), 7u + 36u);
  EXPECT_EQ(w["user_id"], "user-100001");
  // The blanks and the line end around the configured NodeID are gone. The same node has to
  // register under the same text however its id was stored.
  EXPECT_EQ(w["node_id"], "3f1e2d3c-4b5a-4c6d-8e7f-0123456789ab");
  EXPECT_EQ(w["os"], "Linux Test 1");
  EXPECT_EQ(w["gpu_model"], "Stub GPU");
  EXPECT_EQ(w["hardware_score"], 420);
  EXPECT_EQ(w["has_session"], false);

  EXPECT_TRUE(log_->Has("CONNECT begin target=" + dm.GrpcAddr() + "\n"));
  EXPECT_TRUE(log_->Has("HANDSHAKE worker_id=" + worker + " user_id=user-100001 (gRPC RegisterWorker)\n"));
  EXPECT_TRUE(log_->Has("HANDSHAKE ok accepted=true message="));
  EXPECT_TRUE(log_->Has("[ZELVORANT:worker] "));
  // The refused start reported nothing of its own (idle polls may have reported meanwhile).
  for (size_t i = before; i < rec_.Size(); ++i) EXPECT_NE(rec_.All()[i].Phase, "handshake");
  // Counted at the master, which shows that the second start was turned away before it sent
  // anything.
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);
}

TEST_F(WorkerTest, StartFailuresLeaveTheIdleRows) {
  struct Case {
    const char* name;
    std::string target;
    std::string errPrefix;
    std::string row;
    std::string logLine;
  };
  // The two cases fail at different steps. An address without a port fails while dialling; an
  // address where nobody listens gets past that step and fails with the register call, so an
  // unreachable master shows as "Handshake failed" and not as "Could not reach Master Node".
  const Case cases[] = {
      {"nobody listening", "127.0.0.1:" + std::to_string(testsupport::FreePort()), "register worker: ",
       "Handshake failed", "HANDSHAKE failed err="},
      {"target without a port", "no-port-here", "dial master: ", "Could not reach Master Node",
       "CONNECT failed err="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.MasterAddr = c.target;
    cfg.UserID = "u";
    auto r = start(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.errPrefix, 0), 0u) << r.error().message();
    Status st = service_->Snapshot();
    EXPECT_EQ(st.Phase, "idle");
    EXPECT_EQ(st.Progress, 0);
    EXPECT_EQ(st.ActivityMessage, c.row);
    EXPECT_FALSE(st.Connected);
    EXPECT_FALSE(st.Listening);
    ASSERT_FALSE(rec_.All().empty());
    // The last report carries the same row as the snapshot, so a caller that looks only at its
    // callback also learns that the start failed.
    EXPECT_EQ(rec_.All().back().ActivityMessage, c.row);
    EXPECT_TRUE(log_->Has(c.logLine));
  }
  // A failed start leaves nothing that refuses the next one.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  EXPECT_TRUE(start(config(dm)).ok());
}

TEST_F(WorkerTest, RegistrationNotAcceptedStillListens) {
  // The answer accepted=false does not make Start fail: the worker counts as connected and goes on
  // polling. A refusal during a reconnect is treated differently, as an error, which the third
  // case of OutageDuringSubmissionLosesNoResult shows.
  DevMaster dm({"--tasks", "0", "--reject-registrations"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());
  Status st = service_->Snapshot();
  EXPECT_TRUE(st.Connected);
  EXPECT_TRUE(st.Listening);
  EXPECT_TRUE(log_->Has("HANDSHAKE ok accepted=false message=\"worker registration refused by devmaster\"\n"));
  EXPECT_TRUE(rec_.WaitPrefix("Listening… (queue "));
}

TEST_F(WorkerTest, MockTaskIsSubmittedCreditedAndSaved) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  // The user is bound once before the totals are written and again after. From there the figures
  // must go on from 1000 tokens and 3 tasks, so the one task below makes 4.
  service_->BindUser(kUser);
  ASSERT_TRUE(localstats::SaveMining(kUser, 1000, 3).ok());
  service_->BindUser(kUser);
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(dm.AddTasks({"abc"}));

  auto done = rec_.WaitPrefix("Task task-");
  ASSERT_TRUE(rec_.WaitFor([](const Status& s) { return s.ActivityMessage.find(" complete (") != std::string::npos; }));
  auto results = waitResults(dm, 1);
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  std::string id = r["task_id"];
  // The mock answer names the task and the byte length of its prompt, so the expected text, and
  // with it the completion count, can be worked out here without asking the service.
  std::string output = "[mock-inference] task=" + id + " prompt_bytes=3";
  EXPECT_EQ(r["output_text"], output);
  EXPECT_EQ(r["prompt_tokens"], 1);
  EXPECT_EQ(r["completion_tokens"], quarter(output.size()));
  EXPECT_EQ(r["accepted"], true);
  EXPECT_GE(r["compute_millis"].get<int64_t>(), 0);

  int64_t tokens = 1 + quarter(output.size());
  // This row comes after the task is settled. Waiting for it first means that the rows checked
  // next must have been recorded already, since Seen looks once and does not wait.
  ASSERT_TRUE(rec_.WaitMessage("Listening for next assignment…"));
  EXPECT_TRUE(rec_.Seen("processing", 10, "Task " + id + " — preparing inference"));
  EXPECT_TRUE(rec_.Seen("processing", 90, "Submitting result to Master Node…"));
  EXPECT_TRUE(rec_.Seen("processing", 100,
                        "Task " + id + " complete (1 + " + std::to_string(quarter(output.size())) + " tokens)"));
  EXPECT_TRUE(rec_.Seen("listening", 100, "Listening for next assignment…"));
  Status st = service_->Snapshot();
  EXPECT_EQ(st.TasksCompleted, 4);
  EXPECT_EQ(st.TotalTokens, 1000 + tokens);

  auto saved = localstats::LoadMining(kUser);
  ASSERT_TRUE(saved.ok());
  // The totals on disk match the snapshot, so a credit is written when it is earned and does not
  // wait for Stop or a logout.
  EXPECT_EQ(saved->TotalTokens, 1000 + tokens);
  EXPECT_EQ(saved->TasksCompleted, 4);

  EXPECT_TRUE(log_->Has("TASK recv id=" + id + " prompt_bytes=3 assigned_at="));
  EXPECT_TRUE(log_->Has("TASK mock inference id=" + id + " (ZELVORANT_INFERENCE_MOCK=1)\n"));
  EXPECT_TRUE(log_->Has("TASK inference done id=" + id + " compute_ms="));
  EXPECT_TRUE(log_->Has("TASK done id=" + id + " server_tasks_complete=1 msg="));
}

TEST_F(WorkerTest, RealTaskRunsOnTheStubWithItsCounts) {
  // The delay of 700ms is longer than the progress interval of 200ms and shorter than a second.
  // The reporter therefore gets to speak during the inference, and what it then shows is 0 whole
  // seconds.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_DELAY_GENERATE_MS=700"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  service_->BindUser(kUser);
  ASSERT_TRUE(start(config(dm, false, stub.URL())).ok());
  // The prompt has seven words by wordCount, as <tea> and & count as words of their own. These
  // characters also show that a prompt passes through the JSON of both servers unchanged, since
  // the answer must repeat it.
  const std::string prompt = "Write three words about <tea> & cake";
  ASSERT_TRUE(dm.AddTasks({prompt}));

  auto results = waitResults(dm, 1);
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  std::string output = r["output_text"];
  EXPECT_EQ(output.rfind("You asked: " + prompt + "\n\n", 0), 0u) << output;
  // For a real inference the counts are those Ollama reports, here words. The byte rule of
  // quarter() would give another number for this prompt, so a mix-up of the two ways shows.
  EXPECT_EQ(r["prompt_tokens"], static_cast<int64_t>(wordCount(prompt)));
  EXPECT_EQ(r["completion_tokens"], static_cast<int64_t>(wordCount(output)));
  int64_t total = r["prompt_tokens"].get<int64_t>() + r["completion_tokens"].get<int64_t>();

  ASSERT_TRUE(rec_.WaitMessage("Listening for next assignment…"));
  EXPECT_TRUE(rec_.Seen("processing", 15, "Ollama · m:1"));
  // The reporter's rows (shortened interval): whole seconds since inference began, progress 15.
  EXPECT_TRUE(rec_.Seen("processing", 15, "Ollama · m:1 (0s…)"));
  Status st = service_->Snapshot();
  EXPECT_EQ(st.TasksCompleted, 1);
  EXPECT_EQ(st.TotalTokens, total);
  EXPECT_TRUE(log_->Has("prompt_tok=" + std::to_string(wordCount(prompt)) + " completion_tok="));
  EXPECT_FALSE(log_->Has("TASK mock inference"));
}

// Road: a failing Ollama. Every failed task goes back to the master at once, the loop backs off
// (growing pauses, shown as the next try), and nothing stays assigned to the node.
TEST_F(WorkerTest, FailingOllamaGivesEveryTaskBackAndBacksOff) {
  struct Case {
    const char* name;
    std::vector<std::string> stubEnv;  // empty: no stub at all (Ollama down)
    std::string shown;                  // what follows "Ollama failed: "
  };
  // The failures sit at different levels: no connection, an HTTP error status, and status 200 with
  // an error or an empty answer in the body. A good status alone therefore does not make a result,
  // and an empty answer is a failure even when 512 completion tokens were counted.
  const Case cases[] = {
      {"down", {}, "ollama request: "},
      {"HTTP 500", {"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_STATUS_GENERATE=500"}, "ollama HTTP 500: "},
      {"in-band error",
       {"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_STATUS_GENERATE=200",
        R"(OLLAMA_STUB_STATUS_GENERATE_BODY={"error":"model runner has unexpectedly stopped"})"},
       "ollama error: model runner has unexpectedly stopped"},
      {"missing model", {"OLLAMA_STUB_MODELS=other:1"}, "ollama HTTP 404: "},
      {"empty answer",
       {"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_STATUS_GENERATE=200",
        R"(OLLAMA_STUB_STATUS_GENERATE_BODY={"response":"","done":true,"prompt_eval_count":5,"eval_count":512})"},
       "model returned an empty answer (5 prompt + 512 completion tokens)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<OllamaStub> stub;
    // Without a stub this address stays, and nobody listens there, which stands for an Ollama that
    // is down.
    std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    if (!c.stubEnv.empty()) {
      stub = std::make_unique<OllamaStub>(c.stubEnv);
      ASSERT_TRUE(stub->ok());
      url = stub->URL();
    }
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    // Three tasks wait before the worker starts, so it can take work again after each failure. At
    // the end the queue must hold three again, which shows that a failure neither loses nor uses
    // up a task.
    ASSERT_TRUE(dm.AddTasks({"first", "second", "third"}));
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    // Each case has its own service and logger, because the failure count, the rows and the log
    // lines of one case would otherwise satisfy the checks of the next. The fixture's service_
    // stays idle meanwhile.
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm, false, url), testProfile(), rec.Callback()).ok());

    auto failed = rec.WaitPrefix("Ollama failed: " + c.shown);
    ASSERT_TRUE(failed) << log.Text();
    EXPECT_EQ(failed->Phase, "listening");
    EXPECT_EQ(failed->CurrentTaskID, "");
    // Given back each time, and the pauses grow: the second failure waits longer than the first.
    ASSERT_TRUE(WaitUntil([&] { return dm.Counter("abandons") >= 2; })) << log.Text();
    // Waits for the second back-off first; the line for the first must then already be in the log
    // and can be checked without waiting.
    EXPECT_TRUE(log.WaitFor("TASK backoff failures=2 next_try_in="));
    EXPECT_TRUE(log.Has("TASK backoff failures=1 next_try_in="));
    EXPECT_TRUE(log.Has("TASK ollama failed id=task-"));
    EXPECT_TRUE(rec.WaitFor([](const Status& s) { return s.NextTryAtMs > 0; }));
    auto abandons = dm.State()["abandons"];
    for (const auto& a : abandons) EXPECT_EQ(a["ok"], true) << a.dump();

    svc.Stop();
    // A task held at the moment of the stop is given back behind it, so the master's state is
    // polled and not read once. Empty assignments and three queued tasks together mean that the
    // node kept nothing.
    EXPECT_TRUE(WaitUntil([&] {
      auto st = dm.State();
      return st["assignments"].empty() && st["tasks_queued"] == 3;
    })) << dm.State()["assignments"].dump();
    EXPECT_EQ(dm.Counter("submissions"), 0);
    EXPECT_EQ(svc.Snapshot().TasksCompleted, 0);
    // A stopped worker has no next try, so the time shown for the back-off must be cleared.
    EXPECT_EQ(svc.Snapshot().NextTryAtMs, 0);
  }
}

// A status answered over a live connection is retried on the same registration; only a master
// that no longer knows the worker gets a fresh registration.
TEST_F(WorkerTest, SubmitRetriesKeepOrRenewTheRegistration) {
  struct Case {
    const char* name;
    int code;
    std::string message;
    bool fresh;  // a new registration is made
  };
  // Code 5 alone does not ask for a new registration: it is the text "unknown worker" that tells a
  // forgotten worker from a missing task. A NOT_FOUND with another text ends the task, as
  // RefusalsSettleByTheStatusCodeTable shows.
  const Case cases[] = {
      {"server unavailable keeps the registration", 14, "gone", false},
      {"unknown worker registers afresh", 5, "unknown worker worker-old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    // Taken before the fault is set, so the id used for the accepted result can be compared with
    // the one from the handshake.
    std::string first = dm.State()["workers"][0]["worker_id"];
    // The fault is used up by one call. The first submission fails and the second goes through,
    // which is why the log must name attempt 2.
    ASSERT_TRUE(dm.Faults({{"fail", {{"SubmitTaskResult", {{"code", c.code}, {"count", 1}, {"message", c.message}}}}}}));
    ASSERT_TRUE(dm.AddTasks({"retry me"}));

    auto results = waitResults(dm, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["accepted"], true);
    std::string second = results[0]["worker_id"];
    std::string id = results[0]["task_id"];
    ASSERT_TRUE(rec.WaitMessage("Listening for next assignment…"));
    EXPECT_EQ(svc.Snapshot().TasksCompleted, 1);
    EXPECT_TRUE(log.Has("TASK submit retry attempt=2 task_id=" + id + " prev_err="));
    EXPECT_EQ(dm.Counter("worker_registrations"), c.fresh ? 2 : 1);
    if (c.fresh) {
      EXPECT_NE(second, first);
      EXPECT_EQ(second.rfind("worker-", 0), 0u);
      EXPECT_TRUE(rec.Seen("processing", 88, "Reconnecting to Master Node (idle connection closed)…"));
      EXPECT_TRUE(log.Has("RECONNECT begin (old_worker_id=" + first + ")\n"));
      EXPECT_TRUE(log.Has("RECONNECT ok worker_id=" + second + "\n"));
    } else {
      EXPECT_EQ(second, first);
      EXPECT_TRUE(log.Has("prev_err=rpc error: code = Unavailable desc = gone\n"));
      EXPECT_FALSE(log.Has("RECONNECT begin"));
    }
    // Later polls and the stop use the registration in force.
    int64_t polls = dm.Counter("get_task_calls");
    // Waits for one more poll after the task is settled, so the last call in the master's list was
    // made after the retry and shows which registration the loop now uses.
    ASSERT_TRUE(WaitUntil([&] { return dm.Counter("get_task_calls") > polls; }));
    EXPECT_EQ(dm.State()["calls"].back()["worker_id"], second);
    svc.Stop();
    EXPECT_TRUE(log.Has("DISCONNECT close gRPC worker_id=" + second + "\n"));
  }
}

// Road: the master fails while a result is being submitted. The result is kept (in memory and in
// the pending file), submitted again in later rounds, and credited exactly once.
TEST_F(WorkerTest, OutageDuringSubmissionLosesNoResult) {
  struct Case {
    const char* name;
    core::Json faults;         // set once the worker listens
    bool dropWhileSubmitting;  // close every connection while the submission is at the server
    core::Json heal;           // set once the result is seen pending
    std::string shown;         // in the "Submit failed" row
    int64_t registrations;     // -1: not checked
  };
  // The first case heals by itself, once its five failures are used up. The second keeps the
  // submission open for 1.5s so that the connection can be cut in the middle of it. In the third
  // the number of registrations depends on how many attempts fall into the refusal, so it is not
  // checked.
  const Case cases[] = {
      {"more failing submissions than one round",
       {{"fail", {{"SubmitTaskResult", {{"code", 14}, {"count", 5}, {"message", "busy"}}}}}}, false, nullptr,
       "rpc error: code = Unavailable desc = busy", 1},
      {"connection dropped during the call", {{"delay_ms", {{"SubmitTaskResult", 1500}}}}, true,
       {{"delay_ms", {{"SubmitTaskResult", 0}}}}, "", 2},
      {"master refuses the new registration for a while",
       {{"fail", {{"SubmitTaskResult", {{"code", 5}, {"count", 1}, {"message", "unknown worker w"}}}}},
        {"reject_registrations", true}},
       false, {{"reject_registrations", false}},
       "reconnect register rejected: worker registration refused by devmaster", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own configuration folder, because the pending file and the saved totals
    // would carry one case's task into the next. The expected total of 1 task relies on starting
    // from nothing.
    TempDir home;
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", home.path());
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    svc.BindUser(kUser);
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    // Set after the handshake, so registering works, and before the task is added, so that its
    // submission is sure to meet the fault.
    ASSERT_TRUE(dm.Faults(c.faults));
    ASSERT_TRUE(dm.AddTasks({"keep me"}));

    if (c.dropWhileSubmitting) {
      // The request must have reached the server before the connections are cut. Cut earlier, the
      // worker would lose an idle connection and the submission would start on a new one.
      ASSERT_TRUE(WaitUntil([&] {
        auto st = dm.State();
        for (const auto& w : st["wire_requests"]) {
          if (w["path"].get<std::string>().find("SubmitTaskResult") != std::string::npos) return true;
        }
        return false;
      }));
      ASSERT_EQ(dm.Admin("/drop-connections", core::Json::object()).first, 200);
    } else {
      auto failed = rec.WaitPrefix("Submit failed — ");
      ASSERT_TRUE(failed) << log.Text();
      EXPECT_NE(failed->ActivityMessage.find("not credited until submit succeeds: " + c.shown), std::string::npos)
          << failed->ActivityMessage;
      // While the master is still failing, the result is both counted as pending and written to
      // the file. It could therefore be submitted even if the program ended at this point.
      EXPECT_EQ(failed->PendingResults, 1);
      auto file = core::ReadFile(home.Join("zelvorant-helm/pending_results.json"));
      ASSERT_TRUE(file.ok());
      EXPECT_NE(file->find("\"output_text\""), std::string::npos);
      EXPECT_TRUE(log.WaitFor("TASK pending kept id=task-"));
    }
    if (!c.heal.is_null()) {
      ASSERT_TRUE(dm.Faults(c.heal));
    }

    ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.ActivityMessage.find(" complete (") != std::string::npos; }))
        << log.Text();
    // The count is polled, because the row of the completed task does not promise that the entry
    // has left the pending list yet.
    ASSERT_TRUE(WaitUntil([&] { return svc.Snapshot().PendingResults == 0; }));
    EXPECT_EQ(svc.Snapshot().TasksCompleted, 1);
    // Together with the totals below this shows the credit counted once on both sides, however
    // many times the result was sent.
    EXPECT_EQ(dm.Counter("submissions_accepted"), 1);
    if (c.registrations > 0) {
      EXPECT_EQ(dm.Counter("worker_registrations"), c.registrations);
    }
    auto saved = localstats::LoadMining(kUser);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->TasksCompleted, 1);
    auto file = core::ReadFile(home.Join("zelvorant-helm/pending_results.json"));
    ASSERT_TRUE(file.ok());
    // The file stays in place after the last entry is settled, but it must no longer name a task;
    // otherwise the next start would submit the result again.
    EXPECT_EQ(file->find("task-"), std::string::npos) << *file;
    svc.Stop();
    EXPECT_EQ(dm.Counter("abandons"), 0);  // a computed result is never given back
  }
}

// Road: a program restart with a result still pending. The next start submits it before it
// takes a new task, and never computes it again.
TEST_F(WorkerTest, PendingResultIsSubmittedFirstAfterARestart) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  std::string id;
  {
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service first(logger, fastOptions());
    ASSERT_TRUE(first.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    // More failures than the worker can use up here, so the result is still pending when it stops.
    ASSERT_TRUE(dm.Faults({{"fail", {{"SubmitTaskResult", {{"code", 14}, {"count", 1000}}}}}}));
    ASSERT_TRUE(dm.AddTasks({"survive a restart"}));
    auto failed = rec.WaitPrefix("Submit failed — ");
    ASSERT_TRUE(failed);
    // The task is still listed as assigned, since the master has neither accepted its result nor
    // got it back. This id is what the second run must settle.
    id = dm.State()["assignments"][0]["task_id"];
    first.Stop();
    EXPECT_EQ(dm.Counter("abandons"), 0);
  }
  auto path = config_.Join("zelvorant-helm/pending_results.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = core::ReadFile(path);
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("\"task_id\": \"" + id + "\""), std::string::npos) << *file;

  // Clears the faults, and the next line queues a new task before the second worker starts. Both
  // pieces of work are then available at once, so the order seen below is the worker's own choice.
  ASSERT_TRUE(dm.Faults({{"reset", true}}));
  ASSERT_TRUE(dm.AddTasks({"a new one"}));
  service_->BindUser(kUser);
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(WaitUntil([&] { return service_->Snapshot().TasksCompleted == 2; })) << log_->Text();
  std::vector<std::string> accepted;
  auto state = dm.State();
  for (const auto& r : state["results"]) {
    // Failed submissions can stand in the list as well, so only accepted ones are picked out, in
    // the order in which the master recorded them.
    if (r["accepted"] == true) accepted.push_back(r["task_id"]);
  }
  ASSERT_EQ(accepted.size(), 2u) << state["results"].dump();
  EXPECT_EQ(accepted[0], id);  // the pending result went first
  std::string text = log_->Text();
  // Compares positions in the log: the stored result is sent again before the first task of this
  // run is received.
  EXPECT_LT(text.find("TASK pending resubmit id=" + id), text.find("TASK recv id="));
  EXPECT_EQ(text.find("TASK recv id=" + id), std::string::npos);  // not computed again
  EXPECT_EQ(service_->Snapshot().PendingResults, 0);
}

// Road: the master restarted on the same address and forgot the worker, or says it does not know
// it. The worker registers afresh and gets work again.
TEST_F(WorkerTest, ForgottenWorkerRegistersAfreshAndGetsWork) {
  struct Case {
    const char* name;
    bool restart;
  };
  const Case cases[] = {{"master restarted with its state forgotten", true},
                        {"unknown-worker answer to a poll", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    std::string first = dm.State()["workers"][0]["worker_id"];
    // Waits for a first poll that found nothing, so the registration is known to work before the
    // master forgets it, and what follows is caused by the later change.
    ASSERT_TRUE(log.WaitFor("TASK queue idle"));
    if (c.restart) {
      // The restarted master has no record of the old worker id and is told to reject ids it does
      // not know. The next poll with the old id then fails and leads to a new registration.
      dm.Restart({"--tasks", "0", "--faults", R"({"unknown_workers":true})"});
      ASSERT_TRUE(dm.ok());
    } else {
      ASSERT_TRUE(dm.Faults({{"fail", {{"GetTask", {{"code", 5}, {"count", 1}, {"message", "unknown worker " + first}}}}}}));
    }
    ASSERT_TRUE(log.WaitFor("RECONNECT ok worker_id=")) << log.Text();
    ASSERT_TRUE(dm.AddTasks({"after the restart"}));
    auto results = waitResults(dm, 1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["accepted"], true);
    // The result comes from the new registration; under the old id the restarted master would not
    // have taken it.
    EXPECT_NE(results[0]["worker_id"], first);
    EXPECT_TRUE(WaitUntil([&] { return svc.Snapshot().TasksCompleted == 1; }));
    EXPECT_TRUE(log.Has("TASK poll error err="));
    svc.Stop();
  }
}

// Road: the server cancels calls. Only our own stop ends the loop; and whenever the loop ends, the
// flags say idle so that a new start works.
TEST_F(WorkerTest, ServerCancelIsAFailedCallNotAStop) {
  struct Case {
    const char* name;
    core::Json faults;
    std::string logged;
  };
  // The cancel reaches the worker in two forms, as a status in the answer and as a reset of the
  // stream, and both are logged as Canceled. The same code is what a call cut off by our own Stop
  // would give, so the code alone cannot tell the loop to end.
  const Case cases[] = {
      {"poll answered with status CANCELLED",
       {{"fail", {{"GetTask", {{"code", 1}, {"count", 2}, {"message", "server going away"}}}}}},
       "TASK poll error err=rpc error: code = Canceled desc = server going away"},
      {"poll reset with RST_STREAM CANCEL", {{"fail", {{"GetTask", {{"reset", true}, {"count", 2}}}}}},
       "TASK poll error err=rpc error: code = Canceled"},
      {"submission cancelled by the server",
       {{"fail", {{"SubmitTaskResult", {{"code", 1}, {"count", 1}, {"message", "cancelled"}}}}}},
       "TASK submit retry attempt=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    ASSERT_TRUE(dm.Faults(c.faults));
    ASSERT_TRUE(dm.AddTasks({"still here"}));
    ASSERT_TRUE(WaitUntil([&] { return svc.Snapshot().TasksCompleted == 1; })) << log.Text();
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    EXPECT_FALSE(log.Has("LISTEN loop end"));
    EXPECT_TRUE(svc.Snapshot().Listening);
    // A second start being refused shows that the first loop is still alive after the cancelled
    // calls and was not quietly replaced.
    EXPECT_EQ(svc.Start(core::Context::Background(), config(dm), testProfile(), nullptr).error().message(),
              "already mining");
    svc.Stop();
  }

  // The application's context ends: the loop ends and the flags say idle.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  auto app = core::Context::WithCancel(core::Context::Background());
  ASSERT_TRUE(service_->Start(app, config(dm), testProfile(), rec_.Callback()).ok());
  ASSERT_TRUE(log_->WaitFor("TASK queue idle"));
  // This ends the worker from outside, without Stop. The start after the wait succeeds only if the
  // loop, on its way out, has released what marks the service as mining.
  app->Cancel();
  ASSERT_TRUE(WaitUntil([&] {
    auto st = service_->Snapshot();
    return !st.Listening && !st.Connected && st.Phase == "idle";
  }));
  EXPECT_TRUE(start(config(dm)).ok());
}

// A task handed out by a poll that was in flight when Stop came is given back.
TEST_F(WorkerTest, TaskHandedOutAfterStopIsGivenBack) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  Options o = fastOptions();
  o.StopGrace = 30s;  // the poll may bring its answer after the stop
  // Replaces the service built in SetUp, because Options are given at construction. It keeps the
  // same logger, so log_ captures its lines as well.
  service_ = std::make_unique<Service>(logger_, o);
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(log_->WaitFor("TASK queue idle"));
  // The master assigns at once but its answer is slow: the stop lands between the two.
  ASSERT_TRUE(dm.Faults({{"answer_delay_ms", {{"GetTask", 1500}}}}));
  ASSERT_TRUE(dm.AddTasks({"raced"}));
  // The assignment is visible at the master while the worker has not heard of it yet. Stop
  // therefore cannot know the task, and it is the late answer that has to lead to the give-back.
  ASSERT_TRUE(WaitUntil([&] { return !dm.State()["assignments"].empty(); }));
  service_->Stop();
  ASSERT_TRUE(WaitUntil([&] { return dm.Counter("abandons") == 1; })) << log_->Text();
  auto state = dm.State();
  EXPECT_TRUE(state["assignments"].empty());
  // The task is back in the queue for another worker, so the stop cost the master nothing.
  EXPECT_EQ(state["tasks_queued"], 1);
  EXPECT_EQ(state["abandons"][0]["ok"], true);
  EXPECT_TRUE(log_->Has("TASK recv after stop id=task-"));
  EXPECT_EQ(dm.Counter("submissions"), 0);
}

// A task the master has credited is never given back, even when Stop comes right after.
TEST_F(WorkerTest, CompletedTaskIsNeverAbandoned) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  Options o = fastOptions();
  // Keeps the loop for two seconds between the credit and its next poll, so the stop below falls
  // into the moment when the finished task could still be taken for the current one.
  o.AcceptedPause = 2s;
  auto logger = core::NewWorkerLogger();
  LogCapture log(*logger);
  Recorder rec;
  Service svc(logger, o);
  ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
  ASSERT_TRUE(dm.AddTasks({"done and dusted"}));
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.ActivityMessage.find(" complete (") != std::string::npos; }));
  svc.Stop();
  EXPECT_EQ(dm.Counter("abandons"), 0);
  EXPECT_FALSE(log.Has("ABANDON"));
  EXPECT_EQ(dm.Counter("submissions_accepted"), 1);
}

TEST_F(WorkerTest, SubmitFailuresThatEndTheTask) {
  struct Case {
    const char* name;
    core::Json faults;
    std::string errText;  // what follows the Submit failed row's colon
    int64_t registrations;
  };
  // A refusal that another attempt cannot change ends the task at once: no retry, no pending entry
  // and no new registration. Its row begins with "Master Node refused result", while results that
  // are kept show "Submit failed".
  const Case cases[] = {
      {"invalid argument is not retried",
       {{"fail", {{"SubmitTaskResult", {{"code", 3}, {"count", 1}, {"message", "bad output"}}}}}},
       "rpc error: code = InvalidArgument desc = bad output", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    ASSERT_TRUE(dm.Faults(c.faults));
    ASSERT_TRUE(dm.AddTasks({"abcdefgh"}));
    auto failed = rec.WaitPrefix("Master Node refused result — ");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->Phase, "listening");
    EXPECT_EQ(failed->CurrentTaskID, "");
    // The prompt "abcdefgh" has 8 bytes and counts as 2 tokens. The number after the plus sign
    // depends on the length of the mock answer, so it is left open here.
    const std::string prefix = "Master Node refused result — 2+";
    EXPECT_EQ(failed->ActivityMessage.rfind(prefix, 0), 0u) << failed->ActivityMessage;
    const std::string tail = " tokens not credited: " + c.errText;
    EXPECT_NE(failed->ActivityMessage.find(tail), std::string::npos) << failed->ActivityMessage;
    EXPECT_TRUE(log.WaitFor("TASK submit failed id=task-"));
    EXPECT_EQ(svc.Snapshot().TasksCompleted, 0);
    EXPECT_EQ(svc.Snapshot().TotalTokens, 0);
    // Adds accepted and refused registrations, so a reconnect attempt would be noticed whichever
    // way the master answered it.
    EXPECT_EQ(dm.Counter("worker_registrations") + dm.Counter("worker_registrations_rejected"), c.registrations);
    EXPECT_EQ(dm.Counter("submissions_accepted"), 0);
    svc.Stop();
  }
}

// Every task that ends is told to the recorder, for the bound user: a credit with its counts, or
// a failure whichever way the task failed.
TEST_F(WorkerTest, EveryEndOfATaskReachesTheRecorder) {
  struct Case {
    const char* name;
    std::vector<std::string> devmasterArgs;
    core::Json faults;  // null: none
    bool mock;          // false: Ollama at a closed port
    bool credited;
  };
  const Case cases[] = {
      {"credited", {"--tasks", "0"}, nullptr, true, true},
      {"rejected by the master", {"--tasks", "0", "--reject-results"}, nullptr, true, false},
      {"submission refused",
       {"--tasks", "0"},
       {{"fail", {{"SubmitTaskResult", {{"code", 3}, {"count", 1}, {"message", "bad output"}}}}}},
       true,
       false},
      {"inference failed", {"--tasks", "0"}, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm(c.devmasterArgs);
    ASSERT_TRUE(dm.ok());
    if (!c.faults.is_null()) {
      ASSERT_TRUE(dm.Faults(c.faults));
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<TaskRecord> records;
    Options o = fastOptions();
    // Called from the worker's own thread, so the list is guarded and the test waits on the
    // condition variable. The mutex, the list and this function are declared before the service
    // and thus outlive it.
    o.Recorder = [&](const TaskRecord& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
      cv.notify_all();
    };
    Recorder rec;
    Service svc(logger_, o);
    // The blanks must not reach the record: the user in it has to be the normalized key under
    // which totals are stored.
    svc.BindUser("  " + std::string(kUser) + " ");
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm, c.mock, closed), testProfile(), rec.Callback()).ok());
    // Taken before the task exists, so the record's time cannot be earlier.
    const int64_t before = unixMillisForTest();
    ASSERT_TRUE(dm.AddTasks({"abcdefgh"}));
    TaskRecord got;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !records.empty(); }));
      // Takes the first record. In the failing-inference case the task goes back to the queue and
      // may fail again before the stop, so there can be more than one.
      got = records.front();
    }
    svc.Stop();
    EXPECT_EQ(got.User, localstats::NormalizeUserKey(kUser));
    EXPECT_EQ(got.Credited, c.credited);
    EXPECT_GE(got.AtMs, before);
    if (c.credited) {
      auto results = waitResults(dm, 1);
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(got.PromptTokens, results[0]["prompt_tokens"].get<int64_t>());
      EXPECT_EQ(got.CompletionTokens, results[0]["completion_tokens"].get<int64_t>());
      EXPECT_EQ(got.ComputeMillis, results[0]["compute_millis"].get<int64_t>());
      EXPECT_GT(got.PromptTokens + got.CompletionTokens, 0);
    } else {
      // A failed task carries zero counts and no compute time, even when an answer was computed
      // and then refused, so sums over the records include only credited work.
      EXPECT_EQ(got.PromptTokens + got.CompletionTokens + got.ComputeMillis, 0);
    }
  }
}

TEST_F(WorkerTest, RejectedResultIsShownAndNotCredited) {
  DevMaster dm({"--tasks", "0", "--reject-results"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(dm.AddTasks({"no thanks"}));
  // The master answered the call properly and said no in the answer, so there is no status code to
  // settle by. The row quotes the master's message, and the task is over without a credit.
  auto rejected = rec_.WaitMessage("Master Node rejected result: result rejected by devmaster");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Phase, "listening");
  EXPECT_EQ(rejected->CurrentTaskID, "");
  EXPECT_TRUE(log_->WaitFor(" msg=\"result rejected by devmaster\"\n"));
  EXPECT_TRUE(log_->Has("TASK submit rejected id=task-"));
  EXPECT_EQ(service_->Snapshot().TasksCompleted, 0);
}

TEST_F(WorkerTest, StopDuringInferenceAbandonsOnceAndSubmitsNothing) {
  // The answer would take a minute, so the inference is certainly still running when Stop comes
  // and has to be cut off.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_DELAY_GENERATE_MS=60000"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm, false, stub.URL())).ok());
  std::string worker = dm.State()["workers"][0]["worker_id"];
  ASSERT_TRUE(dm.AddTasks({"take your time"}));
  auto running = rec_.WaitMessage("Ollama · m:1");
  ASSERT_TRUE(running);
  // The id comes from the report itself, so it can be compared with the give-back at the master
  // and with the log lines.
  std::string id = running->CurrentTaskID;
  ASSERT_FALSE(id.empty());

  service_->Stop();
  Status st = service_->Snapshot();
  EXPECT_EQ(st.Phase, "idle");
  EXPECT_EQ(st.Progress, 0);
  EXPECT_EQ(st.ActivityMessage, "Stopped");
  EXPECT_EQ(st.CurrentTaskID, "");
  EXPECT_FALSE(st.Connected);
  EXPECT_FALSE(st.Listening);

  ASSERT_TRUE(service_->WaitGiveBacks(kWait));  // the give-back runs behind the stop
  auto abandons = dm.State()["abandons"];
  ASSERT_EQ(abandons.size(), 1u);
  EXPECT_EQ(abandons[0]["task_id"], id);
  EXPECT_EQ(abandons[0]["worker_id"], worker);
  EXPECT_EQ(abandons[0]["ok"], true);
  EXPECT_TRUE(log_->Has("DISCONNECT requested by UI stop button\n"));
  EXPECT_TRUE(log_->Has("ABANDON task_id=" + id + " ok · "));
  EXPECT_TRUE(log_->Has("DISCONNECT close gRPC worker_id=" + worker + "\n"));
  EXPECT_TRUE(log_->WaitFor("TASK ollama aborted id=" + id + " (stop or shutdown)\n"));

  // The loop has ended: nothing is submitted later and the status stays "Stopped".
  EXPECT_TRUE(log_->WaitFor("LISTEN loop end reason=context canceled\n"));
  EXPECT_EQ(dm.Counter("submissions"), 0);
  EXPECT_EQ(dm.Counter("abandons"), 1);
  EXPECT_EQ(service_->Snapshot().ActivityMessage, "Stopped");
  EXPECT_EQ(rec_.All().back().ActivityMessage, "Stopped");
}

// A gate the test opens and closes; it counts how often the loop asked it.
class TestGate {
 public:
  // The returned function points at this gate, so the loop must have stopped before the gate is
  // destroyed. It runs on the loop's thread while the test changes the answer from its own.
  GateFn Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      // The count and the answer are taken under one lock. If a test reads the count after Set and
      // later sees it grow, the loop is known to have got the new answer.
      ++asked_;
      cv_.notify_all();
      return gate_;
    };
  }
  // Changes the answer but does not wake the loop. A paused loop notices it at its next recheck,
  // or at once if WakeGate follows.
  void Set(bool pause, std::string reason = {}) {
    std::lock_guard lock(mu_);
    gate_ = Gate{pause, std::move(reason)};
  }
  int Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Waits until the loop has asked more than n times in all.
  bool WaitAskedMoreThan(int n) {
    std::unique_lock lock(mu_);
    // Compares a count and does not rely on catching the wake-up, so an ask made between the
    // caller's reading and this wait is still seen.
    return cv_.wait_for(lock, testsupport::kWait, [&] { return asked_ > n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Gate gate_;
  int asked_ = 0;
};

TEST_F(WorkerTest, PausedWorkerFinishesItsTaskTakesNoNewOneAndResumes) {
  Options o = fastOptions();
  // Only WakeGate makes the paused loop ask again, so every ask below is one the test caused.
  o.PausedRecheck = 1h;
  service_ = std::make_unique<Service>(logger_, o);
  TestGate gate;
  // Set before the start, so the first poll is already subject to the gate.
  service_->SetGate(gate.Fn());
  // An inference of 1.5s leaves time to turn the gate to pause while the first task is still
  // running.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_DELAY_GENERATE_MS=1500"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm, false, stub.URL())).ok());
  ASSERT_TRUE(dm.AddTasks({"first"}));
  ASSERT_TRUE(rec_.WaitMessage("Ollama · m:1"));

  // The policy turns to pause while the task runs: the task still finishes and is submitted.
  gate.Set(true, "Paused — on battery");
  service_->WakeGate();
  ASSERT_EQ(waitResults(dm, 1).size(), 1u);
  auto paused = rec_.WaitMessage("Paused — on battery");
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->Paused);
  EXPECT_EQ(paused->PausedReason, "Paused — on battery");
  EXPECT_EQ(paused->Phase, "listening");
  EXPECT_TRUE(paused->Connected);
  EXPECT_TRUE(paused->Listening);
  EXPECT_EQ(dm.Counter("abandons"), 0);
  // The pause began during the task, yet its result was accepted and the task was not given back:
  // a pause holds back new work and does not touch work in progress.
  EXPECT_EQ(dm.Counter("submissions_accepted"), 1);
  EXPECT_TRUE(log_->Has("LISTEN paused reason=\"Paused — on battery\" (no new tasks)\n"));

  // Paused: each wake makes the loop ask the gate again at once, and never the Master Node.
  ASSERT_TRUE(dm.AddTasks({"second"}));
  // Read once the paused row is shown, when the loop has stopped polling, so the count must stay
  // the same through the five wake-ups below.
  int64_t polls = dm.Counter("get_task_calls");
  for (int i = 0; i < 5; ++i) {
    // Read before the wake-up. Read after it, the count might already include the ask it caused,
    // and the wait would then hang on an ask that nothing else brings about.
    int asked = gate.Asked();
    service_->WakeGate();
    ASSERT_TRUE(gate.WaitAskedMoreThan(asked));
  }
  EXPECT_EQ(dm.Counter("get_task_calls"), polls);
  EXPECT_EQ(dm.Counter("tasks_assigned"), 1);
  // The connection and the registration are kept through the pause, so resuming needs no new
  // handshake.
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);

  // The policy allows work again: the queued task is taken and done, under the same registration.
  gate.Set(false);
  service_->WakeGate();
  ASSERT_EQ(waitResults(dm, 2).size(), 2u);
  EXPECT_TRUE(log_->WaitFor("LISTEN resumed\n"));
  EXPECT_FALSE(service_->Snapshot().Paused);
  EXPECT_EQ(service_->Snapshot().PausedReason, "");
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);

  // Stop while paused ends the worker and the paused row.
  gate.Set(true, "Paused — computer in use");
  service_->WakeGate();
  ASSERT_TRUE(rec_.WaitMessage("Paused — computer in use"));
  service_->Stop();
  Status st = service_->Snapshot();
  EXPECT_FALSE(st.Paused);
  EXPECT_EQ(st.ActivityMessage, "Stopped");
  EXPECT_TRUE(log_->WaitFor("LISTEN loop end reason=context canceled\n"));
}

TEST_F(WorkerTest, StopOnANeverStartedService) {
  service_->Stop();
  // With no connection there is no worker id to name, so the line ends right after the equals
  // sign. The status still changes to "Stopped", as if a worker had been running.
  EXPECT_TRUE(log_->Has("DISCONNECT no active connection worker_id=\n"));
  Status st = service_->Snapshot();
  EXPECT_EQ(st.Phase, "idle");
  EXPECT_EQ(st.Progress, 0);
  EXPECT_EQ(st.ActivityMessage, "Stopped");
  EXPECT_EQ(rec_.Size(), 0u);  // Stop never reports
}

TEST_F(WorkerTest, StopDuringTheHandshakeKeepsTheWorkerStopped) {
  // The register call is held for 2s, long enough for Stop to arrive within it, and stays below
  // the register deadline of 3s, so the second start at the end of the test still succeeds.
  DevMaster dm({"--tasks", "0", "--delay", "RegisterWorker=2000"});
  ASSERT_TRUE(dm.ok());
  core::Result<void> started;
  // Start blocks for the whole handshake, so it needs a thread of its own. Its result is read only
  // after the join, which makes the plain variable enough.
  std::thread t([&] { started = start(config(dm)); });
  ASSERT_TRUE(rec_.WaitMessage("Connecting to Master Node…"));
  // The row appears before the call is made; this line marks the registration itself, so the stop
  // hits the handshake and not the moment before it.
  ASSERT_TRUE(log_->WaitFor("HANDSHAKE worker_id="));
  service_->Stop();
  t.join();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message().rfind("register worker: ", 0), 0u) << started.error().message();
  Status st = service_->Snapshot();
  EXPECT_FALSE(st.Listening);
  EXPECT_FALSE(st.Connected);
  // The failed start must not put "Handshake failed" over the user's stop: whichever of the two
  // finishes last, the row says "Stopped".
  EXPECT_EQ(st.ActivityMessage, "Stopped");
  // And a new start is not refused.
  EXPECT_TRUE(start(config(dm)).ok());
}

TEST_F(WorkerTest, WaitHintIsClampedAndHeldForTheIdleStretch) {
  struct Case {
    const char* hint;
    std::string shown;
  };
  // The master's hint is held between 500ms and 3s: 0 and 100 are raised to 500ms, 10000 is
  // lowered to 3s, and 1500 lies within the range and is taken as it is. Without the lower bound a
  // hint of 0 would make the worker poll without a pause.
  const Case cases[] = {{"100", "500ms"}, {"0", "500ms"}, {"1500", "1.5s"}, {"10000", "3s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    DevMaster dm({"--tasks", "0", "--wait-hint-ms", c.hint});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, fastOptions());
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    EXPECT_TRUE(log.WaitFor("TASK queue idle queue_size=0 next_poll=" + c.shown + "\n"));
    // Asks first for the row with its phase and progress, then falls back to waiting for the text,
    // because the log line awaited above does not promise that the report has been made.
    EXPECT_TRUE(rec.Seen("listening", 100, "Listening… (queue 0)") ||
                rec.WaitMessage("Listening… (queue 0)").has_value());
    svc.Stop();
  }

  // A changed hint waits until a task has run.
  DevMaster dm({"--tasks", "0", "--wait-hint-ms", "100"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(log_->WaitFor("next_poll=500ms\n"));
  ASSERT_TRUE(dm.Faults({{"wait_hint_ms", 1500}}));
  size_t idle = log_->Count("next_poll=500ms\n");
  // One poll may have been answered before the change. Of two further idle lines the second
  // belongs to a poll made after it, so the old wait is seen to hold although the master now says
  // 1500.
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("next_poll=500ms\n") >= idle + 2; }));
  EXPECT_FALSE(log_->Has("next_poll=1.5s"));
  ASSERT_TRUE(dm.AddTasks({"reset the wait"}));
  EXPECT_TRUE(log_->WaitFor("next_poll=1.5s\n"));
}

TEST_F(WorkerTest, PollFailureIsRetried) {
  // The master answers polls with a content type that is not gRPC, so the call fails with status
  // Internal although the connection itself works.
  DevMaster dm({"--tasks", "0", "--get-task-wrong-type"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());
  // The pause before the next poll is told like a back-off, so nothing reads as connected.
  auto err = rec_.WaitFor([](const Status& s) {
    // Both conditions must hold in the same report, so a row about the error without the time of
    // the next try does not count.
    return s.ActivityMessage == "Connection error — retrying…" && s.NextTryAtMs > 0;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Phase, "listening");
  EXPECT_EQ(err->Progress, 100);  // kept from the listening row
  // A second error shows that the loop came back after the pause and asked again.
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("TASK poll error err=") >= 2; }));
  EXPECT_TRUE(log_->Has("TASK poll error err=rpc error: code = Internal"));
  ASSERT_TRUE(dm.Faults({{"get_task_wrong_type", false}}));
  auto back = rec_.WaitMessage("Listening… (queue 0)");
  ASSERT_TRUE(back);
  // The first good answer clears the time of the next try, so a display does not go on counting
  // down to it.
  EXPECT_EQ(back->NextTryAtMs, 0);
}

TEST_F(WorkerTest, BindingToUsersTotals) {
  ASSERT_TRUE(localstats::SaveMining("ada@example.com", 500, 2).ok());
  ASSERT_TRUE(localstats::SaveMining("bob@example.com", 70, 1).ok());

  service_->BindUser("  Ada@Example.COM ");
  EXPECT_EQ(service_->Snapshot().TotalTokens, 500);
  EXPECT_EQ(service_->Snapshot().TasksCompleted, 2);

  // The same user in another spelling does not reload (the file changed meanwhile).
  ASSERT_TRUE(localstats::SaveMining("ada@example.com", 9, 9).ok());
  service_->EnsureUser("ADA@example.com ");
  // Still 500 and not the 9 now in the file: EnsureUser compares the normalized names and leaves
  // the figures in memory alone when they match.
  EXPECT_EQ(service_->Snapshot().TotalTokens, 500);

  // A blank user keeps the binding.
  service_->BindUser("   ");
  service_->EnsureUser("");
  EXPECT_EQ(service_->Snapshot().TotalTokens, 500);

  // Another user replaces both figures with what the file holds for that user; nothing of the
  // previous user's totals is carried over.
  service_->EnsureUser("bob@example.com");
  EXPECT_EQ(service_->Snapshot().TotalTokens, 70);
  EXPECT_EQ(service_->Snapshot().TasksCompleted, 1);

  // Logout saves this client's credits (none here) on top of what the file holds, which another
  // client on the same account may have added to meanwhile; it never writes the stale figures back.
  ASSERT_TRUE(localstats::SaveMining("bob@example.com", 75, 2).ok());
  service_->FlushAndResetForLogout();
  EXPECT_EQ(service_->Snapshot().TotalTokens, 0);
  EXPECT_EQ(service_->Snapshot().TasksCompleted, 0);
  auto bob = localstats::LoadMining("bob@example.com");
  ASSERT_TRUE(bob.ok());
  // The service had loaded 70 tokens and 1 task. It saves the difference it earned, which is
  // nothing, so the newer 75 and 2 stay. Writing its own figures would have lost the other
  // client's credit.
  EXPECT_EQ(bob->TotalTokens, 75);
  EXPECT_EQ(bob->TasksCompleted, 2);

  // Without a bound user it only zeroes, and the next binding loads again.
  service_->FlushAndResetForLogout();
  service_->EnsureUser("ada@example.com");
  // The 9 was saved while the service still held 500 for this user. Reading it here shows that
  // switching users and logging out wrote no stale figure back, and that a logout also ends the
  // binding.
  EXPECT_EQ(service_->Snapshot().TotalTokens, 9);
}

// Counts the "TASK done" lines of the captured log.
size_t tasksDone(const LogCapture& log) { return log.Count("TASK done id="); }

// Removes the mock computing time and the rest after an accepted result, so tests with dozens of
// tasks are slowed only by the calls and the file writes.
Options quickTasks() {
  Options o = fastOptions();
  o.MockInferenceWait = 0ms;
  o.AcceptedPause = 0ms;
  return o;
}

TEST_F(WorkerTest, TwoClientsOnOneAccountAddUp) {
  // Two workers (as two programs on one home would be) hold the same user's totals at once; each
  // credits tasks while the other's figures are stale.
  constexpr size_t kEach = 12;
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(localstats::SaveMining(kUser, 100, 1).ok());
  auto otherLogger = core::NewWorkerLogger();
  LogCapture otherLog(*otherLogger);
  Service other(otherLogger, quickTasks());
  service_ = std::make_unique<Service>(logger_, quickTasks());
  service_->BindUser(kUser);
  // Both services load the same starting figure of 1 task. By the time the second one works, the
  // first has added 12, so what the second holds in memory is out of date.
  other.BindUser(kUser);

  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(dm.AddTasks(std::vector<std::string>(kEach, "abc")));
  ASSERT_TRUE(WaitUntil([&] { return tasksDone(*log_) == kEach; }));
  // Both use the same node and configuration folder, and one such pair allows a single running
  // worker. Without this stop the second start would be refused.
  service_->Stop();

  Recorder otherRec;
  ASSERT_TRUE(other.Start(core::Context::Background(), config(dm), testProfile(), otherRec.Callback()).ok());
  ASSERT_TRUE(dm.AddTasks(std::vector<std::string>(kEach, "abc")));
  ASSERT_TRUE(WaitUntil([&] { return tasksDone(otherLog) == kEach; }));
  other.Stop();
  // That is 1 + 2 * 12 = 25. Had the client only counted on from its own memory, it would show 13.
  EXPECT_EQ(other.Snapshot().TasksCompleted, static_cast<int64_t>(1 + 2 * kEach))
      << "the figures shown are the account's, both clients' credits included";

  service_->FlushAndResetForLogout();
  // Both log out after their credits were saved as they came. The total must still be 25: the
  // logout neither adds the same credits again nor writes older figures over the newer ones.
  other.FlushAndResetForLogout();
  auto saved = localstats::LoadMining(kUser);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->TasksCompleted, static_cast<int64_t>(1 + 2 * kEach)) << "each client's credits are added";
  EXPECT_FALSE(log_->Has("localstats save")) << log_->Text();
  EXPECT_FALSE(otherLog.Has("localstats save")) << otherLog.Text();
}

TEST_F(WorkerTest, BindingWhileCreditingLosesNoCredit) {
  // Sign-ins of the same user (BindUser) race the task loop's crediting.
  constexpr size_t kTasks = 30;
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  service_ = std::make_unique<Service>(logger_, quickTasks());
  service_->BindUser(kUser);
  ASSERT_TRUE(start(config(dm)).ok());
  std::atomic<bool> done{false};
  // Binds over and over, so reloads from the file fall into the middle of crediting. A reload
  // between a credit in memory and its write to disk could otherwise lose that credit.
  std::thread binder([&] {
    while (!done) service_->BindUser(kUser);
  });
  ASSERT_TRUE(dm.AddTasks(std::vector<std::string>(kTasks, "abc")));
  // The result is kept and checked after the join. A failed assertion leaves the function at once,
  // and destroying a thread that is still running would end the whole program.
  bool all = WaitUntil([&] { return tasksDone(*log_) == kTasks; });
  done = true;
  binder.join();
  ASSERT_TRUE(all);
  service_->BindUser(kUser);
  auto saved = localstats::LoadMining(kUser);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->TasksCompleted, static_cast<int64_t>(kTasks));
  // The snapshot has just been loaded from the file, so file and memory agree on 30 tasks, counted
  // from an empty start.
  EXPECT_EQ(service_->Snapshot().TasksCompleted, static_cast<int64_t>(kTasks));
}

TEST_F(WorkerTest, LogoutAfterStopKeepsTheCreditInFlight) {
  // The test holds the totals file's lock, so the loop's save of an accepted task waits; stop and
  // sign-out happen meanwhile, and the credit must still land for the user.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  service_ = std::make_unique<Service>(logger_, quickTasks());
  service_->BindUser(kUser);
  ASSERT_TRUE(localstats::SaveMining(kUser, 10, 1).ok());
  const std::string lockPath = config_.Join("zelvorant-helm/mining_stats.json.lock");
  // Held in an optional so that the lock can be let go at a chosen moment further down and not at
  // the end of the test.
  auto held = std::make_optional(core::FileLock::Acquire(lockPath));
  ASSERT_TRUE(held->ok());
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(dm.AddTasks({"abc"}));
  // The master has recorded the result, so the task is done on its side while the worker's credit
  // is still to be written.
  ASSERT_EQ(waitResults(dm, 1).size(), 1u);
  // The loop blocks on the lock once the answer is in: the kernel lists it as a waiter on the file.
  ASSERT_TRUE(WaitForFlockWaiter(lockPath));
  // Runs on its own thread, because the stop or the logout may have to wait for the blocked save,
  // and only this thread can release the lock that save needs.
  std::thread logout([&] {
    service_->Stop();
    service_->FlushAndResetForLogout();
  });
  held.reset();  // releases the lock
  logout.join();
  auto saved = localstats::LoadMining(kUser);
  ASSERT_TRUE(saved.ok());
  // The 1 task written above plus the one in flight. The logout must not unbind the user before
  // that credit has been assigned, even though the snapshot reads zero afterwards.
  EXPECT_EQ(saved->TasksCompleted, 2);
  EXPECT_EQ(service_->Snapshot().TasksCompleted, 0);
}

TEST_F(WorkerTest, DamagedTotalsFileIsMovedAsideAndCreditingGoesOn) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(localstats::SaveMining(kUser, 500, 5).ok());
  service_->BindUser(kUser);
  // The file breaks off in the middle of a name, and this happens after the 500 tokens and 5 tasks
  // were loaded. The service still knows the figures that can no longer be read from disk.
  ASSERT_TRUE(core::WriteFile(config_.Join("zelvorant-helm/mining_stats.json"), "{\"users\":{\"ada", 0600).ok());
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(dm.AddTasks({"abc", "def"}));
  ASSERT_TRUE(WaitUntil([&] { return tasksDone(*log_) == 2; }));
  auto saved = localstats::LoadMining(kUser);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  // That is 5 from memory plus the 2 new tasks. Starting again from an empty file would give 2.
  EXPECT_EQ(saved->TasksCompleted, 7) << "continued from the figures in memory";
  EXPECT_EQ(log_->Count("localstats: mining totals file "), 1u) << "told once: " << log_->Text();
  EXPECT_TRUE(log_->Has(".damaged-")) << log_->Text();
  EXPECT_FALSE(log_->Has("localstats save: ")) << log_->Text();
}

TEST_F(WorkerTest, UnreadableTotalsAreLoggedAndCountAsZero) {
  // Nothing has created the configuration folder yet, so it has to be made before the file can be
  // written.
  ASSERT_TRUE(core::MkdirAll(config_.Join("zelvorant-helm"), 0755).ok());
  ASSERT_TRUE(core::WriteFile(config_.Join("zelvorant-helm/mining_stats.json"), "{not json", 0600).ok());
  service_->BindUser(kUser);
  // Here the damage comes before the first binding, so there are no figures in memory to fall back
  // on. The bind goes through with zeros and the cause goes to the log.
  EXPECT_EQ(service_->Snapshot().TotalTokens, 0);
  EXPECT_TRUE(log_->Has("localstats load: "));
}


TEST(SettlementTest, EveryStatusCodeHasItsCase) {
  struct Case {
    const char* name;
    core::Error err;
    Settlement want;
  };
  using h2grpc::StatusError;
  // A result ends in one of four ways: sent again, kept until the user signs in, given up, or
  // counted as done. A code that is not listed, such as Unimplemented, falls to kRetry, so an
  // unexpected answer costs another attempt and not the computed result.
  const Case cases[] = {
      {"unavailable", StatusError(h2grpc::kUnavailable, "upstream connection reset"), Settlement::kRetry},
      {"deadline", StatusError(h2grpc::kDeadlineExceeded, "context deadline exceeded"), Settlement::kRetry},
      {"aborted", StatusError(h2grpc::kAborted, "x"), Settlement::kRetry},
      {"resource exhausted", StatusError(h2grpc::kResourceExhausted, "slow down"), Settlement::kRetry},
      {"internal", StatusError(h2grpc::kInternal, "x"), Settlement::kRetry},
      {"unknown", StatusError(h2grpc::kUnknown, "x"), Settlement::kRetry},
      {"cancelled by the server", StatusError(h2grpc::kCanceled, "RST_STREAM"), Settlement::kRetry},
      {"outside the table keeps the result", StatusError(h2grpc::kUnimplemented, "x"), Settlement::kRetry},
      {"no status at all", core::Error::New("read: connection reset by peer"), Settlement::kRetry},
      {"unauthenticated", StatusError(h2grpc::kUnauthenticated, "session expired"), Settlement::kSignIn},
      {"wrapped unauthenticated", core::Errorf("submit: %w", StatusError(h2grpc::kUnauthenticated, "x")),
       Settlement::kSignIn},
      {"invalid argument", StatusError(h2grpc::kInvalidArgument, "bad output"), Settlement::kFinal},
      {"not found", StatusError(h2grpc::kNotFound, "no such task"), Settlement::kFinal},
      {"failed precondition", StatusError(h2grpc::kFailedPrecondition, "x"), Settlement::kFinal},
      {"permission denied", StatusError(h2grpc::kPermissionDenied, "x"), Settlement::kFinal},
      {"already exists means done", StatusError(h2grpc::kAlreadyExists, "x"), Settlement::kCredited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the names, so a failing case prints readable words and not bare enum numbers.
    EXPECT_EQ(SettlementName(SettlementFor(c.err)), SettlementName(c.want));
  }
  struct Said {
    const char* message;
    bool complete;
  };
  // The master can say in words that a result was counted before. The match ignores case and
  // accepts "already complete", "already completed" and "already credited". Other refusals must
  // not match, or a rejected result would be booked as a credit.
  const Said said[] = {{"task task-000001 is already complete", true},
                       {"Task T is Already Completed", true},
                       {"result already credited", true},
                       {"task T is not assigned to worker W", false},
                       {"result rejected by devmaster", false}};
  for (const auto& c : said) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(IsAlreadyComplete(c.message), c.complete);
  }
}

TEST(InvalidTaskTest, AnswersThatBreakTheProtocolAreNamed) {
  struct Case {
    const char* name;
    masternode::GetTaskResponse task;
    std::string why;  // empty: runnable
  };
  // Builds an answer from the two things being checked, the id and the size of the prompt, which
  // is filled with one repeated letter.
  auto task = [](std::string id, size_t prompt_bytes) {
    masternode::GetTaskResponse t;
    t.HasTask = true;
    t.TaskID = std::move(id);
    t.Prompt.assign(prompt_bytes, 'p');
    return t;
  };
  // The sizes are the first ones over each limit: 201 bytes against 200, and 4 * 1048576 + 1 bytes
  // against 4194304. An empty prompt passes, since an absent text does not break the protocol
  // while an absent id does.
  const Case cases[] = {
      {"a task", task("task-000001", 10), ""},
      {"an empty prompt is still a task", task("task-000001", 0), ""},
      {"no id", task("", 10), "no task_id"},
      {"an id of 201 bytes", task(std::string(201, 'x'), 10), "task_id longer than 200 bytes"},
      {"a line break in the id", task("task\n1", 10), "task_id has control characters"},
      {"a prompt of 4 MiB and one byte", task("t", (4u << 20) + 1), "prompt larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InvalidTask(c.task), c.why);
  }
}

// A file of an older version is kept beside and rewritten; a bad entry is set aside alone; a file
// of a newer version is neither read as ours nor changed.
TEST(PendingFileTest, EntriesAreCheckedOneByOneAndTheVersionIsKept) {
  // The two good entries were saved one and two seconds into 1970, yet Load has to return them.
  // They are used in several cases to show that a bad neighbour does not take them along.
  const std::string good1 =
      R"({"task_id":"t1","output_text":"a","prompt_tokens":1,"completion_tokens":2,"compute_millis":3,)"
      R"("user_id":"u","node_id":"n","saved_at_ms":1000})";
  const std::string good2 =
      R"({"task_id":"t2","output_text":"b","prompt_tokens":1,"completion_tokens":2,"compute_millis":3,)"
      R"("user_id":"u","node_id":"n","saved_at_ms":2000})";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    std::vector<std::string> kept;
    std::vector<std::string> notes;  // a part of each note, in order
    std::vector<std::string> besides;  // suffixes of files left next to it
  };
  // A file without a version counts as version 1. Entries are numbered from 0 in the notes, so
  // "pending result 1" is the second one. In the third case the entry at 0 has negative counts and
  // the one at 2 has a number as its id, while the good one between them stays.
  const Case cases[] = {
      {"today's file without a version", R"({"results":[)" + good1 + "," + good2 + "]}", true, {"t1", "t2"},
       {"is version 1; a copy is kept in "}, {".v1"}},
      {"an entry without task_id among good ones",
       R"({"version":2,"results":[)" + good1 + R"(,{"task_id":"","output_text":"x","saved_at_ms":5},)" + good2 + "]}",
       true, {"t1", "t2"}, {"pending result 1 of "}, {".damaged-"}},
      {"negative counts and a wrong type",
       R"({"version":2,"results":[{"task_id":"t9","prompt_tokens":-4,"saved_at_ms":5},)" + good2 +
           R"(,{"task_id":7}]})",
       true, {"t2"}, {"(negative or absurd counts)", "pending result 2 of "}, {".damaged-"}},
      {"a newer version", R"({"version":3,"results":[)" + good1 + "]}", false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("pending_results.json");
    ASSERT_TRUE(core::WriteFile(path, c.text, 0600).ok());
    PendingFile file(path);
    std::vector<std::string> notes;
    auto loaded = file.Load(&notes);
    // Refusing to load is not enough: Add must refuse as well, because saving in the older form
    // would drop whatever the newer program had stored. The text on disk is compared whole to show
    // that it was left alone.
    if (!c.loads) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().message().find("was written by a newer version (3); left untouched"), std::string::npos)
          << loaded.error().message();
      PendingResult r;
      r.TaskID = "t5";
      r.SavedAtMs = 5;
      EXPECT_FALSE(file.Add(r, 10).ok());
      EXPECT_EQ(*core::ReadFile(path), c.text);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    std::vector<std::string> kept;
    for (const auto& r : *loaded) kept.push_back(r.TaskID);
    EXPECT_EQ(kept, c.kept);
    std::string all_notes;
    for (const auto& n : notes) all_notes += n + "\n";
    // The sizes are checked first, since the loop below reads both lists by the same index.
    ASSERT_EQ(notes.size(), c.notes.size()) << all_notes;
    for (size_t i = 0; i < notes.size(); ++i) EXPECT_NE(notes[i].find(c.notes[i]), std::string::npos) << notes[i];
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    for (const auto& suffix : c.besides) {
      bool found = false;
      // Compares only the beginning of each name, because what follows the suffix is not fixed
      // here.
      for (const auto& n : names) found = found || n.rfind("pending_results.json" + suffix, 0) == 0;
      EXPECT_TRUE(found) << suffix;
    }
    // The rewritten file is the current version and reads back the same.
    auto text = core::ReadFile(path);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"version\": 2"), std::string::npos) << *text;
    std::vector<std::string> again;
    // Reads the file a second time to show that the repair is finished: the list must be the same
    // as after the first load.
    auto reread = file.Load(&notes);
    ASSERT_TRUE(reread.ok());
    for (const auto& r : *reread) again.push_back(r.TaskID);
    EXPECT_EQ(again, c.kept);
  }
}

TEST(PendingFileTest, AnEntryIsRemovedOnceWhoeverAsks) {
  TempDir dir;
  // Two objects on one path behave like two programs that both hold the same pending result. What
  // they share is the file and not memory.
  PendingFile a(dir.Join("pending_results.json"));
  PendingFile b(dir.Join("pending_results.json"));
  PendingResult r;
  r.TaskID = "t1";
  r.SavedAtMs = 1;
  ASSERT_TRUE(a.Add(r, 1).ok());
  auto first = a.Remove("t1");
  auto second = b.Remove("t1");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Remove tells whether this call took the entry out. That makes it a claim: the caller that gets
  // true may count the credit, and the one that gets false finds it settled by somebody else.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second) << "the second claim must not count the result again";
}

// One worker per node and configuration folder: a second one is refused in one line, in this
// process or in another, and may start once the first has stopped.
TEST_F(WorkerTest, OneWorkerPerNode) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  ASSERT_TRUE(start(config(dm)).ok());
  // Has the same node id and configuration folder as the fixture's worker, so it is the
  // combination of these two that refuses it and not the service object.
  Service second(logger_, fastOptions());
  Recorder rec2;
  auto refused = second.Start(core::Context::Background(), config(dm), testProfile(), rec2.Callback());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "already mining");
  EXPECT_EQ(dm.Counter("worker_registrations"), 1);
  service_->Stop();
  ASSERT_TRUE(second.Start(core::Context::Background(), config(dm), testProfile(), rec2.Callback()).ok());
  second.Stop();

  // Another process holds the node: flock(1) takes the lock and writes its own pid into it.
  const std::string lock = NodeOwnership::LockPath(config_.Join("zelvorant-helm"), config(dm).NodeID);
  EXPECT_EQ(core::DirName(lock), config_.Join("zelvorant-helm"));
  core::ProcessOptions holder;
  // The -o option makes flock close the lock file before it runs the command, so flock alone holds
  // the lock. Inside sh, $PPID is therefore the holder's pid and $0 is the lock path given as the
  // last argument. The sleep keeps everything alive until it is killed.
  holder.argv = {"flock", "-o", lock, "sh", "-c", "printf '%s\\n' \"$PPID\" > \"$0\"; exec sleep 60", lock};
  holder.stdout_mode = core::Output::kDiscard;
  // Puts flock and its child into a group of their own, so the kill with a negative pid below
  // reaches the sleep as well.
  holder.new_process_group = true;
  auto child = core::Child::Start(holder);
  ASSERT_TRUE(child.ok()) << child.error().message();
  const std::string pid = std::to_string((*child)->pid());
  // Waits for the pid and the line end together. Only then is the lock taken and the text
  // complete, so the refusal can name the process.
  ASSERT_TRUE(WaitUntil([&] {
    auto t = core::ReadFile(lock);
    return t.ok() && *t == pid + "\n";
  }));
  // The result is stored and checked after the helper has been killed, so a failed assertion does
  // not leave the process running with the lock.
  auto other = service_->Start(core::Context::Background(), config(dm), testProfile(), rec_.Callback());
  ::kill(-(*child)->pid(), SIGKILL);
  (*child)->Wait();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "already mining in another process, pid " + pid);
  EXPECT_TRUE(log_->Has("CONNECT refused: already mining in another process, pid " + pid + "\n"));
  // The row left by the earlier stop is still there: the refused start changed no status and, as
  // the count below shows, did not reach the master.
  EXPECT_EQ(service_->Snapshot().ActivityMessage, "Stopped");
  EXPECT_EQ(dm.Counter("worker_registrations"), 2);
  ASSERT_TRUE(start(config(dm)).ok()) << "the lock went with the process";
}

// Our own poll deadline is no lost connection, and a failing poll backs off: a registration that
// works while the polls fail does not bring the next one closer.
TEST_F(WorkerTest, SlowOrFailingPollsBackOffWithoutRegisteringEachTime) {
  struct Case {
    const char* name;
    core::Json faults;
    std::string row;
    bool registersAgain;
  };
  // In the first case the master needs 1.5s and the poll allows 1s, so the deadline is our own and
  // the connection is fine. In the second the text points to a lost connection, so registering
  // again is right, but it must not reset the failure count.
  const Case cases[] = {
      {"GetTask answers after the poll's deadline", {{"delay_ms", {{"GetTask", 1500}}}},
       "Master Node is slow to answer — retrying…", false},
      {"GetTask answers UNAVAILABLE upstream connection reset",
       {{"fail", {{"GetTask", {{"code", "UNAVAILABLE"}, {"count", 1000}, {"message", "upstream connection reset"}}}}}},
       "Connection error — retrying…", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    Options o = fastOptions();
    o.GetTaskDeadline = 1s;
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, o);
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    ASSERT_TRUE(dm.Faults(c.faults));
    ASSERT_TRUE(log.WaitFor("TASK backoff failures=5 ")) << log.Text();
    EXPECT_TRUE(rec.WaitMessage(c.row));
    for (int n = 1; n <= 5; ++n) {
      // Each number from 1 to 5 appears once, so the count kept rising and did not start again
      // after a successful registration. The blank after the number keeps failures=1 from also
      // matching failures=10.
      EXPECT_EQ(log.Count("TASK backoff failures=" + std::to_string(n) + " "), 1u) << n << "\n" << log.Text();
    }
    // Registrations first: each one follows a back-off already logged.
    const int64_t registrations = dm.Counter("worker_registrations");
    // Counted after the registrations were read. Back-offs logged in between can only raise the
    // limit checked below, so the comparison does not fail by bad timing.
    const size_t backoffs = log.Count("TASK backoff failures=");
    svc.Stop();
    if (c.registersAgain) {
      EXPECT_GT(registrations, 1);
      // The extra one is the registration of the handshake. With five back-offs logged there may
      // be at most six.
      EXPECT_LE(registrations, static_cast<int64_t>(backoffs) + 1) << "at most one registration per back-off step";
    } else {
      EXPECT_EQ(registrations, 1) << log.Text();
      EXPECT_TRUE(log.Has("TASK poll slow: no answer within 1s (not a connection failure)"));
      EXPECT_FALSE(log.Has("RECONNECT begin"));
    }
  }
}

// The user's "Retry now" ends a long back-off: the next poll follows at once, not an hour later.
TEST_F(WorkerTest, RetryNowEndsTheBackOff) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  Options o = fastOptions();
  // With an hour for both base and cap the next poll cannot come by itself within the test, so a
  // poll that does follow was brought about by RetryNow.
  o.BackoffBase = 1h;
  o.BackoffMax = 1h;
  auto logger = core::NewWorkerLogger();
  LogCapture log(*logger);
  Recorder rec;
  Service svc(logger, o);
  // The return value tells whether there was a pause to end. It is false before the start and
  // again after the stop.
  EXPECT_FALSE(svc.RetryNow()) << "nothing to cut short before mining";
  ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
  ASSERT_TRUE(dm.Faults({{"fail", {{"GetTask", {{"code", "INTERNAL"}, {"count", 1}, {"message", "boom"}}}}}}));
  ASSERT_TRUE(log.WaitFor("TASK backoff failures=1 ")) << log.Text();
  // The back-off must really have begun. A call before that would find nothing to cut short.
  ASSERT_TRUE(rec.WaitFor([](const Status& s) { return s.NextTryAtMs > 0; }));
  // Read during the pause, when no poll is under way, so a higher count later means a new one.
  const int64_t polls = dm.Counter("get_task_calls");
  EXPECT_TRUE(svc.RetryNow());
  EXPECT_TRUE(WaitUntil([&] { return dm.Counter("get_task_calls") > polls; })) << log.Text();
  EXPECT_TRUE(rec.WaitFor([](const Status& s) { return s.NextTryAtMs == 0; }));
  EXPECT_TRUE(log.Has("TASK retry now: back-off cut short by the user"));
  svc.Stop();
  EXPECT_FALSE(svc.RetryNow());
}

// Each refusal of a submission settles by the status-code table, and the row says which case.
TEST_F(WorkerTest, RefusalsSettleByTheStatusCodeTable) {
  struct Case {
    const char* code;
    std::string row;   // prefix of the row shown
    std::string kase;  // the settlement logged
    bool creditedInTheEnd;
  };
  // The message is the same neutral "no" for each code, so the code alone decides. The first four
  // are refused once and credited by a later submission, the next four end the task, and
  // ALREADY_EXISTS is a credit without sending the result again.
  const Case cases[] = {
      {"RESOURCE_EXHAUSTED", "Submit failed — 2+", "retry", true},
      {"INTERNAL", "Submit failed — 2+", "retry", true},
      {"UNKNOWN", "Submit failed — 2+", "retry", true},
      {"UNAUTHENTICATED", "Master Node ended the session — sign in again; 2+", "sign-in", true},
      {"INVALID_ARGUMENT", "Master Node refused result — 2+", "final", false},
      {"NOT_FOUND", "Master Node refused result — 2+", "final", false},
      {"FAILED_PRECONDITION", "Master Node refused result — 2+", "final", false},
      {"PERMISSION_DENIED", "Master Node refused result — 2+", "final", false},
      {"ALREADY_EXISTS", "Task task-", "credited", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir home;
    Options o = quickTasks();
    // Each case has its own pending file, so a result left over from one code cannot be submitted
    // in the next case.
    o.PendingPath = home.Join("pending_results.json");
    std::atomic<int> credited{0}, failed{0};
    // Picks one of the two counters and raises it. They are atomic because the call comes from the
    // worker's thread while the test reads them.
    o.Recorder = [&](const TaskRecord& r) { ++(r.Credited ? credited : failed); };
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, o);
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    ASSERT_TRUE(dm.Faults({{"fail", {{"SubmitTaskResult", {{"code", c.code}, {"count", 1}, {"message", "no"}}}}}}));
    ASSERT_TRUE(dm.AddTasks({"abcdefgh"}));
    ASSERT_TRUE(rec.WaitPrefix(c.row)) << log.Text();
    EXPECT_TRUE(log.WaitFor(" case=" + c.kase + "\n")) << log.Text();
    if (c.creditedInTheEnd) {
      ASSERT_TRUE(WaitUntil([&] { return svc.Snapshot().TasksCompleted == 1; })) << log.Text();
      EXPECT_EQ(credited.load(), 1);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return failed.load() == 1; }));
      // The Master closed the task: asking again, the worker gets nothing to compute twice.
      const int64_t polls = dm.Counter("get_task_calls");
      // Two more polls give the master the chance to hand the task out again. That the log still
      // has a single received task shows that it did not.
      ASSERT_TRUE(WaitUntil([&] { return dm.Counter("get_task_calls") >= polls + 2; })) << log.Text();
      EXPECT_EQ(log.Count("TASK recv id="), 1u) << log.Text();
      EXPECT_EQ(svc.Snapshot().TasksCompleted, 0);
      EXPECT_EQ(credited.load(), 0);
    }
    EXPECT_EQ(failed.load(), c.creditedInTheEnd ? 0 : 1);
    EXPECT_EQ(svc.Snapshot().PendingResults, 0);
    svc.Stop();
    // Opens the file afresh after the stop, so it checks what is on disk and not what the service
    // remembers. Both outcomes, credited and given up, must leave nothing behind.
    auto left = PendingFile(o.PendingPath).Load();
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left->empty());
  }
}

// Lost answers: the Master credited the result but the worker never heard. Resubmitted by the same
// registration ("result already credited") or after a new session ("task T is already complete"),
// the result is a credit, counted exactly once.
TEST_F(WorkerTest, ResultTheMasterAlreadyCreditedCountsOnce) {
  struct Case {
    const char* name;
    int lost;              // answers lost in a row
    bool newSession;       // stop after the losses, start again under another session
    std::string masterSaid;
  };
  // In the first case the next attempt brings the master's word that the result is already
  // credited. In the second no answer gets through, so the result stays pending until another
  // session submits it, and the master then speaks of a complete task.
  const Case cases[] = {
      {"one lost answer, resubmitted at once", 1, false, "result already credited"},
      {"every answer lost, then a new session", 1000, true, "is already complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Options o = quickTasks();
    o.PendingPath = home.Join("pending_results.json");
    std::atomic<int> credited{0}, failed{0};
    o.Recorder = [&](const TaskRecord& r) { ++(r.Credited ? credited : failed); };
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, o);
    Config cfg = config(dm);
    cfg.SessionID = "session-one";
    ASSERT_TRUE(svc.Start(core::Context::Background(), cfg, testProfile(), rec.Callback()).ok());
    // The master handles the submission as usual and only its answer is lost. The worker cannot
    // tell this from a submission that never arrived.
    ASSERT_TRUE(dm.Faults({{"lose_answers", {{"SubmitTaskResult", c.lost}}}}));
    ASSERT_TRUE(dm.AddTasks({"abcdefgh"}));
    if (c.newSession) {
      ASSERT_TRUE(rec.WaitPrefix("Submit failed — 2+")) << log.Text();
      svc.Stop();
      // The stop keeps the result although the master has counted it already, because the worker
      // has no way to know.
      EXPECT_EQ(svc.Snapshot().PendingResults, 1);
      ASSERT_TRUE(dm.Faults({{"lose_answers", {{"SubmitTaskResult", 0}}}}));
      cfg.SessionID = "session-two";
      ASSERT_TRUE(svc.Start(core::Context::Background(), cfg, testProfile(), rec.Callback()).ok());
    }
    ASSERT_TRUE(WaitUntil([&] { return svc.Snapshot().TasksCompleted == 1; })) << log.Text();
    EXPECT_TRUE(log.WaitFor(c.masterSaid)) << log.Text();
    svc.Stop();
    EXPECT_EQ(svc.Snapshot().TasksCompleted, 1);
    EXPECT_EQ(svc.Snapshot().PendingResults, 0);
    EXPECT_EQ(credited.load(), 1);
    EXPECT_EQ(failed.load(), 0) << "a result the Master holds is no failure";
    // The master accepted one submission and the recorder saw one credit, so the repeats were
    // recognized on both sides.
    EXPECT_EQ(dm.Counter("submissions_accepted"), 1);
    EXPECT_FALSE(log.Has("TASK submit rejected"));
  }
}

// A task without an id (or otherwise breaking the protocol) is refused: never run, never kept.
TEST_F(WorkerTest, MalformedTaskIsRefusedNeverRunNorKept) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  Options o = quickTasks();
  service_ = std::make_unique<Service>(logger_, o);
  // Set before the start, so the first two polls get an answer without a task id. The log is then
  // awaited for both of them.
  ASSERT_TRUE(dm.Faults({{"malformed_tasks", 2}}));
  ASSERT_TRUE(start(config(dm)).ok());
  ASSERT_TRUE(log_->WaitFor("TASK refused: the answer breaks the protocol (no task_id) id=\"\"\n", 2));
  EXPECT_TRUE(rec_.WaitMessage("Master Node sent a malformed task — refused, retrying…"));
  ASSERT_TRUE(dm.AddTasks({"a real one"}));
  ASSERT_TRUE(WaitUntil([&] { return service_->Snapshot().TasksCompleted == 1; })) << log_->Text();
  // One received task and one pending entry in the log, both from the real task. The malformed
  // ones got as far as neither, so they could not be stored or submitted under an empty id.
  EXPECT_EQ(log_->Count("TASK recv id="), 1u);
  EXPECT_EQ(log_->Count("TASK pending id="), 1u);
  auto left = PendingFile().Load();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

// Stop returns while the Master says nothing, in every phase; the give-back goes on behind it.
TEST_F(WorkerTest, StopDoesNotWaitForASilentMaster) {
  struct Case {
    const char* name;
    bool inInference;  // else: during a poll
  };
  const Case cases[] = {{"during an inference", true}, {"during a poll", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevMaster dm({"--tasks", "0"});
    ASSERT_TRUE(dm.ok());
    // The inference, the give-back and the poll may each take a minute. If Stop waited for one of
    // them, it would not be back while the master is silent.
    Options o = fastOptions();
    o.MockInferenceWait = 60s;
    o.AbandonDeadline = 60s;
    o.GetTaskDeadline = 60s;
    auto logger = core::NewWorkerLogger();
    LogCapture log(*logger);
    Recorder rec;
    Service svc(logger, o);
    // During a poll: the first poll goes out right after the handshake and gets no answer.
    if (!c.inInference) {
      ASSERT_TRUE(dm.Faults({{"delay_ms", {{"GetTask", 60000}}}}));
    }
    ASSERT_TRUE(svc.Start(core::Context::Background(), config(dm), testProfile(), rec.Callback()).ok());
    if (c.inInference) {
      ASSERT_TRUE(dm.AddTasks({"abcdefgh"}));
      ASSERT_TRUE(log.WaitFor("TASK mock inference id="));
    }
    // From here on the master accepts nothing and answers nothing, so what Stop still wants to
    // tell it has to wait.
    ASSERT_TRUE(dm.Faults({{"freeze_grpc", true}}));
    svc.Stop();
    // Stop is back, and the Master has still not answered anything.
    EXPECT_EQ(svc.Snapshot().ActivityMessage, "Stopped");
    // Stop has returned before the give-back was logged, which shows that it runs on its own
    // behind the stop.
    EXPECT_FALSE(log.Has("ABANDON task_id="));
    if (c.inInference) {
      EXPECT_FALSE(svc.WaitGiveBacks(0ms)) << "the give-back is still on its way";
    }
    // The poll is cut off after the grace; the loop ends without the Master.
    EXPECT_TRUE(log.WaitFor("LISTEN loop end reason=")) << log.Text();
    // Lets the master answer again, so the give-back that was waiting can reach it and the task
    // does not stay assigned to a stopped node.
    ASSERT_TRUE(dm.Faults({{"freeze_grpc", false}}));
    if (c.inInference) {
      EXPECT_TRUE(svc.WaitGiveBacks(kWait));
      EXPECT_TRUE(log.Has("ABANDON task_id=task-"));
    }
  }
}

}  // namespace
}  // namespace zelvorant::mining
