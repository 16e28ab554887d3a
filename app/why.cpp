/*
 * Turns a worker status into at most one explanation for idleness by testing conditions in a fixed
 * order, where the first match wins. Sign-in comes first, then a running task, a worker that is
 * not listening, a pause, and last the causes met while listening. Pause reasons arrive as text
 * and are matched against the policy package's own strings. No state is kept between calls, so
 * reordering the tests is what changes the answer when several conditions hold at once.
 */
#include "app/why.hpp"

#include "pkg/core/format.hpp"
#include "pkg/policy/policy.hpp"

namespace zelvorant::app {

namespace {

constexpr char kPhaseHandshake[] = "handshake";
constexpr char kPhaseProcessing[] = "processing";

constexpr char kTextSignedOut[] = "Sign in to start earning: this node has no account to work for.";
constexpr char kTextStopped[] = "Mining is stopped: this node takes no tasks until you start it.";
constexpr char kTextConnecting[] = "Connecting to the Master Node…";
constexpr char kTextEngineDown[] = "The local AI engine does not answer, so tasks cannot be computed (%s).";
constexpr char kTextModelMissing[] = "The AI model is not on this computer yet, so tasks cannot be computed.";
constexpr char kTextUnreachable[] = "The Master Node cannot be reached; the node keeps trying (%s).";
constexpr char kTextSlowMaster[] = "The Master Node answers too slowly; the node keeps asking.";
constexpr char kTextBackingOff[] = "Tries failed several times in a row; the node waits a little before the next one.";
constexpr char kTextPausedBattery[] = "Paused while the computer runs on battery, as your settings ask.";
constexpr char kTextPausedSchedule[] = "Paused outside the hours your schedule allows.";
constexpr char kTextPausedInUse[] = "Paused while you use the computer, as your settings ask.";
constexpr char kTextPausedHot[] = "Paused until the computer has cooled down below your limit.";
constexpr char kTextPaused[] = "Paused by your settings: %s.";
constexpr char kTextResultsPending[] = "%d computed results wait to be submitted; new tasks come after them.";
constexpr char kTextWaitingQueue[] = "The Master Node has no task for this node right now (queue %d).";
constexpr char kTextWaiting[] = "Waiting for the Master Node to hand out a task.";

mining::Why why(const char* code, std::string text, const char* fix = "") {
  mining::Why w;
  w.Code = code;
  w.Text = std::move(text);
  w.Fix = fix;
  return w;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

mining::Why paused(const std::string& reason) {
  // kReasonUntil is a format, so only the text before its first '%' is fixed and can serve as a
  // prefix. It must contain a '%', because the position found is used as the length of the view.
  const std::string_view until(policy::kReasonUntil, std::string_view(policy::kReasonUntil).find('%'));
  if (reason == policy::kReasonBattery) return why(kWhyPausedBattery, kTextPausedBattery, kFixOpenSettings);
  if (reason == policy::kReasonInUse) return why(kWhyPausedInUse, kTextPausedInUse, kFixOpenSettings);
  if (reason == policy::kReasonOutsideSchedule || startsWith(reason, until)) {
    return why(kWhyPausedSchedule, kTextPausedSchedule, kFixOpenSettings);
  }
  // A prefix test, since the reason goes on with readings, as in "(GPU 87 °C, limit 80 °C)".
  if (startsWith(reason, policy::kReasonHot)) return why(kWhyPausedHot, kTextPausedHot, kFixOpenSettings);
  return why(kWhyPaused, core::Sprintf(kTextPaused, reason), kFixOpenSettings);
}

}  // namespace

std::optional<mining::Why> ExplainIdle(const mining::Status& s, bool signed_in) {
  if (!signed_in) return why(kWhySignedOut, kTextSignedOut, kFixSignIn);
  // Tested before Listening and Paused, so a task still running during a pause gives no
  // explanation. The phase alone is not enough: with an empty task id the later tests decide.
  if (s.Phase == kPhaseProcessing && !s.CurrentTaskID.empty()) return std::nullopt;
  if (!s.Listening) {
    if (s.Phase == kPhaseHandshake) return why(kWhyConnecting, kTextConnecting);
    // A start that failed to reach the master leaves the worker not listening too; without this
    // test it would read as stopped by choice.
    if (s.IdleCause == mining::kIdleUnreachable) {
      return why(kWhyMasterUnreachable, core::Sprintf(kTextUnreachable, s.IdleDetail), kFixTryNow);
    }
    return why(kWhyStopped, kTextStopped);
  }
  // Returns before the next try time is copied, so a pause carries none.
  if (s.Paused) return paused(s.PausedReason);

  mining::Why w;
  if (s.IdleCause == mining::kIdleEngineDown) {
    w = why(kWhyEngineDown, core::Sprintf(kTextEngineDown, s.IdleDetail), kFixRepairEngine);
  } else if (s.IdleCause == mining::kIdleModelMissing) {
    w = why(kWhyModelMissing, kTextModelMissing, kFixDownloadModel);
  } else if (s.PendingResults > 0) {
    // Ranks above the poll causes and the back-off: 2 pending results with a next try time set
    // give results_pending, not backing_off.
    w = why(kWhyResultsPending, core::Sprintf(kTextResultsPending, s.PendingResults), kFixTryNow);
  } else if (s.IdleCause == mining::kIdlePollSlow) {
    w = why(kWhySlowMaster, kTextSlowMaster, kFixTryNow);
  } else if (s.IdleCause == mining::kIdlePollFailed || s.IdleCause == mining::kIdleUnreachable) {
    w = why(kWhyMasterUnreachable, core::Sprintf(kTextUnreachable, s.IdleDetail), kFixTryNow);
  } else if (s.NextTryAtMs > 0) {
    // Catches causes without a branch of their own, such as a failed inference, once a retry is
    // scheduled.
    w = why(kWhyBackingOff, kTextBackingOff, kFixTryNow);
  } else if (s.IdleCause == mining::kIdleNoTask && s.QueueSize >= 0) {
    // Zero is a real queue length and is shown; a negative one falls through to the sentence
    // without a number.
    w = why(kWhyWaitingForWork, core::Sprintf(kTextWaitingQueue, s.QueueSize));
    w.QueueSize = s.QueueSize;
  } else {
    w = why(kWhyWaitingForWork, kTextWaiting);
  }
  w.NextTryAtMs = s.NextTryAtMs;
  return w;
}

}  // namespace zelvorant::app
