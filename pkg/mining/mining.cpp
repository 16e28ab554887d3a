#include "pkg/mining/mining.hpp"

#include "pkg/localstats/localstats.hpp"
#include "pkg/ollama/ollama.hpp"
#include "pkg/rpcjson/rpcjson.hpp"

namespace zelvorant::mining {

namespace {

using masternode::AbandonTaskRequest;
using masternode::GetTaskRequest;
using masternode::GetTaskResponse;
using masternode::RegisterWorkerRequest;
using masternode::SubmitTaskResultRequest;
using masternode::SubmitTaskResultResponse;

constexpr char kPhaseIdle[] = "idle";
constexpr char kPhaseHandshake[] = "handshake";
constexpr char kPhaseListening[] = "listening";
constexpr char kPhaseProcessing[] = "processing";

// Points of the progress row.
constexpr int kProgressIdle = 0;
constexpr int kProgressHandshake = 5;
constexpr int kProgressPreparing = 10;   // a task arrived, inference not begun
constexpr int kProgressInference = 15;   // inference begun; creeps from here while it runs
constexpr int kProgressInferenceCap = 80;
constexpr int kProgressReconnecting = 88;
constexpr int kProgressSubmitting = 90;
constexpr int kProgressDone = 100;       // a task credited, or listening for the next one
// The inference creep: one point per kCreepSeconds, counted over at most kCreepForSeconds.
constexpr int64_t kCreepSeconds = 8;
constexpr int64_t kCreepForSeconds = 600;

constexpr char kMsgConnecting[] = "Connecting to Master Node…";
constexpr char kMsgUnreachable[] = "Could not reach Master Node";
constexpr char kMsgHandshakeFailed[] = "Handshake failed";
constexpr char kMsgListeningStart[] = "Connected · Listening for assignments";
constexpr char kMsgStopped[] = "Stopped";
constexpr char kMsgListeningQueue[] = "Listening… (queue %d)";
constexpr char kMsgConnError[] = "Connection error — retrying…";
constexpr char kMsgPreparing[] = "Task %s — preparing inference";
constexpr char kMsgOllama[] = "Ollama · %s";
constexpr char kMsgOllamaProgress[] = "Ollama · %s (%ds…)";
constexpr char kMsgSubmitting[] = "Submitting result to Master Node…";
constexpr char kMsgReconnecting[] = "Reconnecting to Master Node (idle connection closed)…";
constexpr char kMsgTaskComplete[] = "Task %s complete (%d + %d tokens)";
constexpr char kMsgNextAssignment[] = "Listening for next assignment…";
constexpr char kMsgOllamaFailed[] = "Ollama failed: ";
constexpr char kMsgSubmitFailed[] = "Submit failed — %d+%d tokens computed but not credited until submit succeeds: %v";
constexpr char kMsgRejected[] = "Master Node rejected result: ";

constexpr char kErrAlreadyMining[] = "already mining";
constexpr char kErrNoMaster[] = "master address is required";
constexpr char kErrNoUser[] = "user_id is required";
constexpr char kErrDial[] = "dial master: %w";
constexpr char kErrRegister[] = "register worker: %w";
constexpr char kErrReconnectMissing[] = "reconnect: missing address, user, or hardware profile";
constexpr char kErrReconnectDial[] = "reconnect dial: %w";
constexpr char kErrReconnectRegister[] = "reconnect register: %w";
constexpr char kErrReconnectRejected[] = "reconnect register rejected: %s";

constexpr char kLogConnectBegin[] = "CONNECT begin target=%s";
constexpr char kLogConnectFailed[] = "CONNECT failed err=%v";
constexpr char kLogHandshake[] = "HANDSHAKE worker_id=%s user_id=%s (gRPC RegisterWorker)";
constexpr char kLogHandshakeFailed[] = "HANDSHAKE failed err=%v";
constexpr char kLogHandshakeOk[] = "HANDSHAKE ok accepted=%v message=%q";
constexpr char kLogDisconnectRequested[] = "DISCONNECT requested by UI stop button";
constexpr char kLogAbandonErr[] = "ABANDON task_id=%s err=%v";
constexpr char kLogAbandonRefused[] = "ABANDON task_id=%s: %s";
constexpr char kLogAbandonOk[] = "ABANDON task_id=%s ok · %s";
constexpr char kLogDisconnectClose[] = "DISCONNECT close gRPC worker_id=%s";
constexpr char kLogDisconnectNone[] = "DISCONNECT no active connection worker_id=%s";
constexpr char kLogReconnectBegin[] = "RECONNECT begin (old_worker_id=%s)";
constexpr char kLogReconnectOk[] = "RECONNECT ok worker_id=%s";
constexpr char kLogStatsLoad[] = "localstats load: %v";
constexpr char kLogStatsSave[] = "localstats save: %v";
constexpr char kLogStatsSaveLogout[] = "localstats save on logout: %v";
constexpr char kLogStatsMovedAside[] = "localstats: %s";
constexpr char kLogLoopEnd[] = "LISTEN loop end reason=%v";
constexpr char kLogPollError[] = "TASK poll error err=%v";
constexpr char kLogQueueIdle[] = "TASK queue idle queue_size=%d next_poll=%s";
constexpr char kLogRecv[] = "TASK recv id=%s prompt_bytes=%d assigned_at=%s";
constexpr char kLogMock[] = "TASK mock inference id=%s (ZELVORANT_INFERENCE_MOCK=1)";
constexpr char kLogCancel[] = "TASK cancel id=%s";
constexpr char kLogOllamaAborted[] = "TASK ollama aborted id=%s (stop or shutdown)";
constexpr char kLogOllamaFailed[] = "TASK ollama failed id=%s err=%v";
constexpr char kLogInferenceDone[] =
    "TASK inference done id=%s compute_ms=%d output_bytes=%d prompt_tok=%d completion_tok=%d";
constexpr char kLogSkipSubmit[] = "TASK skip submit id=%s reason=%v";
constexpr char kLogSubmitAborted[] = "TASK submit aborted id=%s err=%v";
constexpr char kLogSubmitFailed[] = "TASK submit failed id=%s err=%v";
constexpr char kLogDone[] = "TASK done id=%s server_tasks_complete=%d msg=%q";
constexpr char kLogRejected[] = "TASK submit rejected id=%s msg=%q";
constexpr char kLogSubmitRetry[] = "TASK submit retry attempt=%d task_id=%s prev_err=%v";

constexpr char kLogBackoff[] = "TASK backoff failures=%d next_try_in=%s reason=%s";
constexpr char kLogPendingSaved[] = "TASK pending id=%s waiting=%d";
constexpr char kLogPendingSaveFailed[] = "TASK pending save failed id=%s err=%v";
constexpr char kLogPendingRemoveFailed[] = "TASK pending remove failed id=%s err=%v";
constexpr char kLogPendingDropped[] = "TASK pending dropped id=%s reason=%s";
constexpr char kLogPendingLoad[] = "TASK pending load: %v";
constexpr char kLogPendingNote[] = "TASK pending note: %s";
constexpr char kLogPendingResubmit[] = "TASK pending resubmit id=%s waiting=%d";
constexpr char kLogPendingKept[] = "TASK pending kept id=%s (result computed; submitting it again later)";
constexpr char kLogSubmitGone[] = "TASK submit settled id=%s (no retry: %v)";
constexpr char kLogReconnectFailed[] = "RECONNECT failed err=%v";
constexpr char kLogLateTask[] = "TASK recv after stop id=%s: giving it back";
constexpr char kLogPaused[] = "LISTEN paused reason=%q (no new tasks)";
constexpr char kLogResumed[] = "LISTEN resumed";

constexpr char kErrEmptyAnswer[] = "model returned an empty answer (%d prompt + %d completion tokens)";
constexpr char kErrUnknownWorker[] = "master does not know this worker: %s";

// Receipt texts: a submission's outcome, why a task went back.
constexpr char kOutcomeAccepted[] = "accepted";
constexpr char kOutcomeRefused[] = "refused";
constexpr char kGivenBackStopped[] = "mining was stopped";
constexpr char kLostBound[] = "dropped from the results waiting for submission (%s)";
constexpr char kLostRefused[] = "the Master Node refused the submission for good: %v";
// The Master Node's words for a result it had credited before (an earlier answer was lost).
constexpr char kAlreadyCredited[] = "already credited";

constexpr char kMockOutput[] = "[mock-inference] task=%s prompt_bytes=%d";
constexpr char kWorkerPrefix[] = "worker-";

// A master that restarted, or dropped this worker, says so in its own words; these are the
// texts known to mean that the worker must register afresh.
bool isUnknownWorker(std::string_view message) {
  std::string m = core::ToLowerASCII(message);
  for (const char* s : {"unknown worker", "worker not registered", "worker is not registered", "no such worker"}) {
    if (core::Contains(m, s)) return true;
  }
  return false;
}

int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t quarterAtLeastOne(size_t bytes) {
  int64_t v = static_cast<int64_t>(bytes / 4);
  return v < 1 ? 1 : v;
}

RegisterWorkerRequest registration(const std::string& worker_id, const std::string& user,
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
  req.HardwareScore = static_cast<int32_t>(p.HardwareScore);
  return req;
}

}  // namespace

std::string Status::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("connected", Connected)
      .Member("listening", Listening)
      .Member("totalTokens", TotalTokens)
      .Member("tasksCompleted", TasksCompleted)
      .Member("phase", Phase)
      .Member("progress", Progress)
      .Member("activityMessage", ActivityMessage)
      .Member("currentTaskId", CurrentTaskID)
      .Member("nextTryAt", NextTryAtMs)
      .Member("pendingResults", PendingResults)
      .Member("paused", Paused)
      .Member("pausedReason", PausedReason)
      .Key("why");
  if (Idle) {
    w.Raw(Idle->ToJSON());
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

core::Result<std::shared_ptr<h2grpc::Channel>> dialMaster(const std::string& target) {
  h2grpc::Options opts;
  opts.CodecName = rpcjson::kCodecName;
  opts.KeepaliveTime = std::chrono::seconds(30);
  opts.KeepaliveTimeout = std::chrono::seconds(20);
  return h2grpc::Channel::Dial(target, opts);
}

bool shouldRetrySubmit(const core::Error& err) {
  if (err.ok()) return false;
  int code = core::RpcCodeOf(err);
  if (code == h2grpc::kDeadlineExceeded || code == h2grpc::kAborted || code == h2grpc::kUnavailable) return true;
  const std::string& msg = err.message();
  for (const char* s : {"EOF", "connection reset", "broken pipe", "use of closed network connection"}) {
    if (core::Contains(msg, s)) return true;
  }
  return false;
}

core::Duration backoffDelay(int failures, core::Duration base, core::Duration max, double jitter, double u) {
  if (failures < 1) failures = 1;
  core::Duration d = base;
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  if (d > max) d = max;
  double scale = 1.0 + jitter * (2.0 * u - 1.0);
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double, std::nano>(d.count() * scale));
}

int inferenceProgress(int64_t seconds) {
  // Progress creeps from 15 towards 80 over about nine minutes, one point every 8 s.
  int64_t capped = seconds < 0 ? 0 : (seconds < kCreepForSeconds ? seconds : kCreepForSeconds);
  int64_t progress = kProgressInference + capped / kCreepSeconds;
  return static_cast<int>(progress > kProgressInferenceCap ? kProgressInferenceCap : progress);
}

Service::Service(std::shared_ptr<core::Logger> logger, Options options)
    : opts_(options), logger_(std::move(logger)), pendingFile_(opts_.PendingPath, opts_.Pending) {}

Service::~Service() {
  core::ContextPtr loop;
  std::shared_ptr<h2grpc::Channel> conn, handoff;
  {
    core::MutexLock lock(mu_);
    loop = cancel_;
    conn = conn_;
    handoff = handoffConn_;
  }
  if (loop) loop->Cancel();
  // A poll runs under its own deadline; closing its connection ends it now.
  if (conn) conn->Close();
  if (handoff) handoff->Close();
  {
    core::MutexLock lock(loopMu_);
    if (loop_.joinable()) loop_.join();
  }
  std::thread closer;
  {
    core::MutexLock lock(closerMu_);
    closerStop_ = true;
    closer = std::move(closer_);
  }
  closerCv_.notify_all();
  if (closer.joinable()) closer.join();
}

void Service::closeLater(std::shared_ptr<h2grpc::Channel> conn) {
  if (!conn) return;
  core::MutexLock lock(closerMu_);
  if (closerStop_) {
    conn->Close();
    return;
  }
  closeQueue_.push_back(std::move(conn));
  if (!closer_.joinable()) closer_ = std::thread([this] { runCloser(); });
  closerCv_.notify_all();
}

void Service::runCloser() {
  core::MutexLock lock(closerMu_);
  for (;;) {
    lock.Wait(closerCv_, [&]() REQUIRES(closerMu_) { return closerStop_ || !closeQueue_.empty(); });
    if (closeQueue_.empty()) return;
    auto conn = std::move(closeQueue_.front());
    closeQueue_.pop_front();
    lock.Unlock();
    conn->Close();
    conn.reset();
    lock.Lock();
  }
}

Status Service::Snapshot() const {
  Status s;
  core::MutexLock lock(mu_);
  s.Connected = connected_.load();
  s.Listening = listening_.load();
  s.TotalTokens = totalTokens_.load();
  s.TasksCompleted = tasksCompleted_.load();
  s.Phase = phase_;
  s.Progress = progress_;
  s.ActivityMessage = activityMessage_;
  s.CurrentTaskID = currentTaskID_;
  s.NextTryAtMs = nextTryAtMs_;
  s.PendingResults = static_cast<int64_t>(pending_.size());
  s.Paused = paused_;
  s.PausedReason = pausedReason_;
  s.IdleCause = idleCause_;
  s.IdleDetail = idleDetail_;
  s.QueueSize = queueSize_;
  return s;
}

void Service::forgetRegistrationAndShowStopped() {
  workerID_.clear();
  masterAddr_.clear();
  registerUID_.clear();
  sessionID_.clear();
  phase_ = kPhaseIdle;
  progress_ = kProgressIdle;
  activityMessage_ = kMsgStopped;
  currentTaskID_.clear();
  nextTryAtMs_ = 0;
  paused_ = false;
  pausedReason_.clear();
  idleCause_.clear();
  idleDetail_.clear();
  queueSize_ = -1;
}

void Service::SetGate(GateFn gate) {
  {
    core::MutexLock lock(mu_);
    gate_ = std::move(gate);
  }
  WakeGate();
}

void Service::WakeGate() {
  core::ContextPtr wake;
  {
    core::MutexLock lock(mu_);
    wake = wake_;
    if (!wake) wakePending_ = true;
  }
  if (wake) wake->Cancel();
}

bool Service::waitOrWake(const core::ContextPtr& loop_ctx, core::Duration d) {
  auto wait = core::Context::WithCancel(loop_ctx);
  {
    core::MutexLock lock(mu_);
    // A change that came since the gate was last asked ends the wait before it begins.
    if (wakePending_) {
      wakePending_ = false;
      return !loop_ctx->Done();
    }
    wake_ = wait;
  }
  core::SleepFor(wait, d);
  {
    core::MutexLock lock(mu_);
    wake_.reset();
  }
  return !loop_ctx->Done();
}

bool Service::holdWhilePaused(const core::ContextPtr& loop_ctx, const StatusCallback& cb) {
  GateFn gate;
  {
    core::MutexLock lock(mu_);
    gate = gate_;
    wakePending_ = false;
  }
  Gate g = gate ? gate() : Gate{};
  bool changed = false;
  {
    core::MutexLock lock(mu_);
    if (miningInactive()) return false;  // stopped: the loop ends at its next test
    if (g.Pause) {
      changed = !paused_ || pausedReason_ != g.Reason;
      paused_ = true;
      pausedReason_ = g.Reason;
      if (changed) {
        phase_ = kPhaseListening;
        progress_ = kProgressDone;
        activityMessage_ = g.Reason;
        currentTaskID_.clear();
      }
    } else if (paused_) {
      changed = true;
      paused_ = false;
      pausedReason_.clear();
      phase_ = kPhaseListening;
      progress_ = kProgressDone;
      activityMessage_ = kMsgNextAssignment;
      currentTaskID_.clear();
    }
  }
  if (changed) {
    if (g.Pause) {
      logger_->Printf(kLogPaused, g.Reason);
    } else {
      logger_->Print(kLogResumed);
    }
    report(cb);
  }
  if (!g.Pause) return false;
  waitOrWake(loop_ctx, opts_.PausedRecheck);
  return true;
}

void Service::report(const StatusCallback& cb) {
  if (!cb) return;
  cb(Snapshot());
}

void Service::setStatus(std::string_view phase, int progress, std::string message, bool keep_progress) {
  core::MutexLock lock(mu_);
  phase_ = phase;
  if (!keep_progress) progress_ = progress;
  activityMessage_ = std::move(message);
}

bool Service::miningInactive() const { return !listening_.load() && !connected_.load(); }

bool Service::setListeningUnlessStopped(std::string message) {
  core::MutexLock lock(mu_);
  // Stop clears the flags under mu_, so this test and the write below cannot straddle a Stop.
  if (miningInactive()) return false;
  phase_ = kPhaseListening;
  progress_ = kProgressDone;
  activityMessage_ = std::move(message);
  currentTaskID_.clear();
  return true;
}

void Service::failDisconnected(const std::string& message, const StatusCallback& cb) {
  {
    core::MutexLock lock(mu_);
    phase_ = kPhaseIdle;
    progress_ = kProgressIdle;
    activityMessage_ = message;
    currentTaskID_.clear();
    idleCause_ = kIdleUnreachable;
    idleDetail_ = message;
  }
  connected_ = false;
  listening_ = false;
  report(cb);
}

void Service::syncUIAfterUserStop(const StatusCallback& cb) {
  {
    core::MutexLock lock(mu_);
    currentTaskID_.clear();
    phase_ = kPhaseIdle;
    progress_ = kProgressIdle;
    activityMessage_ = kMsgStopped;
  }
  report(cb);
}

core::Result<void> Service::Start(const core::ContextPtr& ctx, const Config& cfg,
                                  const profiler::HardwareProfile& profile, StatusCallback cb) {
  core::ContextPtr handshake = core::Context::WithCancel(ctx);
  {
    core::MutexLock lock(mu_);
    // A start while another is still in its handshake is refused like one while listening.
    if (listening_.load() || starting_) return core::Error::New(kErrAlreadyMining);
    if (cfg.MasterAddr.empty()) return core::Error::New(kErrNoMaster);
    if (cfg.UserID.empty()) return core::Error::New(kErrNoUser);
    starting_ = true;
    handshakeCtx_ = handshake;
    lastProfile_ = std::make_shared<const profiler::HardwareProfile>(profile);
    phase_ = kPhaseHandshake;
    progress_ = kProgressHandshake;
    activityMessage_ = kMsgConnecting;
  }
  report(cb);
  // Ends a failed handshake; false when a Stop took it away meanwhile.
  auto endHandshake = [this, &handshake] {
    core::MutexLock lock(mu_);
    starting_ = false;
    if (handshakeCtx_ != handshake) return false;
    handshakeCtx_.reset();
    return true;
  };

  // The previous run's loop has been cancelled by Stop; let it finish before a new one starts.
  {
    core::MutexLock lock(loopMu_);
    if (loop_.joinable()) loop_.join();
  }

  logger_->Printf(kLogConnectBegin, cfg.MasterAddr);
  auto dialed = dialMaster(cfg.MasterAddr);
  if (!dialed.ok()) {
    logger_->Printf(kLogConnectFailed, dialed.error());
    if (endHandshake()) failDisconnected(kMsgUnreachable, cb);
    return core::Errorf(kErrDial, dialed.error());
  }
  std::shared_ptr<h2grpc::Channel> conn = *dialed;
  std::string worker_id = kWorkerPrefix + core::NewUUIDv4();
  logger_->Printf(kLogHandshake, worker_id, cfg.UserID);

  auto call_ctx = core::Context::WithTimeout(handshake, opts_.RegisterDeadline);
  auto answer = masternode::RegisterWorker(call_ctx, *conn,
                                           registration(worker_id, cfg.UserID, cfg.SessionID, cfg.NodeID, profile));
  if (!answer.ok()) {
    closeLater(conn);
    logger_->Printf(kLogHandshakeFailed, answer.error());
    // A Stop during the handshake has already set "Stopped"; keep that.
    if (endHandshake()) failDisconnected(kMsgHandshakeFailed, cb);
    return core::Errorf(kErrRegister, answer.error());
  }
  logger_->Printf(kLogHandshakeOk, answer->Accepted, answer->Message);

  // Results computed earlier for this user (this run or a former one) go out before new tasks.
  std::vector<PendingResult> waiting;
  {
    std::vector<std::string> notes;
    auto loaded = pendingFile_.Load(&notes);
    for (const auto& n : notes) logger_->Printf(kLogPendingNote, n);
    if (!loaded.ok()) {
      logger_->Printf(kLogPendingLoad, loaded.error());
    } else {
      for (auto& r : *loaded) {
        if (r.UserID == cfg.UserID) waiting.push_back(std::move(r));
      }
    }
  }

  core::ContextPtr loop_ctx = core::Context::WithCancel(ctx);
  bool stopped = false;
  {
    core::MutexLock lock(mu_);
    // Stop takes the handshake away under mu_ and clears the flags under mu_ too, so a Stop either
    // lands before this block (and no worker starts) or after it (and ends this registration).
    if (handshakeCtx_ != handshake) {
      stopped = true;
      starting_ = false;
    } else {
      handshakeCtx_.reset();
      conn_ = conn;
      workerID_ = worker_id;
      masterAddr_ = cfg.MasterAddr;
      registerUID_ = cfg.UserID;
      ollamaHost_ = cfg.OllamaHost;
      ollamaModel_ = cfg.OllamaModel;
      mockInference_ = cfg.MockInference;
      inferTimeout_ = cfg.InferenceTimeout.count() > 0 ? cfg.InferenceTimeout : opts_.DefaultInferenceTimeout;
      sessionID_ = cfg.SessionID;
      nodeID_ = core::TrimSpaceCopy(cfg.NodeID);
      cancel_ = loop_ctx;
      pending_ = std::move(waiting);
      nextTryAtMs_ = 0;
      paused_ = false;
      pausedReason_.clear();
      idleCause_.clear();
      idleDetail_.clear();
      queueSize_ = -1;
      inProgressTaskID_.clear();
      connected_ = true;
      phase_ = kPhaseListening;
      progress_ = kProgressDone;
      activityMessage_ = kMsgListeningStart;
      listening_ = true;
    }
  }
  if (stopped) {
    closeLater(conn);
    return core::Errorf(kErrRegister, core::Error::Canceled());
  }
  report(cb);
  {
    core::MutexLock lock(loopMu_);
    needRegister_ = false;
    failures_ = 0;
    loop_ = std::thread([this, loop_ctx, ctx, cb] { runTaskLoop(loop_ctx, ctx, cb); });
  }
  // Only now may another Start join this loop thread.
  core::MutexLock lock(mu_);
  starting_ = false;
  return core::Ok();
}

void Service::Stop() {
  logger_->Print(kLogDisconnectRequested);
  std::shared_ptr<h2grpc::Channel> conn;
  std::string task_id, worker_id, session_id;
  core::ContextPtr loop, handshake;
  bool polling = false;
  {
    core::MutexLock lock(mu_);
    // Cleared under mu_ so that a Start finishing its handshake cannot set them again afterwards.
    connected_ = false;
    listening_ = false;
    loop = std::move(cancel_);
    cancel_.reset();
    handshake = std::move(handshakeCtx_);
    handshakeCtx_.reset();
    conn = std::move(conn_);
    conn_.reset();
    // Only a task still being computed is given back: a finished one waits as a pending result.
    task_id = core::TrimSpaceCopy(inProgressTaskID_);
    inProgressTaskID_.clear();
    worker_id = workerID_;
    session_id = sessionID_;
    // A poll in flight may still hand out a task; the loop gives it back, then closes.
    polling = polling_ && conn != nullptr;
    if (polling) handoffConn_ = conn;
    forgetRegistrationAndShowStopped();
  }
  if (loop) loop->Cancel();
  // A stop during a handshake ends it, so a worker the user stopped never starts listening.
  if (handshake) handshake->Cancel();

  if (conn && !task_id.empty() && !worker_id.empty()) abandonTask(conn, worker_id, session_id, task_id);
  if (!task_id.empty()) tell(TaskEvent::Kind::kGivenBack, task_id, kGivenBackStopped);
  if (conn) {
    logger_->Printf(kLogDisconnectClose, worker_id);
    if (!polling) closeLater(conn);
  } else {
    logger_->Printf(kLogDisconnectNone, worker_id);
  }
}

void Service::abandonTask(const std::shared_ptr<h2grpc::Channel>& conn, const std::string& worker_id,
                          const std::string& session_id, const std::string& task_id) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), opts_.AbandonDeadline);
  AbandonTaskRequest req;
  req.WorkerID = worker_id;
  req.SessionID = session_id;
  req.TaskID = task_id;
  auto answer = masternode::AbandonTask(ctx, *conn, req);
  if (!answer.ok()) {
    logger_->Printf(kLogAbandonErr, task_id, answer.error());
  } else if (!answer->Ok) {
    logger_->Printf(kLogAbandonRefused, task_id, answer->Message);
  } else {
    logger_->Printf(kLogAbandonOk, task_id, answer->Message);
  }
}

void Service::giveBack(const std::string& task_id) {
  std::shared_ptr<h2grpc::Channel> conn;
  std::string worker_id, session_id;
  {
    core::MutexLock lock(mu_);
    if (inProgressTaskID_ != task_id) return;  // Stop has given it back already
    inProgressTaskID_.clear();
    conn = conn_;
    worker_id = workerID_;
    session_id = sessionID_;
  }
  if (conn && !worker_id.empty()) abandonTask(conn, worker_id, session_id, task_id);
}

void Service::forgetPending(const std::string& task_id) {
  {
    core::MutexLock lock(mu_);
    std::erase_if(pending_, [&](const PendingResult& p) { return p.TaskID == task_id; });
  }
  if (auto removed = pendingFile_.Remove(task_id); !removed.ok()) {
    logger_->Printf(kLogPendingRemoveFailed, task_id, removed.error());
  }
}

core::Result<void> Service::reconnectMaster(const core::ContextPtr& ctx, const StatusCallback& cb) {
  std::string addr, user, old_worker;
  std::shared_ptr<const profiler::HardwareProfile> profile;
  std::shared_ptr<h2grpc::Channel> old_conn;
  {
    core::MutexLock lock(mu_);
    addr = masterAddr_;
    user = registerUID_;
    profile = lastProfile_;
    old_conn = conn_;
    old_worker = workerID_;
  }
  if (addr.empty() || user.empty() || !profile) return core::Error::New(kErrReconnectMissing);
  logger_->Printf(kLogReconnectBegin, old_worker);
  std::string session, node;
  {
    core::MutexLock lock(mu_);
    session = sessionID_;
    node = nodeID_;
  }
  auto dialed = dialMaster(addr);
  if (!dialed.ok()) return core::Errorf(kErrReconnectDial, dialed.error());
  std::shared_ptr<h2grpc::Channel> conn = *dialed;
  std::string worker_id = kWorkerPrefix + core::NewUUIDv4();
  auto call_ctx = core::Context::WithTimeout(ctx, opts_.ReconnectRegisterDeadline);
  auto answer = masternode::RegisterWorker(call_ctx, *conn, registration(worker_id, user, session, node, *profile));
  if (!answer.ok()) {
    closeLater(conn);
    return core::Errorf(kErrReconnectRegister, answer.error());
  }
  if (!answer->Accepted) {
    closeLater(conn);
    return core::Errorf(kErrReconnectRejected, answer->Message);
  }
  bool stopped = false;
  {
    core::MutexLock lock(mu_);
    // A Stop during the re-registration cleared the address; the new connection has no owner then.
    stopped = masterAddr_.empty();
    if (!stopped) {
      conn_ = conn;
      workerID_ = worker_id;
    }
  }
  if (stopped) {
    closeLater(conn);
    return core::Error::Canceled();
  }
  closeLater(old_conn);
  logger_->Printf(kLogReconnectOk, worker_id);
  report(cb);
  return core::Ok();
}

void Service::saveCreditsLocked(const std::string& key, const char* fail_format) {
  const int64_t tokens = totalTokens_.load();
  const int64_t tasks = tasksCompleted_.load();
  auto saved = localstats::AddMining(key, {tokens - savedTokens_, tasks - savedTasks_}, {tokens, tasks});
  if (!saved.ok()) {
    logger_->Printf(fail_format, saved.error());  // the credits stay pending for the next save
    return;
  }
  if (!saved->Notice.empty()) logger_->Printf(kLogStatsMovedAside, saved->Notice);
  // Take over the stored figures, which also hold other clients' credits on this account. Adding
  // the difference (not storing) keeps a credit that landed after the reads above, still unsaved.
  totalTokens_.fetch_add(saved->Stored.TotalTokens - tokens);
  tasksCompleted_.fetch_add(saved->Stored.TasksCompleted - tasks);
  savedTokens_ = saved->Stored.TotalTokens;
  savedTasks_ = saved->Stored.TasksCompleted;
}

void Service::BindUser(std::string_view email) {
  std::string key = localstats::NormalizeUserKey(email);
  if (key.empty()) return;
  core::MutexLock totals(totalsMu_);
  std::string bound;
  {
    core::MutexLock lock(mu_);
    bound = persistKey_;
  }
  const bool unsaved = totalTokens_.load() != savedTokens_ || tasksCompleted_.load() != savedTasks_;
  // Credits earned for the previous user are that user's, whoever comes next.
  if (!bound.empty() && bound != key && unsaved) saveCreditsLocked(bound, kLogStatsSave);
  auto loaded = localstats::LoadMining(email);
  if (!loaded.ok()) logger_->Printf(kLogStatsLoad, loaded.error());
  const localstats::MiningTotals from = loaded.ok() ? *loaded : localstats::MiningTotals{};
  {
    core::MutexLock lock(mu_);
    persistKey_ = key;
  }
  if (bound == key) {
    // The same user again: an unreadable file keeps the figures held; otherwise credits not yet in
    // the file stay on top of the stored figures.
    if (!loaded.ok()) return;
    totalTokens_.fetch_add(from.TotalTokens - savedTokens_);
    tasksCompleted_.fetch_add(from.TasksCompleted - savedTasks_);
  } else {
    totalTokens_.fetch_add(from.TotalTokens - totalTokens_.load());
    tasksCompleted_.fetch_add(from.TasksCompleted - tasksCompleted_.load());
  }
  savedTokens_ = from.TotalTokens;
  savedTasks_ = from.TasksCompleted;
}

void Service::EnsureUser(std::string_view email) {
  std::string key = localstats::NormalizeUserKey(email);
  if (key.empty()) return;
  std::string bound;
  {
    core::MutexLock lock(mu_);
    bound = persistKey_;
  }
  if (key != bound) BindUser(email);
}

void Service::persistCurrent() {
  core::MutexLock totals(totalsMu_);
  std::string key;
  {
    core::MutexLock lock(mu_);
    key = persistKey_;
  }
  if (key.empty()) return;
  saveCreditsLocked(key, kLogStatsSave);
}

void Service::recordTask(bool credited, int64_t prompt_tokens, int64_t completion_tokens, int64_t compute_ms) {
  if (!opts_.Recorder) return;
  TaskRecord rec;
  {
    core::MutexLock lock(mu_);
    rec.User = persistKey_;
  }
  rec.Credited = credited;
  rec.PromptTokens = prompt_tokens;
  rec.CompletionTokens = completion_tokens;
  rec.ComputeMillis = compute_ms;
  rec.AtMs = unixMillisNow();
  opts_.Recorder(rec);
}

void Service::joinStoppedLoop() {
  core::MutexLock loop_lock(loopMu_);
  {
    // A Start sets cancel_ before it takes loopMu_ to start its loop, so with cancel_ clear and
    // loopMu_ held, loop_ can only be a loop that Stop has already cancelled.
    core::MutexLock lock(mu_);
    if (cancel_ || starting_) return;
  }
  if (loop_.joinable()) loop_.join();
}

void Service::FlushAndResetForLogout() {
  // After a Stop, the loop may still be crediting a task whose result the master accepted just
  // before; it must land while this user is still bound.
  joinStoppedLoop();
  core::MutexLock totals(totalsMu_);
  std::string key;
  {
    core::MutexLock lock(mu_);
    key = std::move(persistKey_);
    persistKey_.clear();
  }
  if (!key.empty()) saveCreditsLocked(key, kLogStatsSaveLogout);
  totalTokens_ = 0;
  tasksCompleted_ = 0;
  savedTokens_ = 0;
  savedTasks_ = 0;
}

void Service::runTaskLoop(core::ContextPtr loop_ctx, core::ContextPtr run_ctx, StatusCallback cb) {
  core::Duration idle_wait{0};
  for (;;) {
    // Stop clears the flags before it cancels the context; let the cancel land.
    if (miningInactive()) loop_ctx->WaitFor(std::chrono::seconds(1));
    if (loop_ctx->Done()) {
      logger_->Printf(kLogLoopEnd, loop_ctx->Cause());
      break;
    }
    if (needRegister_) {
      // The connection died or the master forgot this worker: polling under the old identifier
      // would leave the node stranded.
      auto re = reconnectMaster(loop_ctx, cb);
      if (!re.ok()) {
        if (loop_ctx->Done() || miningInactive()) continue;
        logger_->Printf(kLogReconnectFailed, re.error());
        {
          core::MutexLock lock(mu_);
          activityMessage_ = kMsgConnError;
          phase_ = kPhaseListening;
          currentTaskID_.clear();
        }
        report(cb);
        backOff(loop_ctx, "registration", cb);
        continue;
      }
      needRegister_ = false;
      failures_ = 0;
    }
    bool has_pending;
    {
      core::MutexLock lock(mu_);
      has_pending = !pending_.empty();
    }
    if (has_pending) {
      // Computed results go out before the worker takes new tasks.
      Outcome o = submitPendingRound(loop_ctx, cb);
      if (o == Outcome::kStopped) continue;
      if (o == Outcome::kRetryLater) {
        backOff(loop_ctx, "submission", cb);
        continue;
      }
      failures_ = 0;
      idle_wait = core::Duration(0);
      continue;
    }
    // The owner's policy: no new task while it says pause; the registration and the connection
    // (with its keep-alive pings) stay.
    if (holdWhilePaused(loop_ctx, cb)) continue;

    std::shared_ptr<h2grpc::Channel> conn;
    std::string worker_id, session, node;
    {
      core::MutexLock lock(mu_);
      conn = conn_;
      worker_id = workerID_;
      session = sessionID_;
      node = nodeID_;
      if (conn && !worker_id.empty()) polling_ = true;
    }
    if (!conn || worker_id.empty()) break;

    GetTaskRequest req;
    req.WorkerID = worker_id;
    req.SessionID = session;
    req.NodeID = node;
    // Not under the loop's context: a Stop must not drop an answer that may already hold a task
    // the master has assigned to us; the stopped loop gives such a task back below.
    auto poll_ctx = core::Context::WithTimeout(run_ctx, opts_.GetTaskDeadline);
    auto answer = masternode::GetTask(poll_ctx, *conn, req);
    std::shared_ptr<h2grpc::Channel> handoff;
    bool stopped;
    {
      core::MutexLock lock(mu_);
      polling_ = false;
      handoff = std::move(handoffConn_);
      handoffConn_.reset();
      stopped = handoff != nullptr || !listening_.load() || loop_ctx->Done();
      if (!stopped && answer.ok() && answer->HasTask) inProgressTaskID_ = answer->TaskID;
    }
    if (stopped) {
      if (answer.ok() && answer->HasTask) {
        logger_->Printf(kLogLateTask, answer->TaskID);
        abandonTask(conn, worker_id, session, answer->TaskID);
      }
      closeLater(std::move(handoff));
      continue;  // the loop ends at its next test
    }
    if (!answer.ok()) {
      // Only our own stop ends the loop; a call the server cancelled is a failure like any other.
      if (run_ctx->Done()) continue;
      const core::Error& err = answer.error();
      logger_->Printf(kLogPollError, err);
      if (h2grpc::IsConnectionFailure(err) || isUnknownWorker(err.message())) needRegister_ = true;
      {
        core::MutexLock lock(mu_);
        activityMessage_ = kMsgConnError;
        phase_ = kPhaseListening;
        currentTaskID_.clear();
        idleCause_ = core::RpcCodeOf(err) == h2grpc::kDeadlineExceeded ? kIdlePollSlow : kIdlePollFailed;
        idleDetail_ = err.message();
      }
      report(cb);
      core::SleepFor(loop_ctx, opts_.PollErrorPause);
      continue;
    }
    if (answer->HasTask) {
      Outcome o = executeTask(loop_ctx, *answer, cb);
      idle_wait = core::Duration(0);
      if (o == Outcome::kFailed || o == Outcome::kRetryLater) {
        backOff(loop_ctx, o == Outcome::kFailed ? "inference" : "submission", cb);
      } else if (o == Outcome::kDone) {
        failures_ = 0;
      }
      continue;
    }
    if (idle_wait.count() == 0) {
      idle_wait = std::chrono::milliseconds(answer->WaitHint);
      if (idle_wait < opts_.MinIdleWait) idle_wait = opts_.MinIdleWait;
      if (idle_wait > opts_.MaxIdleWait) idle_wait = opts_.MaxIdleWait;
    }
    logger_->Printf(kLogQueueIdle, answer->QueueSize, core::FormatDuration(idle_wait));
    // A Stop that landed during the poll has already set "Stopped"; do not replace it.
    noteIdle(kIdleNoTask, {}, answer->QueueSize);
    if (!setListeningUnlessStopped(core::Sprintf(kMsgListeningQueue, answer->QueueSize))) continue;
    report(cb);
    waitOrWake(loop_ctx, idle_wait);
  }
  endLoop(loop_ctx, cb);
}

void Service::endLoop(const core::ContextPtr& loop_ctx, const StatusCallback& cb) {
  std::shared_ptr<h2grpc::Channel> conn;
  std::string task_id, worker_id, session_id;
  {
    core::MutexLock lock(mu_);
    if (cancel_ != loop_ctx) return;  // Stop ended this run and has set the idle row
    cancel_.reset();
    conn = std::move(conn_);
    conn_.reset();
    task_id = std::move(inProgressTaskID_);
    inProgressTaskID_.clear();
    worker_id = workerID_;
    session_id = sessionID_;
    connected_ = false;
    listening_ = false;
    forgetRegistrationAndShowStopped();
  }
  if (conn && !task_id.empty() && !worker_id.empty()) abandonTask(conn, worker_id, session_id, task_id);
  if (!task_id.empty()) tell(TaskEvent::Kind::kGivenBack, task_id, kGivenBackStopped);
  closeLater(std::move(conn));
  report(cb);
}

bool Service::backOff(const core::ContextPtr& loop_ctx, const std::string& reason, const StatusCallback& cb) {
  ++failures_;
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  core::Duration d = backoffDelay(failures_, opts_.BackoffBase, opts_.BackoffMax, opts_.BackoffJitter, u);
  int64_t at = unixMillisNow() + std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  logger_->Printf(kLogBackoff, static_cast<int64_t>(failures_),
                  core::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d)), reason);
  bool active;
  {
    core::MutexLock lock(mu_);
    active = listening_.load();
    if (active) nextTryAtMs_ = at;
  }
  if (!active) return false;
  report(cb);
  bool waited = core::SleepFor(loop_ctx, d);
  {
    core::MutexLock lock(mu_);
    nextTryAtMs_ = 0;
  }
  return waited;
}

void Service::runProgressReporter(const core::ContextPtr& ctx, const std::string& model, const StatusCallback& cb) {
  auto start = core::Clock::now();
  for (int k = 1;; ++k) {
    auto next = start + std::chrono::duration_cast<core::Clock::duration>(opts_.ProgressInterval * k);
    auto wait = std::chrono::duration_cast<core::Duration>(next - core::Clock::now());
    if (wait.count() > 0 && !core::SleepFor(ctx, wait)) return;
    if (ctx->Done() || !listening_.load()) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(core::Clock::now() - start).count();
    setStatus(kPhaseProcessing, inferenceProgress(elapsed),
              core::Sprintf(kMsgOllamaProgress, model, static_cast<int64_t>(elapsed)));
    report(cb);
  }
}

Service::Outcome Service::stoppedMeanwhile(const StatusCallback& cb) {
  syncUIAfterUserStop(cb);
  return Outcome::kStopped;
}

Service::TaskSettings Service::beginTask(const std::string& id, const StatusCallback& cb) {
  {
    core::MutexLock lock(mu_);
    currentTaskID_ = id;
    phase_ = kPhaseProcessing;
    progress_ = kProgressPreparing;
    activityMessage_ = core::Sprintf(kMsgPreparing, id);
    idleCause_.clear();
    idleDetail_.clear();
  }
  report(cb);
  TaskSettings s;
  core::MutexLock lock(mu_);
  s.Host = ollamaHost_;
  s.Model = ollamaModel_;
  s.Timeout = inferTimeout_.count() > 0 ? inferTimeout_ : opts_.DefaultInferenceTimeout;
  s.Mock = mockInference_;
  s.User = registerUID_;
  s.Node = nodeID_;
  return s;
}

Service::Inference Service::mockInference(const core::ContextPtr& loop_ctx, const GetTaskResponse& task,
                                          const StatusCallback& cb) {
  const std::string& id = task.TaskID;
  logger_->Printf(kLogMock, id);
  Inference out;
  if (!core::SleepFor(loop_ctx, opts_.MockInferenceWait)) {
    logger_->Printf(kLogCancel, id);
    if (setListeningUnlessStopped(kMsgNextAssignment)) {
      report(cb);
      out.Ended = Outcome::kStopped;
    } else {
      out.Ended = stoppedMeanwhile(cb);
    }
    return out;
  }
  out.Output = core::Sprintf(kMockOutput, id, static_cast<int64_t>(task.Prompt.size()));
  out.PromptTokens = quarterAtLeastOne(task.Prompt.size());
  out.CompletionTokens = quarterAtLeastOne(out.Output.size());
  return out;
}

Service::Inference Service::ollamaInference(const core::ContextPtr& loop_ctx, const GetTaskResponse& task,
                                            const TaskSettings& settings, const StatusCallback& cb) {
  const std::string& id = task.TaskID;
  const std::string& model = settings.Model;
  Inference out;
  auto infer_ctx = core::Context::WithTimeout(loop_ctx, settings.Timeout);
  setStatus(kPhaseProcessing, kProgressInference, core::Sprintf(kMsgOllama, model));
  report(cb);
  auto reporter_ctx = core::Context::WithCancel(infer_ctx);
  std::thread reporter([this, reporter_ctx, model, &cb] { runProgressReporter(reporter_ctx, model, cb); });
  auto result = ollama::Generate(infer_ctx, settings.Host, model, task.Prompt);
  reporter_ctx->Cancel();
  reporter.join();
  core::Error failure = result.error();
  // A model that spent its whole budget thinking answers nothing: that is no result.
  if (result.ok() && core::TrimSpace(result->Response).empty()) {
    failure = core::Error::New(core::Sprintf(kErrEmptyAnswer, result->PromptTokens, result->CompletionTokens));
  }
  if (!failure.ok()) {
    if (loop_ctx->Done() || core::IsCanceled(failure) || miningInactive()) {
      logger_->Printf(kLogOllamaAborted, id);
      out.Ended = stoppedMeanwhile(cb);
      return out;
    }
    logger_->Printf(kLogOllamaFailed, id, failure);
    // Nobody else could take the task while it stayed assigned to us.
    giveBack(id);
    {
      core::MutexLock lock(mu_);
      activityMessage_ = kMsgOllamaFailed + failure.message();
      phase_ = kPhaseListening;
      currentTaskID_.clear();
      idleCause_ = inferenceIdleCause(failure);
      idleDetail_ = failure.message();
    }
    report(cb);
    recordTask(false, 0, 0, 0);
    tell(TaskEvent::Kind::kGivenBack, id, kMsgOllamaFailed + failure.message());
    out.Ended = Outcome::kFailed;
    return out;
  }
  out.Output = std::move(result->Response);
  out.PromptTokens = result->PromptTokens;
  out.CompletionTokens = result->CompletionTokens;
  return out;
}

PendingResult Service::keepResult(const std::string& id, Inference&& inference, int64_t compute_ms,
                                  const TaskSettings& settings) {
  PendingResult r;
  r.TaskID = id;
  r.OutputText = std::move(inference.Output);
  r.PromptTokens = inference.PromptTokens;
  r.CompletionTokens = inference.CompletionTokens;
  r.ComputeMillis = compute_ms;
  r.UserID = settings.User;
  r.NodeID = settings.Node;
  r.SavedAtMs = unixMillisNow();
  size_t waiting;
  {
    core::MutexLock lock(mu_);
    if (inProgressTaskID_ == id) inProgressTaskID_.clear();
    std::erase_if(pending_, [&](const PendingResult& p) { return p.TaskID == id; });
    pending_.push_back(r);
    waiting = pending_.size();
  }
  auto added = pendingFile_.Add(r, r.SavedAtMs);
  tell(TaskEvent::Kind::kKept, id);
  if (!added.ok()) {
    logger_->Printf(kLogPendingSaveFailed, id, added.error());
  } else {
    logger_->Printf(kLogPendingSaved, id, static_cast<int64_t>(waiting));
    for (const auto& d : *added) {
      logger_->Printf(kLogPendingDropped, d.Result.TaskID, d.Reason);
      // Another user's result is not this user's receipt.
      if (d.Result.UserID == settings.User) {
        tell(TaskEvent::Kind::kLost, d.Result.TaskID, core::Sprintf(kLostBound, d.Reason));
      }
      core::MutexLock lock(mu_);
      std::erase_if(pending_, [&](const PendingResult& p) { return p.TaskID == d.Result.TaskID; });
    }
  }
  return r;
}

Service::Outcome Service::executeTask(const core::ContextPtr& loop_ctx, const GetTaskResponse& task,
                                      const StatusCallback& cb) {
  const std::string& id = task.TaskID;
  logger_->Printf(kLogRecv, id, static_cast<int64_t>(task.Prompt.size()), task.Assigned);
  auto received = core::Clock::now();
  const TaskSettings settings = beginTask(id, cb);
  tell(TaskEvent::Kind::kReceived, id, {}, [&](TaskEvent& e) {
    e.Model = settings.Model;
    e.PromptBytes = static_cast<int64_t>(task.Prompt.size());
  });
  Inference inference =
      settings.Mock ? mockInference(loop_ctx, task, cb) : ollamaInference(loop_ctx, task, settings, cb);
  if (inference.Ended) return *inference.Ended;

  int64_t compute_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - received).count();
  logger_->Printf(kLogInferenceDone, id, compute_ms, static_cast<int64_t>(inference.Output.size()),
                  inference.PromptTokens, inference.CompletionTokens);
  tell(TaskEvent::Kind::kComputed, id, {}, [&](TaskEvent& e) {
    e.PromptTokens = inference.PromptTokens;
    e.CompletionTokens = inference.CompletionTokens;
    e.ComputeMillis = compute_ms;
  });

  // From here on the task is done on our side: it is kept until the master answers and is never
  // given back nor computed again.
  PendingResult r = keepResult(id, std::move(inference), compute_ms, settings);

  if (loop_ctx->Done()) {
    logger_->Printf(kLogSkipSubmit, id, loop_ctx->Err());
    return stoppedMeanwhile(cb);
  }
  if (miningInactive()) return stoppedMeanwhile(cb);
  return submitAndSettle(loop_ctx, r, cb);
}

Service::Outcome Service::submitPendingRound(const core::ContextPtr& loop_ctx, const StatusCallback& cb) {
  std::vector<PendingResult> round;
  {
    core::MutexLock lock(mu_);
    round = pending_;
  }
  for (const auto& r : round) {
    if (loop_ctx->Done() || miningInactive()) return Outcome::kStopped;
    logger_->Printf(kLogPendingResubmit, r.TaskID, static_cast<int64_t>(round.size()));
    {
      core::MutexLock lock(mu_);
      currentTaskID_ = r.TaskID;
    }
    Outcome o = submitAndSettle(loop_ctx, r, cb);
    if (o != Outcome::kDone) return o;
  }
  return Outcome::kDone;
}

Service::Outcome Service::submitAndSettle(const core::ContextPtr& loop_ctx, const PendingResult& r,
                                          const StatusCallback& cb) {
  const std::string& id = r.TaskID;
  setStatus(kPhaseProcessing, kProgressSubmitting, kMsgSubmitting);
  report(cb);
  SubmitTaskResultRequest req;
  {
    core::MutexLock lock(mu_);
    req.SessionID = sessionID_;
    req.NodeID = nodeID_;
  }
  req.TaskID = id;
  req.OutputText = r.OutputText;
  req.ComputeMillis = r.ComputeMillis;
  req.PromptTokens = r.PromptTokens;
  req.CompletionTokens = r.CompletionTokens;
  bool retry_later = false;
  auto answer = submitTaskResultWithReconnect(loop_ctx, std::move(req), cb, retry_later);
  if (!answer.ok()) {
    const core::Error& err = answer.error();
    if (loop_ctx->Done() || miningInactive()) {
      logger_->Printf(kLogSubmitAborted, id, err);
      return stoppedMeanwhile(cb);
    }
    logger_->Printf(kLogSubmitFailed, id, err);
    if (retry_later) {
      logger_->Printf(kLogPendingKept, id);
      noteIdle(kIdleSubmitFailed, err.message());
    } else {
      // The master refused the call itself (not the network): sending it again would not help.
      logger_->Printf(kLogSubmitGone, id, err);
      forgetPending(id);
      recordTask(false, 0, 0, 0);
      tell(TaskEvent::Kind::kLost, id, core::Sprintf(kLostRefused, err));
    }
    {
      core::MutexLock lock(mu_);
      activityMessage_ = core::Sprintf(kMsgSubmitFailed, r.PromptTokens, r.CompletionTokens, err);
      phase_ = kPhaseListening;
      currentTaskID_.clear();
    }
    report(cb);
    return retry_later ? Outcome::kRetryLater : Outcome::kDone;
  }
  forgetPending(id);
  if (answer->Accepted) {
    tasksCompleted_.fetch_add(1);
    totalTokens_.fetch_add(r.PromptTokens + r.CompletionTokens);
    persistCurrent();
    recordTask(true, r.PromptTokens, r.CompletionTokens, r.ComputeMillis);
    tell(core::Contains(answer->Message, kAlreadyCredited) ? TaskEvent::Kind::kAlreadyCredited
                                                           : TaskEvent::Kind::kCredited,
         id, answer->Message, [&](TaskEvent& e) { e.TasksComplete = answer->TasksComplete; });
    setStatus(kPhaseProcessing, kProgressDone, core::Sprintf(kMsgTaskComplete, id, r.PromptTokens, r.CompletionTokens));
    report(cb);
    logger_->Printf(kLogDone, id, answer->TasksComplete, answer->Message);
    std::this_thread::sleep_for(opts_.AcceptedPause);
    // After a Stop during the pause the status already reads "Stopped"; keep it.
    if (setListeningUnlessStopped(kMsgNextAssignment)) report(cb);
    return Outcome::kDone;
  }
  logger_->Printf(kLogRejected, id, answer->Message);
  recordTask(false, 0, 0, 0);
  tell(TaskEvent::Kind::kRefused, id, answer->Message);
  {
    core::MutexLock lock(mu_);
    activityMessage_ = kMsgRejected + answer->Message;
    phase_ = kPhaseListening;
    currentTaskID_.clear();
  }
  report(cb);
  return Outcome::kDone;
}

core::Result<SubmitTaskResultResponse> Service::submitTaskResultWithReconnect(const core::ContextPtr& loop_ctx,
                                                                             SubmitTaskResultRequest req,
                                                                             const StatusCallback& cb,
                                                                             bool& retry_later) {
  retry_later = false;
  core::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) logger_->Printf(kLogSubmitRetry, attempt, req.TaskID, last);
    if (needRegister_) {
      setStatus(kPhaseProcessing, kProgressReconnecting, kMsgReconnecting);
      report(cb);
      auto re = reconnectMaster(loop_ctx, cb);
      // A registration that fails now may work later: the result waits.
      if (!re.ok()) {
        retry_later = true;
        return re.error();
      }
      needRegister_ = false;
    }
    std::shared_ptr<h2grpc::Channel> conn;
    {
      core::MutexLock lock(mu_);
      conn = conn_;
      req.WorkerID = workerID_;
      req.SessionID = sessionID_;
    }
    if (!conn) return core::Error::Canceled();
    auto call_ctx = core::Context::WithTimeout(loop_ctx, opts_.SubmitDeadline);
    auto answer = masternode::SubmitTaskResult(call_ctx, *conn, req);
    tell(TaskEvent::Kind::kSubmitted, req.TaskID,
         !answer.ok() ? answer.error().message() : answer->Accepted ? kOutcomeAccepted : kOutcomeRefused);
    if (answer.ok()) {
      if (answer->Accepted || !isUnknownWorker(answer->Message)) return answer;
      last = core::Errorf(kErrUnknownWorker, answer->Message);
      needRegister_ = true;
      continue;
    }
    last = answer.error();
    if (loop_ctx->Done()) return last;
    // Register afresh only when the connection is gone or the master forgot us; any other
    // retryable status is tried again on the same registration.
    if (h2grpc::IsConnectionFailure(last) || isUnknownWorker(last.message())) {
      needRegister_ = true;
      continue;
    }
    if (shouldRetrySubmit(last) || core::RpcCodeOf(last) == h2grpc::kCanceled) continue;
    return last;
  }
  retry_later = true;
  return last;
}

}  // namespace zelvorant::mining
