#pragma once
// The mining worker: registers this computer with the Master Node's task service, polls for
// prompts, runs them on the local Ollama server (or answers them with placeholder text in mock
// mode), submits the results with token counts (re-registering when the connection died) and
// credits the bound user's totals. Every change of status is reported through a callback.
//
// Threads: bound-method threads call Start, Stop, the binding operations and Snapshot at any time;
// each successful Start runs one task-loop thread, and each real inference one progress thread.
// `mu` guards the text and reference fields; the flags and totals are atomics. No lock is held
// across a network call, a file access, a log write or a callback. Callbacks run on the thread
// that made the change.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"
#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/masternode/masternode.hpp"
#include "pkg/mining/ownership.hpp"
#include "pkg/mining/pending.hpp"
#include "pkg/mining/settle.hpp"
#include "pkg/profiler/profiler.hpp"

namespace zelvorant::mining {

// What the worker needs to start.
struct Config {
  std::string MasterAddr;  // RPC target host:port
  std::string UserID;
  std::string SessionID;
  std::string NodeID;
  std::string OllamaHost;
  std::string OllamaModel;
  bool MockInference = false;
  core::Duration InferenceTimeout{0};  // 0 or less: 90 minutes
};

// Why the node computes nothing now: a code machines sort by, one sentence for a person and, where
// the application can act, the name of that action.
struct Why {
  std::string Code;
  std::string Text;
  std::string Fix;         // empty: nothing the application can do
  int64_t NextTryAtMs = 0;  // backing off: when the worker tries again
  int64_t QueueSize = -1;   // waiting for work: the queue size the Master Node reported
  // {"code":…,"text":…,"fix":… or null,"nextTryAt":… (when set),"queueSize":… (when known)}
  std::string ToJSON() const;
};

// The loop's own account of why it computes nothing (Status::IdleCause).
inline constexpr char kIdleNoTask[] = "no_task";                    // the Master Node had no task
inline constexpr char kIdlePollFailed[] = "poll_failed";            // the Master Node could not be reached
inline constexpr char kIdlePollSlow[] = "poll_slow";                // the Master Node did not answer in time
inline constexpr char kIdleUnreachable[] = "unreachable";           // a start could not register
inline constexpr char kIdleEngineDown[] = "engine_down";            // Ollama did not answer
inline constexpr char kIdleModelMissing[] = "model_missing";        // Ollama does not hold the model
inline constexpr char kIdleInferenceFailed[] = "inference_failed";  // any other failed inference
inline constexpr char kIdleSubmitFailed[] = "submit_failed";        // a result waits for its submission

// Snapshot handed to the status callback and to the interface.
struct Status {
  bool Connected = false;
  bool Listening = false;
  int64_t TotalTokens = 0;
  int64_t TasksCompleted = 0;
  std::string Phase;
  int Progress = 0;
  std::string ActivityMessage;
  std::string CurrentTaskID;
  // When the worker tries again after failures (Unix milliseconds); 0 while it is not waiting.
  int64_t NextTryAtMs = 0;
  // Computed results that wait for the Master Node's answer.
  int64_t PendingResults = 0;
  // The owner's policy holds the worker back: it takes no new task (a running one finishes).
  bool Paused = false;
  std::string PausedReason;  // the row shown while paused, "Paused — on battery"; empty otherwise
  // What the loop last met while it computed nothing (one of the kIdle* names; empty: nothing
  // yet), with its error's message, and the queue size of the last poll without a task (-1: none).
  // Not written by ToJSON: the application words them as Why.
  std::string IdleCause;
  std::string IdleDetail;
  int64_t QueueSize = -1;
  // Why no task is being computed, for a person; filled by the application, which knows what the
  // worker does not (sign-in, settings). Written as "why": null while a task is computed.
  std::optional<Why> Idle;

  // {"connected":…,"listening":…,"totalTokens":…,"tasksCompleted":…,"phase":…,"progress":…,
  //  "activityMessage":…,"currentTaskId":…,"nextTryAt":…,"pendingResults":…,"paused":…,
  //  "pausedReason":…}: every key, always.
  std::string ToJSON() const;
};

using StatusCallback = std::function<void(const Status&)>;

// How one task ended, for a record kept outside the worker (the per-user history).
struct TaskRecord {
  std::string User;       // the bound user's key (normalised email); empty when none is bound
  bool Credited = false;  // false: a failure (inference failed, the master refused the result)
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ComputeMillis = 0;
  int64_t AtMs = 0;  // Unix milliseconds
};

// Called on the task loop's thread with no lock of the worker held.
using TaskRecorder = std::function<void(const TaskRecord&)>;

// One step in the life of a task, for the owner's receipts. Never the prompt or the answer text.
struct TaskEvent {
  enum class Kind {
    kReceived,         // Model, PromptBytes
    kComputed,         // PromptTokens, CompletionTokens, ComputeMillis
    kKept,             // kept for submission
    kSubmitted,        // one submission attempt; Detail: its outcome
    kCredited,         // Detail: the Master Node's message; TasksComplete
    kAlreadyCredited,  // the Master Node had credited it before (an answer was lost); as kCredited
    kRefused,          // Detail: the Master Node's message
    kGivenBack,        // Detail: why
    kLost,             // Detail: why (dropped by the bound on results waiting)
  };
  Kind What = Kind::kReceived;
  std::string User;  // the bound user's key; empty when none is bound
  std::string TaskID;
  std::string Model;
  int64_t PromptBytes = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ComputeMillis = 0;
  int64_t TasksComplete = -1;
  std::string Detail;
  int64_t AtMs = 0;  // Unix milliseconds
};
// Called on the worker's threads (the loop, or the caller of Stop) with no lock of the worker held.
using TaskEventFn = std::function<void(const TaskEvent&)>;
// Whether the worker may take a new task now, and why not. Asked by the task loop before every
// poll and every few seconds while paused, on the loop thread; must not block for long.
struct Gate {
  bool Pause = false;
  std::string Reason;
};
using GateFn = std::function<Gate()>;

// Time limits and pauses; the defaults are the product's. Tests shorten them.
struct Options {
  core::Duration RegisterDeadline = std::chrono::seconds(12);
  core::Duration ReconnectRegisterDeadline = std::chrono::seconds(15);
  core::Duration GetTaskDeadline = std::chrono::seconds(8);
  core::Duration SubmitDeadline = std::chrono::seconds(45);
  core::Duration AbandonDeadline = std::chrono::seconds(12);
  // After Stop, how long a poll in flight may still bring back a task (which is then given back);
  // past it the poll is cut off and the task's lease on the Master covers it.
  core::Duration StopGrace = std::chrono::seconds(1);
  core::Duration PollErrorPause = std::chrono::seconds(2);  // unused: a failed poll backs off
  core::Duration MinIdleWait = std::chrono::milliseconds(500);
  core::Duration MaxIdleWait = std::chrono::seconds(3);
  core::Duration MockInferenceWait = std::chrono::milliseconds(400);
  core::Duration AcceptedPause = std::chrono::milliseconds(400);
  core::Duration ProgressInterval = std::chrono::seconds(3);
  core::Duration DefaultInferenceTimeout = std::chrono::minutes(90);
  // Pause after consecutive failed rounds (inference, submission, registration): BackoffBase,
  // doubling, at most BackoffMax, each varied by up to ±BackoffJitter of itself.
  core::Duration BackoffBase = std::chrono::seconds(2);
  core::Duration BackoffMax = std::chrono::minutes(5);
  double BackoffJitter = 0.2;
  // While paused, how often the loop asks the gate again (a change made through WakeGate is seen
  // at once).
  core::Duration PausedRecheck = std::chrono::seconds(2);
  // Results kept until the Master Node answers them; PendingPath empty: in the per-user
  // configuration folder.
  PendingBounds Pending;
  std::string PendingPath;
  // Told of every credited and every failed task; empty: nobody is.
  TaskRecorder Recorder;
  // Told of every step of every task; empty: nobody is.
  TaskEventFn Events;
};

// The pause before the next try after `failures` consecutive failures (1 for the first): base
// doubled failures-1 times, at most max, scaled by 1 + jitter * (2u - 1) for u in [0, 1).
core::Duration backoffDelay(int failures, core::Duration base, core::Duration max, double jitter, double u);

// Opens the client connection to the Master Node: lazy h2c with the "json" codec forced and the
// keep-alive of the protocol. Fails only on a target that cannot be parsed.
[[nodiscard]] core::Result<std::shared_ptr<h2grpc::Channel>> dialMaster(const std::string& target);

// The idle cause a failed inference leaves: kIdleEngineDown, kIdleModelMissing or kIdleInferenceFailed.
const char* inferenceIdleCause(const core::Error& err);

// Whether a failed submission is worth another attempt after a fresh registration.
bool shouldRetrySubmit(const core::Error& err);

// Why a GetTask answer that carries a task breaks the protocol (no or bad task id, an absurd
// prompt); empty when it can be run.
std::string InvalidTask(const masternode::GetTaskResponse& task);

// The progress row of an inference that has run `seconds` whole seconds: 15, one more every 8 s,
// at most 80.
int inferenceProgress(int64_t seconds);

class Service {
 public:
  explicit Service(std::shared_ptr<core::Logger> logger, Options options = {});
  ~Service();  // ends the worker's threads; no abandonment is sent
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers the worker and starts the task loop; returns after the handshake. Fails with
  // "already mining", "master address is required", "user_id is required", "dial master: %w" or
  // "register worker: %w". The loop ends when ctx ends or Stop is called.
  [[nodiscard]] core::Result<void> Start(const core::ContextPtr& ctx, const Config& cfg,
                                         const profiler::HardwareProfile& profile, StatusCallback cb);
  // Ends the worker in any state and gives the current task back. Never calls the callback.
  // Returns at once: the give-back runs in the background under its own deadline, and the
  // process may end without waiting for it (the task's lease on the Master covers that).
  void Stop();
  // Waits, at most max, for the give-backs Stop started; true when none is left.
  bool WaitGiveBacks(core::Duration max);

  // Binds the totals to the user (normalised email): loads the stored figures; credits not yet
  // saved stay with the user they were earned for. A blank email changes nothing.
  void BindUser(std::string_view email);
  // BindUser unless the user is already bound.
  void EnsureUser(std::string_view email);
  // Saves the bound user's credits, forgets the user and zeroes the totals. Call after Stop: it
  // first waits for the stopped task loop to end, so a task credited during the stop is kept.
  void FlushAndResetForLogout();

  Status Snapshot() const;

  // The gate the task loop asks before taking a task; empty: always open. Callable any time.
  void SetGate(GateFn gate);
  // The gate's answer may have changed (the owner changed the policy): the loop asks it again now
  // instead of at the end of its current wait.
  void WakeGate();
  // Ends the wait after a failure now, so the next try (poll, registration or submission) starts
  // at once; false when the worker is not waiting to retry. Callable any time.
  bool RetryNow();

 private:
  // How one task, or one submission, ended for the loop.
  enum class Outcome {
    kDone,        // answered by the Master Node (credited, refused) or finally failed
    kFailed,      // inference failed and the task was given back: back off
    kRetryLater,  // the result stays pending: back off, then submit it again
    kStopped,     // the worker was stopped
  };

  void report(const StatusCallback& cb);
  void failDisconnected(const std::string& message, const StatusCallback& cb);
  void syncUIAfterUserStop(const StatusCallback& cb);
  // Adds the credits not yet in the totals file to the bound user's entry.
  void persistCurrent();
  // REQUIRES totalsMu_. Adds the credits since the last load or save to key's stored entry and
  // takes over the stored figures; on failure logs fail_format and keeps the credits pending.
  void saveCreditsLocked(const std::string& key, const char* fail_format) REQUIRES(totalsMu_);
  // Joins the task loop thread when Stop has cancelled it; returns at once while mining.
  void joinStoppedLoop();
  [[nodiscard]] core::Result<void> reconnectMaster(const core::ContextPtr& ctx, const StatusCallback& cb);
  bool miningInactive() const;
  // Sets the listening row (progress 100, no task) unless the worker was stopped; false when stopped.
  bool setListeningUnlessStopped(std::string message) EXCLUDES(mu_);
  void runTaskLoop(core::ContextPtr loop_ctx, core::ContextPtr run_ctx, StatusCallback cb);
  // Ends a loop that was not ended by Stop (the application's context ended): idle, flags clear.
  void endLoop(const core::ContextPtr& loop_ctx, const StatusCallback& cb);
  // Waits the pause after another failure; false when the worker was stopped meanwhile.
  bool backOff(const core::ContextPtr& loop_ctx, const std::string& reason, const StatusCallback& cb);
  // What a task runs with, read once when it arrives.
  struct TaskSettings {
    std::string Host, Model, User, Node;
    core::Duration Timeout{0};
    bool Mock = false;
  };
  // What an inference produced; Ended is set when the task ended there (stopped, or failed).
  struct Inference {
    std::string Output;
    int64_t PromptTokens = 0;
    int64_t CompletionTokens = 0;
    std::optional<Outcome> Ended;
  };
  // Receives a task, runs its inference, keeps the result and submits it.
  Outcome executeTask(const core::ContextPtr& loop_ctx, const masternode::GetTaskResponse& task,
                      const StatusCallback& cb);
  // Shows the task as being prepared and reads the settings it runs with.
  TaskSettings beginTask(const std::string& id, const StatusCallback& cb) EXCLUDES(mu_);
  Inference mockInference(const core::ContextPtr& loop_ctx, const masternode::GetTaskResponse& task,
                          const StatusCallback& cb);
  // Runs the task on Ollama with a progress reporter; a failed inference gives the task back.
  Inference ollamaInference(const core::ContextPtr& loop_ctx, const masternode::GetTaskResponse& task,
                            const TaskSettings& settings, const StatusCallback& cb);
  // Keeps a computed result as pending, in memory and on disk, until the master answers.
  PendingResult keepResult(const std::string& id, Inference&& inference, int64_t compute_ms,
                           const TaskSettings& settings) EXCLUDES(mu_);
  // The worker was stopped while a task ran: the row reads "Stopped" and the loop ends.
  Outcome stoppedMeanwhile(const StatusCallback& cb);
  // Submits the pending results of this worker, oldest first; stops at the first that must wait.
  Outcome submitPendingRound(const core::ContextPtr& loop_ctx, const StatusCallback& cb);
  // Submits one pending result and settles it by the answer.
  Outcome submitAndSettle(const core::ContextPtr& loop_ctx, const PendingResult& r, const StatusCallback& cb);
  [[nodiscard]] core::Result<masternode::SubmitTaskResultResponse> submitTaskResultWithReconnect(
      const core::ContextPtr& loop_ctx, masternode::SubmitTaskResultRequest req, const StatusCallback& cb,
      bool& retry_later);
  // Asks the gate; while it says pause, shows the paused row and waits (true: the loop should go
  // round again). False when the worker may poll.
  bool holdWhilePaused(const core::ContextPtr& loop_ctx, const StatusCallback& cb);
  // Waits d, or less when the loop context ends or WakeGate is called; false when the context ended.
  bool waitOrWake(const core::ContextPtr& loop_ctx, core::Duration d);
  void runProgressReporter(const core::ContextPtr& ctx, const std::string& model, const StatusCallback& cb);
  // Sets the status fields under mu; keep_progress leaves progress as it is.
  void setStatus(std::string_view phase, int progress, std::string message, bool keep_progress = false)
      EXCLUDES(mu_);
  // Gives task_id back on the current registration, unless Stop already took it.
  void giveBack(const std::string& task_id) EXCLUDES(mu_);
  void abandonTask(const std::shared_ptr<h2grpc::Channel>& conn, const std::string& worker_id,
                   const std::string& session_id, const std::string& task_id);
  // abandonTask on a thread of its own that nothing waits for; close: the connection is closed
  // after the call.
  void abandonInBackground(std::shared_ptr<h2grpc::Channel> conn, const std::string& worker_id,
                           const std::string& session_id, const std::string& task_id, bool close);
  // Takes a settled result out of the list and the file; true when this worker is the one to
  // count it (another process, or an earlier answer, may have settled it already).
  bool claimSettled(const std::string& task_id) EXCLUDES(mu_);
  // Counts a result the Master holds as complete, once; done_line is logged once it is counted.
  // The receipt's step (kCredited or kAlreadyCredited) carries the Master's message and count.
  Outcome creditResult(const PendingResult& r, const std::string& done_line, TaskEvent::Kind step,
                       const std::string& message, int64_t tasks_complete, const StatusCallback& cb);
  // After a stop: no registration any more, and the idle "stopped" row.
  void forgetRegistrationAndShowStopped() REQUIRES(mu_);
  // Hands one step of a task to Options::Events, for the bound user (task_events.cpp).
  // fill, when given, sets the step's own fields.
  void tell(TaskEvent::Kind what, const std::string& task_id, std::string detail = {},
            const std::function<void(TaskEvent&)>& fill = {}) EXCLUDES(mu_);
  // Notes why the loop computes nothing now (Status::IdleCause).
  void noteIdle(std::string cause, std::string detail = {}, int64_t queue = -1) EXCLUDES(mu_);
  // The give-backs running in the background (shared with their threads, which outlive Stop).
  struct GiveBacks;
  // Hands the outcome of a task to the recorder, for the bound user.
  void recordTask(bool credited, int64_t prompt_tokens, int64_t completion_tokens, int64_t compute_ms);
  // Closes a connection on the closer thread: a close waits for the connection's I/O thread,
  // which may sit in a name lookup that nothing interrupts.
  void closeLater(std::shared_ptr<h2grpc::Channel> conn) EXCLUDES(closerMu_);
  void runCloser();

  const Options opts_;
  const std::shared_ptr<core::Logger> logger_;
  const PendingFile pendingFile_;
  const std::shared_ptr<GiveBacks> giveBacks_;

  mutable core::Mutex mu_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> listening_{false};
  core::ContextPtr cancel_ GUARDED_BY(mu_);  // the task loop's context, cancelled by Stop
  std::atomic<int64_t> totalTokens_{0};
  std::atomic<int64_t> tasksCompleted_{0};
  // Guarded by mu_:
  std::string phase_ GUARDED_BY(mu_) = "idle";
  int progress_ GUARDED_BY(mu_) = 0;
  std::string activityMessage_ GUARDED_BY(mu_);
  std::string currentTaskID_ GUARDED_BY(mu_);
  std::shared_ptr<const profiler::HardwareProfile> lastProfile_ GUARDED_BY(mu_);
  std::string workerID_ GUARDED_BY(mu_);
  std::shared_ptr<h2grpc::Channel> conn_ GUARDED_BY(mu_);
  std::string masterAddr_ GUARDED_BY(mu_);
  std::string registerUID_ GUARDED_BY(mu_);
  std::string sessionID_ GUARDED_BY(mu_);
  std::string nodeID_ GUARDED_BY(mu_);
  std::string ollamaHost_ GUARDED_BY(mu_);
  std::string ollamaModel_ GUARDED_BY(mu_);
  bool mockInference_ GUARDED_BY(mu_) = false;
  core::Duration inferTimeout_ GUARDED_BY(mu_){0};
  std::string persistKey_ GUARDED_BY(mu_);
  bool starting_ GUARDED_BY(mu_) = false;             // a handshake is in progress
  core::ContextPtr handshakeCtx_ GUARDED_BY(mu_);     // cancelled by a Stop that lands during the handshake
  std::string inProgressTaskID_ GUARDED_BY(mu_);      // received, no result yet: the only task Stop gives back
  std::vector<PendingResult> pending_ GUARDED_BY(mu_);  // this worker's results waiting for an answer, oldest first
  std::vector<std::string> unsaved_ GUARDED_BY(mu_);   // pending ids the file could not take
  std::unique_ptr<NodeOwnership> owner_ GUARDED_BY(mu_);  // held from Start to Stop
  core::ContextPtr pollCtx_ GUARDED_BY(mu_);            // the poll in flight, cut off after a Stop
  int64_t nextTryAtMs_ GUARDED_BY(mu_) = 0;
  bool polling_ GUARDED_BY(mu_) = false;                             // a GetTask is in flight on conn_
  std::shared_ptr<h2grpc::Channel> handoffConn_ GUARDED_BY(mu_);     // stopped during a poll: the loop closes it
  GateFn gate_ GUARDED_BY(mu_);
  bool paused_ GUARDED_BY(mu_) = false;
  std::string pausedReason_ GUARDED_BY(mu_);
  std::string idleCause_ GUARDED_BY(mu_);
  std::string idleDetail_ GUARDED_BY(mu_);
  int64_t queueSize_ GUARDED_BY(mu_) = -1;
  core::ContextPtr wake_ GUARDED_BY(mu_);    // the loop's current wait, ended by WakeGate
  bool wakePending_ GUARDED_BY(mu_) = false;  // WakeGate came while the loop was not waiting
  core::ContextPtr retryWait_ GUARDED_BY(mu_);  // the back-off in progress, ended by RetryNow

  // Loop thread only.
  bool needRegister_ = false;
  int failures_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};

  // Serialises binding, saving and resetting the totals; held across the totals file access, never
  // while mu_ is wanted by the holder for longer than a copy. Guarded by totalsMu_: the figures
  // last loaded or stored for persistKey_. The atomics minus these are credits not yet in the file;
  // the atomics only ever change by adding, so a concurrent credit is never overwritten.
  core::Mutex totalsMu_;
  int64_t savedTokens_ GUARDED_BY(totalsMu_) = 0;
  int64_t savedTasks_ GUARDED_BY(totalsMu_) = 0;

  // The task loop thread of the last successful Start; joined before the next one starts.
  core::Mutex loopMu_;
  std::thread loop_ GUARDED_BY(loopMu_);

  core::Mutex closerMu_;
  std::condition_variable closerCv_;
  std::deque<std::shared_ptr<h2grpc::Channel>> closeQueue_ GUARDED_BY(closerMu_);
  bool closerStop_ GUARDED_BY(closerMu_) = false;
  std::thread closer_ GUARDED_BY(closerMu_);
};

}  // namespace zelvorant::mining
