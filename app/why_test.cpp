// Why the node computes nothing, over the worker's states: every code, its sentence and its fix.

#include "app/why.hpp"

#include <gtest/gtest.h>

#include "pkg/policy/policy.hpp"

namespace zelvorant::app {
namespace {

// Baseline of a healthy worker with no task, no pause and no idle cause set, so a case only states
// what differs from it.
mining::Status listening() {
  mining::Status s;
  s.Connected = true;
  s.Listening = true;
  s.Phase = "listening";
  s.Progress = 100;
  return s;
}

// Runs a table of states through ExplainIdle. Each case edits a fresh baseline, and those that
// need a worker that is not listening first reset the status to its defaults. A new code in
// ExplainIdle needs a row here, and a row with several conditions set also pins which one wins.
TEST(WhyTest, EveryStateHasOneAnswer) {
  struct Case {
    const char* name;
    bool signed_in;
    std::function<void(mining::Status&)> state;
    std::optional<std::string> code;  // nullopt: a task is being computed, no why
    std::string fix;
    std::string text_has;
  };
  const std::vector<Case> cases = {
      {"signed out", false, [](mining::Status& s) { s = {}; }, kWhySignedOut, kFixSignIn, "Sign in"},
      {"new service", true, [](mining::Status& s) { s = {}; }, kWhyStopped, "", "stopped"},
      {"stopped by the owner", true, [](mining::Status& s) { s = {}; s.ActivityMessage = "Stopped"; }, kWhyStopped, "", ""},
      {"handshake", true, [](mining::Status& s) { s = {}; s.Phase = "handshake"; }, kWhyConnecting, "", ""},
      {"start could not register", true,
       [](mining::Status& s) {
         // The reset clears Listening; with the baseline's true value the same cause would be
         // answered by the later branch for listening workers.
         s = {};
         s.Phase = "idle";
         s.IdleCause = mining::kIdleUnreachable;
         s.IdleDetail = "Handshake failed";
       },
       kWhyMasterUnreachable, kFixTryNow, "Handshake failed"},
      {"computing", true,
       [](mining::Status& s) {
         s.Phase = "processing";
         // The id is needed along with the phase, or the state would count as idle.
         s.CurrentTaskID = "task-1";
       },
       std::nullopt, "", ""},
      {"just started", true, [](mining::Status&) {}, kWhyWaitingForWork, "", "Waiting for the Master Node"},
      {"queue empty", true,
       [](mining::Status& s) {
         s.IdleCause = mining::kIdleNoTask;
         // Zero checks the edge of the QueueSize >= 0 test: the number must appear in the sentence
         // rather than be taken as unknown.
         s.QueueSize = 0;
       },
       kWhyWaitingForWork, "", "(queue 0)"},
      {"engine down, backing off", true,
       [](mining::Status& s) {
         s.IdleCause = mining::kIdleEngineDown;
         s.IdleDetail = "ollama request: connection refused";
         // A retry time is set as well, so this row proves that the engine's cause wins over the
         // general back-off.
         s.NextTryAtMs = 123;
       },
       kWhyEngineDown, kFixRepairEngine, "connection refused"},
      {"model missing", true,
       [](mining::Status& s) {
         s.IdleCause = mining::kIdleModelMissing;
         s.NextTryAtMs = 123;
       },
       kWhyModelMissing, kFixDownloadModel, "model"},
      {"poll failed", true,
       [](mining::Status& s) {
         s.IdleCause = mining::kIdlePollFailed;
         s.IdleDetail = "connection error";
       },
       kWhyMasterUnreachable, kFixTryNow, "cannot be reached"},
      {"poll too slow", true, [](mining::Status& s) { s.IdleCause = mining::kIdlePollSlow; }, kWhySlowMaster, kFixTryNow,
       "slowly"},
      {"other inference failure, backing off", true,
       [](mining::Status& s) {
         // This cause has no branch of its own, so the retry time below is what leads to
         // backing_off.
         s.IdleCause = mining::kIdleInferenceFailed;
         s.NextTryAtMs = 123;
       },
       kWhyBackingOff, kFixTryNow, "waits"},
      {"results waiting", true,
       [](mining::Status& s) {
         s.IdleCause = mining::kIdleSubmitFailed;
         // Three conditions compete here: a failed submission, pending results and a retry time.
         // The pending results must win, with their count in the sentence.
         s.PendingResults = 2;
         s.NextTryAtMs = 123;
       },
       kWhyResultsPending, kFixTryNow, "2 computed results"},
      {"on battery", true,
       [](mining::Status& s) {
         s.Paused = true;
         s.PausedReason = policy::kReasonBattery;
       },
       kWhyPausedBattery, kFixOpenSettings, "battery"},
      {"outside the schedule", true,
       [](mining::Status& s) {
         s.Paused = true;
         s.PausedReason = policy::kReasonOutsideSchedule;
       },
       kWhyPausedSchedule, kFixOpenSettings, "schedule"},
      {"until the next window", true,
       [](mining::Status& s) {
         s.Paused = true;
         // A filled-in form of the policy's "until" format, written out because the day and time
         // vary; only its fixed beginning is matched.
         s.PausedReason = "Paused until Mon 22:00";
       },
       kWhyPausedSchedule, kFixOpenSettings, "schedule"},
      {"in use", true,
       [](mining::Status& s) {
         s.Paused = true;
         s.PausedReason = policy::kReasonInUse;
       },
       kWhyPausedInUse, kFixOpenSettings, "use the computer"},
      {"too hot", true,
       [](mining::Status& s) {
         s.Paused = true;
         // Readings follow the fixed part, so this passes only while the hot reason is matched as
         // a prefix.
         s.PausedReason = "Paused — too hot (GPU 87 °C, limit 80 °C)";
       },
       kWhyPausedHot, kFixOpenSettings, "cooled"},
      {"a pause this table does not know", true,
       [](mining::Status& s) {
         s.Paused = true;
         // Matches no policy reason, so it must reach the fallback, which quotes the reason in the
         // sentence.
         s.PausedReason = "Paused — meeting";
       },
       kWhyPaused, kFixOpenSettings, "Paused — meeting"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failure messages, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    mining::Status s = listening();
    c.state(s);
    auto w = ExplainIdle(s, c.signed_in);
    if (!c.code) {
      EXPECT_FALSE(w.has_value());
      continue;
    }
    // ASSERT leaves the whole test on failure, which keeps the dereferences below from touching an
    // empty optional.
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->Code, *c.code);
    EXPECT_EQ(w->Fix, c.fix);
    // An empty text_has is found at position 0, so such rows leave the wording unchecked.
    EXPECT_NE(w->Text.find(c.text_has), std::string::npos) << w->Text;
    // The explanation has to stay on a single line.
    EXPECT_EQ(w->Text.find('\n'), std::string::npos);
  }
}

// Follows the explanation through Status::ToJSON, under the "why" key, for three states: a retry
// time without a queue size, a queue size without a retry time, and no explanation at all.
TEST(WhyTest, JSONFormCarriesTheTimeAndTheQueue) {
  mining::Status s = listening();
  s.IdleCause = mining::kIdleEngineDown;
  // Too large for 32 bits, so a narrowed value would fail the comparison below.
  s.NextTryAtMs = 1700000000000;
  auto w = ExplainIdle(s, true);
  ASSERT_TRUE(w);
  // ToJSON reads the explanation from Idle, so it has to be stored before the status is
  // serialized.
  s.Idle = w;
  auto doc = core::ParseJson(s.ToJSON());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["why"]["code"], "engine_down");
  EXPECT_EQ((*doc)["why"]["fix"], "repair_engine");
  EXPECT_EQ((*doc)["why"]["nextTryAt"], 1700000000000);
  // Not part of the status the interface reads: only words.
  EXPECT_FALSE(doc->contains("idleCause"));

  mining::Status waiting = listening();
  waiting.IdleCause = mining::kIdleNoTask;
  waiting.QueueSize = 0;
  waiting.Idle = ExplainIdle(waiting, true);
  auto d2 = core::ParseJson(waiting.ToJSON());
  EXPECT_EQ((*d2)["why"]["queueSize"], 0);
  // An explanation without an action holds an empty Fix, which reads as null in the JSON.
  EXPECT_TRUE((*d2)["why"]["fix"].is_null());
  // The retry time stayed 0 in this state, and its key is then left out instead of being written
  // as 0.
  EXPECT_FALSE((*d2)["why"].contains("nextTryAt"));

  mining::Status computing = listening();
  computing.Phase = "processing";
  computing.CurrentTaskID = "t";
  computing.Idle = ExplainIdle(computing, true);
  auto d3 = core::ParseJson(computing.ToJSON());
  // ExplainIdle returned nullopt for the running task, so there is no object to read here.
  EXPECT_TRUE((*d3)["why"].is_null());
}

}  // namespace
}  // namespace zelvorant::app
