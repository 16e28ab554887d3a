/*
 * Holds the texts, progress points and small pure helpers that the worker's units share, with no
 * state of its own. The status texts go to the user's row, the log formats to the logger, and the
 * outcome texts to task events. Settlement fills the formats with Sprintf or Printf, so the order
 * and type of the arguments at each call have to match the verbs here. The helpers recognize a
 * forgotten worker in an answer, read the clock, floor a byte count and fill a registration
 * request.
 */
#pragma once
// The worker's texts, phases and small helpers, shared by the units of the Service (the
// connection, the task loop, the settlement and the status). Private to the package.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/core.hpp"
#include "pkg/masternode/masternode.hpp"
#include "pkg/profiler/profiler.hpp"

namespace zelvorant::mining::detail {

using masternode::AbandonTaskRequest;
using masternode::GetTaskRequest;
using masternode::GetTaskResponse;
using masternode::RegisterWorkerRequest;
using masternode::SubmitTaskResultRequest;
using masternode::SubmitTaskResultResponse;

// A submission sets processing. Once it is settled or put off, the phase returns to listening,
// unless the worker was stopped meanwhile.
inline constexpr char kPhaseIdle[] = "idle";
inline constexpr char kPhaseHandshake[] = "handshake";
inline constexpr char kPhaseListening[] = "listening";
inline constexpr char kPhaseProcessing[] = "processing";

// Points of the progress row.
inline constexpr int kProgressIdle = 0;
inline constexpr int kProgressHandshake = 5;
inline constexpr int kProgressPreparing = 10;   // a task arrived, inference not begun
inline constexpr int kProgressInference = 15;   // inference begun; creeps from here while it runs
// Leaves a gap below the points for reconnecting and submitting, so that a long inference does not
// look like a submission.
inline constexpr int kProgressInferenceCap = 80;
// Below submitting although it can follow it: submitAndSettle shows 90 first, and a registration
// needed before an attempt takes the row back to 88.
inline constexpr int kProgressReconnecting = 88;
inline constexpr int kProgressSubmitting = 90;
inline constexpr int kProgressDone = 100;       // a task credited, or listening for the next one
// The inference creep: one point per kCreepSeconds, counted over at most kCreepForSeconds.
inline constexpr int64_t kCreepSeconds = 8;
// 600 / 8 gives at most 75 points. From 15 that would be 90, so the cap of 80 comes first, after
// 65 points or 520 seconds.
inline constexpr int64_t kCreepForSeconds = 600;

inline constexpr char kMsgConnecting[] = "Connecting to Master Node…";
inline constexpr char kMsgUnreachable[] = "Could not reach Master Node";
inline constexpr char kMsgHandshakeFailed[] = "Handshake failed";
inline constexpr char kMsgListeningStart[] = "Connected · Listening for assignments";
inline constexpr char kMsgStopped[] = "Stopped";
inline constexpr char kMsgListeningQueue[] = "Listening… (queue %d)";
inline constexpr char kMsgConnError[] = "Connection error — retrying…";
inline constexpr char kMsgPreparing[] = "Task %s — preparing inference";
inline constexpr char kMsgOllama[] = "Ollama · %s";
inline constexpr char kMsgOllamaProgress[] = "Ollama · %s (%ds…)";
inline constexpr char kMsgSubmitting[] = "Submitting result to Master Node…";
inline constexpr char kMsgReconnecting[] = "Reconnecting to Master Node (idle connection closed)…";
// Prompt and completion tokens are shown apart, as in "Task t1 complete (120 + 30 tokens)"; the
// running total grows by their sum, 150.
inline constexpr char kMsgTaskComplete[] = "Task %s complete (%d + %d tokens)";
inline constexpr char kMsgNextAssignment[] = "Listening for next assignment…";
inline constexpr char kMsgOllamaFailed[] = "Ollama failed: ";
// For a result that is kept and sent again later. The refusal text below is for one that is
// dropped, so the two must not be swapped.
inline constexpr char kMsgSubmitFailed[] = "Submit failed — %d+%d tokens computed but not credited until submit succeeds: %v";
// A prefix, not a format: the Master Node's message is appended to it, so a percent sign in that
// message is shown as it came.
inline constexpr char kMsgRejected[] = "Master Node rejected result: ";
inline constexpr char kMsgSubmitRefused[] = "Master Node refused result — %d+%d tokens not credited: %v";
// Takes the two token counts and no error, unlike the other two failure rows, because what counts
// here is that the user acts.
inline constexpr char kMsgSignInAgain[] =
    "Master Node ended the session — sign in again; %d+%d tokens kept and submitted then";
inline constexpr char kMsgMasterSlow[] = "Master Node is slow to answer — retrying…";
inline constexpr char kMsgMalformedTask[] = "Master Node sent a malformed task — refused, retrying…";
// Shown when claimSettled finds that the entry was already taken out, so the totals are left
// alone.
inline constexpr char kMsgAlreadyCredited[] = "Task %s already credited";

inline constexpr char kErrAlreadyMining[] = "already mining";
inline constexpr char kErrNoMaster[] = "master address is required";
inline constexpr char kErrNoUser[] = "user_id is required";
inline constexpr char kErrDial[] = "dial master: %w";
inline constexpr char kErrRegister[] = "register worker: %w";
inline constexpr char kErrReconnectMissing[] = "reconnect: missing address, user, or hardware profile";
inline constexpr char kErrReconnectDial[] = "reconnect dial: %w";
inline constexpr char kErrReconnectRegister[] = "reconnect register: %w";
inline constexpr char kErrReconnectRejected[] = "reconnect register rejected: %s";

inline constexpr char kLogConnectBegin[] = "CONNECT begin target=%s";
inline constexpr char kLogConnectFailed[] = "CONNECT failed err=%v";
inline constexpr char kLogHandshake[] = "HANDSHAKE worker_id=%s user_id=%s (gRPC RegisterWorker)";
inline constexpr char kLogHandshakeFailed[] = "HANDSHAKE failed err=%v";
inline constexpr char kLogHandshakeOk[] = "HANDSHAKE ok accepted=%v message=%q";
inline constexpr char kLogDisconnectRequested[] = "DISCONNECT requested by UI stop button";
inline constexpr char kLogAbandonErr[] = "ABANDON task_id=%s err=%v";
inline constexpr char kLogAbandonRefused[] = "ABANDON task_id=%s: %s";
inline constexpr char kLogAbandonOk[] = "ABANDON task_id=%s ok · %s";
inline constexpr char kLogDisconnectClose[] = "DISCONNECT close gRPC worker_id=%s";
inline constexpr char kLogDisconnectNone[] = "DISCONNECT no active connection worker_id=%s";
inline constexpr char kLogReconnectBegin[] = "RECONNECT begin (old_worker_id=%s)";
inline constexpr char kLogReconnectOk[] = "RECONNECT ok worker_id=%s";
inline constexpr char kLogStatsLoad[] = "localstats load: %v";
inline constexpr char kLogStatsSave[] = "localstats save: %v";
inline constexpr char kLogStatsSaveLogout[] = "localstats save on logout: %v";
// Logged after a successful save, and only when the save returned a notice.
inline constexpr char kLogStatsMovedAside[] = "localstats: %s";
inline constexpr char kLogLoopEnd[] = "LISTEN loop end reason=%v";
inline constexpr char kLogPollError[] = "TASK poll error err=%v";
inline constexpr char kLogQueueIdle[] = "TASK queue idle queue_size=%d next_poll=%s";
inline constexpr char kLogRecv[] = "TASK recv id=%s prompt_bytes=%d assigned_at=%s";
inline constexpr char kLogMock[] = "TASK mock inference id=%s (ZELVORANT_INFERENCE_MOCK=1)";
inline constexpr char kLogCancel[] = "TASK cancel id=%s";
inline constexpr char kLogOllamaAborted[] = "TASK ollama aborted id=%s (stop or shutdown)";
inline constexpr char kLogOllamaFailed[] = "TASK ollama failed id=%s err=%v";
inline constexpr char kLogInferenceDone[] =
    "TASK inference done id=%s compute_ms=%d output_bytes=%d prompt_tok=%d completion_tok=%d";
inline constexpr char kLogSkipSubmit[] = "TASK skip submit id=%s reason=%v";
inline constexpr char kLogSubmitAborted[] = "TASK submit aborted id=%s err=%v";
inline constexpr char kLogSubmitFailed[] = "TASK submit failed id=%s err=%v";
// Filled in by submitAndSettle before the credit is claimed, and printed by creditResult with
// Print once the credit is counted. It must not go through Printf again, as the message may
// contain percent signs.
inline constexpr char kLogDone[] = "TASK done id=%s server_tasks_complete=%d msg=%q";
inline constexpr char kLogRejected[] = "TASK submit rejected id=%s msg=%q";
// The attempt is 2 or 3 here, since the first try is not a retry; prev_err is the error that ended
// the attempt before it.
inline constexpr char kLogSubmitRetry[] = "TASK submit retry attempt=%d task_id=%s prev_err=%v";

inline constexpr char kLogBackoff[] = "TASK backoff failures=%d next_try_in=%s reason=%s";
inline constexpr char kLogRetryNow[] = "TASK retry now: back-off cut short by the user";
inline constexpr char kLogPendingSaved[] = "TASK pending id=%s waiting=%d";
inline constexpr char kLogPendingSaveFailed[] = "TASK pending save failed id=%s err=%v";
inline constexpr char kLogPendingRemoveFailed[] = "TASK pending remove failed id=%s err=%v";
// The reason is the one PendingFile::Add gives, for example "over 100 results".
inline constexpr char kLogPendingDropped[] = "TASK pending dropped id=%s reason=%s";
inline constexpr char kLogPendingLoad[] = "TASK pending load: %v";
inline constexpr char kLogPendingNote[] = "TASK pending note: %s";
inline constexpr char kLogPendingResubmit[] = "TASK pending resubmit id=%s waiting=%d";
inline constexpr char kLogPendingKept[] = "TASK pending kept id=%s (result computed; submitting it again later)";
inline constexpr char kLogSubmitGone[] = "TASK submit settled id=%s (no retry: %v)";
inline constexpr char kLogReconnectFailed[] = "RECONNECT failed err=%v";
// The case is the word from SettlementName. It is logged for failed calls; an answer that arrived
// is settled by its own fields and message.
inline constexpr char kLogSettlement[] = "TASK submit settlement id=%s case=%s";
inline constexpr char kLogSignIn[] = "TASK pending kept id=%s (session refused: sign in again, then it is submitted)";
inline constexpr char kLogAlreadyComplete[] = "TASK done id=%s (already complete on the Master Node: credited) msg=%q";
// Logged by claimSettled when the file no longer had the entry; the caller then neither credits
// nor records the task.
inline constexpr char kLogSettledElsewhere[] = "TASK settled elsewhere id=%s (already counted; not counted again)";
inline constexpr char kLogPollSlow[] = "TASK poll slow: no answer within %s (not a connection failure)";
inline constexpr char kLogMalformed[] = "TASK refused: the answer breaks the protocol (%s) id=%q";
inline constexpr char kLogOwnerRefused[] = "CONNECT refused: %v";
inline constexpr char kLogLateTask[] = "TASK recv after stop id=%s: giving it back";
inline constexpr char kLogPaused[] = "LISTEN paused reason=%q (no new tasks)";
inline constexpr char kLogResumed[] = "LISTEN resumed";

inline constexpr char kErrEmptyAnswer[] = "model returned an empty answer (%d prompt + %d completion tokens)";
// Turns an answered call into an error: the call itself succeeded, but its message says the worker
// is unknown. It is kept as the last error while the next attempt registers afresh.
inline constexpr char kErrUnknownWorker[] = "master does not know this worker: %s";

// A prompt larger than this is no task the protocol means.
inline constexpr size_t kMaxPromptBytes = 4u << 20;

// The limit above comes to 4,194,304 bytes.
inline constexpr char kBadPrompt[] = "prompt larger than %d bytes";

// Receipt texts: a submission attempt's outcome, why a task went back or was dropped.
inline constexpr char kOutcomeAccepted[] = "accepted";
// Chosen when the answer is not marked accepted but its message says the task is already complete.
// An unknown worker is reported in the Master Node's own words instead of one of these outcomes.
inline constexpr char kOutcomeAlreadyCredited[] = "already credited";
inline constexpr char kOutcomeRefused[] = "refused";
inline constexpr char kGivenBackStopped[] = "mining was stopped";
// Wraps the reason from PendingFile, as in "dropped from the results waiting for submission (over
// 100 results)". It is told only for results of the user the task ran under.
inline constexpr char kLostBound[] = "dropped from the results waiting for submission (%s)";

inline constexpr char kMockOutput[] = "[mock-inference] task=%s prompt_bytes=%d";
inline constexpr char kWorkerPrefix[] = "worker-";

// A master that restarted, or dropped this worker, says so in its own words; these are the
// texts known to mean that the worker must register afresh.
inline bool isUnknownWorker(std::string_view message) {
  // Lowered once so that the phrases below, which must stay in lower case, match whatever case the
  // message uses.
  std::string m = core::ToLowerASCII(message);
  // Matched as unbroken phrases: "Worker not registered: w1" matches, "worker w1 is not
  // registered" does not. A match costs a new registration before the next attempt, so a loose
  // phrase here would cause needless ones.
  for (const char* s : {"unknown worker", "worker not registered", "worker is not registered", "no such worker"}) {
    if (core::Contains(m, s)) return true;
  }
  return false;
}

// Wall-clock time, not a steady clock: the value is stored with a kept result and compared after a
// restart, possibly by another process.
inline int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t quarterAtLeastOne(size_t bytes) {
  // Whole division rounds down and the floor lifts the rest to 1: 0 and 7 bytes both give 1, 8
  // give 2, 11 give 2.
  int64_t v = static_cast<int64_t>(bytes / 4);
  return v < 1 ? 1 : v;
}

// The first four arguments have the same type, so the compiler will not notice two of them
// swapped; keep the order worker, user, session, node.
inline RegisterWorkerRequest registration(const std::string& worker_id, const std::string& user,
                                   const std::string& session, const std::string& node,
                                   const profiler::HardwareProfile& p) {
  RegisterWorkerRequest req;
  req.WorkerID = worker_id;
  req.UserID = user;
  req.SessionID = session;
  req.NodeID = node;
  req.OS = p.OS;
  req.GPUModel = p.GPUModel;
  req.VRAMGB = p.VRAMGB;
  // The request field is 32 bits wide, so the score is narrowed here and has to fit that range.
  req.HardwareScore = static_cast<int32_t>(p.HardwareScore);
  return req;
}


}  // namespace zelvorant::mining::detail
