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

constexpr char kMockOutput[] = "[mock-inference] task=%s prompt_bytes=%d";
constexpr char kWorkerPrefix[] = "worker-";

bool isCancellation(const core::Error& err) {
  return core::IsCanceled(err) || core::RpcCodeOf(err) == h2grpc::kCanceled;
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
      .EndObject();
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

int inferenceProgress(int64_t seconds) {
  // Progress creeps from 15 towards 80 over about nine minutes, one point every 8 s.
  int64_t capped = seconds < 0 ? 0 : (seconds < 600 ? seconds : 600);
  int64_t progress = 15 + capped / 8;
  return static_cast<int>(progress > 80 ? 80 : progress);
}

Service::Service(std::shared_ptr<core::Logger> logger, Options options)
    : opts_(options), logger_(std::move(logger)) {}

Service::~Service() {
  core::ContextPtr loop;
  {
    std::lock_guard lock(mu_);
    loop = cancel_;
  }
  if (loop) loop->Cancel();
  std::lock_guard lock(loopMu_);
  if (loop_.joinable()) loop_.join();
}

Status Service::Snapshot() const {
  Status s;
  std::lock_guard lock(mu_);
  s.Connected = connected_.load();
  s.Listening = listening_.load();
  s.TotalTokens = totalTokens_.load();
  s.TasksCompleted = tasksCompleted_.load();
  s.Phase = phase_;
  s.Progress = progress_;
  s.ActivityMessage = activityMessage_;
  s.CurrentTaskID = currentTaskID_;
  return s;
}

void Service::report(const StatusCallback& cb) {
  if (!cb) return;
  cb(Snapshot());
}

void Service::setStatus(std::string_view phase, int progress, std::string message, bool keep_progress) {
  std::lock_guard lock(mu_);
  phase_ = phase;
  if (!keep_progress) progress_ = progress;
  activityMessage_ = std::move(message);
}

bool Service::miningInactive() const { return !listening_.load() && !connected_.load(); }

bool Service::setListeningUnlessStopped(std::string message) {
  std::lock_guard lock(mu_);
  // Stop clears the flags under mu_, so this test and the write below cannot straddle a Stop.
  if (miningInactive()) return false;
  phase_ = kPhaseListening;
  progress_ = 100;
  activityMessage_ = std::move(message);
  currentTaskID_.clear();
  return true;
}

void Service::failDisconnected(const std::string& message, const StatusCallback& cb) {
  {
    std::lock_guard lock(mu_);
    phase_ = kPhaseIdle;
    progress_ = 0;
    activityMessage_ = message;
    currentTaskID_.clear();
  }
  connected_ = false;
  listening_ = false;
  report(cb);
}

void Service::syncUIAfterUserStop(const StatusCallback& cb) {
  {
    std::lock_guard lock(mu_);
    currentTaskID_.clear();
    phase_ = kPhaseIdle;
    progress_ = 0;
    activityMessage_ = kMsgStopped;
  }
  report(cb);
}

core::Result<void> Service::Start(const core::ContextPtr& ctx, const Config& cfg,
                                  const profiler::HardwareProfile& profile, StatusCallback cb) {
  core::ContextPtr handshake = core::Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // A start while another is still in its handshake is refused like one while listening.
    if (listening_.load() || starting_) return core::Error::New(kErrAlreadyMining);
    if (cfg.MasterAddr.empty()) return core::Error::New(kErrNoMaster);
    if (cfg.UserID.empty()) return core::Error::New(kErrNoUser);
    starting_ = true;
    handshakeCtx_ = handshake;
    lastProfile_ = std::make_shared<const profiler::HardwareProfile>(profile);
    phase_ = kPhaseHandshake;
    progress_ = 5;
    activityMessage_ = kMsgConnecting;
  }
  report(cb);
  // Ends a failed handshake; false when a Stop took it away meanwhile.
  auto endHandshake = [this, &handshake] {
    std::lock_guard lock(mu_);
    starting_ = false;
    if (handshakeCtx_ != handshake) return false;
    handshakeCtx_.reset();
    return true;
  };

  // The previous run's loop has been cancelled by Stop; let it finish before a new one starts.
  {
    std::lock_guard lock(loopMu_);
    if (loop_.joinable()) loop_.join();
  }

  rpcjson::Register();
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
    conn->Close();
    logger_->Printf(kLogHandshakeFailed, answer.error());
    // A Stop during the handshake has already set "Stopped"; keep that.
    if (endHandshake()) failDisconnected(kMsgHandshakeFailed, cb);
    return core::Errorf(kErrRegister, answer.error());
  }
  logger_->Printf(kLogHandshakeOk, answer->Accepted, answer->Message);

  core::ContextPtr loop_ctx = core::Context::WithCancel(ctx);
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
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
      connected_ = true;
      phase_ = kPhaseListening;
      progress_ = 100;
      activityMessage_ = kMsgListeningStart;
      listening_ = true;
    }
  }
  if (stopped) {
    conn->Close();
    return core::Errorf(kErrRegister, core::Error::Canceled());
  }
  report(cb);
  {
    std::lock_guard lock(loopMu_);
    loop_ = std::thread([this, loop_ctx, cb] { runTaskLoop(loop_ctx, cb); });
  }
  // Only now may another Start join this loop thread.
  std::lock_guard lock(mu_);
  starting_ = false;
  return core::Ok();
}

void Service::Stop() {
  logger_->Print(kLogDisconnectRequested);
  std::shared_ptr<h2grpc::Channel> conn;
  std::string task_id, worker_id, session_id;
  core::ContextPtr loop, handshake;
  {
    std::lock_guard lock(mu_);
    // Cleared under mu_ so that a Start finishing its handshake cannot set them again afterwards.
    connected_ = false;
    listening_ = false;
    loop = std::move(cancel_);
    cancel_.reset();
    handshake = std::move(handshakeCtx_);
    handshakeCtx_.reset();
    conn = std::move(conn_);
    conn_.reset();
    task_id = core::TrimSpaceCopy(currentTaskID_);
    worker_id = workerID_;
    session_id = sessionID_;
    workerID_.clear();
    masterAddr_.clear();
    registerUID_.clear();
    sessionID_.clear();
    phase_ = kPhaseIdle;
    progress_ = 0;
    activityMessage_ = kMsgStopped;
    currentTaskID_.clear();
  }
  if (loop) loop->Cancel();
  // A stop during a handshake ends it, so a worker the user stopped never starts listening.
  if (handshake) handshake->Cancel();

  if (conn && !task_id.empty() && !worker_id.empty()) {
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
  if (conn) {
    logger_->Printf(kLogDisconnectClose, worker_id);
    conn->Close();
  } else {
    logger_->Printf(kLogDisconnectNone, worker_id);
  }
}

core::Result<void> Service::reconnectMaster(const core::ContextPtr& ctx, const StatusCallback& cb) {
  std::string addr, user, old_worker;
  std::shared_ptr<const profiler::HardwareProfile> profile;
  std::shared_ptr<h2grpc::Channel> old_conn;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
    conn->Close();
    return core::Errorf(kErrReconnectRegister, answer.error());
  }
  if (!answer->Accepted) {
    conn->Close();
    return core::Errorf(kErrReconnectRejected, answer->Message);
  }
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    // A Stop during the re-registration cleared the address; the new connection has no owner then.
    stopped = masterAddr_.empty();
    if (!stopped) {
      conn_ = conn;
      workerID_ = worker_id;
    }
  }
  if (stopped) {
    conn->Close();
    return core::Error::Canceled();
  }
  if (old_conn) old_conn->Close();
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
  std::lock_guard totals(totalsMu_);
  std::string bound;
  {
    std::lock_guard lock(mu_);
    bound = persistKey_;
  }
  const bool unsaved = totalTokens_.load() != savedTokens_ || tasksCompleted_.load() != savedTasks_;
  // Credits earned for the previous user are that user's, whoever comes next.
  if (!bound.empty() && bound != key && unsaved) saveCreditsLocked(bound, kLogStatsSave);
  auto loaded = localstats::LoadMining(email);
  if (!loaded.ok()) logger_->Printf(kLogStatsLoad, loaded.error());
  const localstats::MiningTotals from = loaded.ok() ? *loaded : localstats::MiningTotals{};
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    bound = persistKey_;
  }
  if (key != bound) BindUser(email);
}

void Service::persistCurrent() {
  std::lock_guard totals(totalsMu_);
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = persistKey_;
  }
  if (key.empty()) return;
  saveCreditsLocked(key, kLogStatsSave);
}

void Service::joinStoppedLoop() {
  std::lock_guard loop_lock(loopMu_);
  {
    // A Start sets cancel_ before it takes loopMu_ to start its loop, so with cancel_ clear and
    // loopMu_ held, loop_ can only be a loop that Stop has already cancelled.
    std::lock_guard lock(mu_);
    if (cancel_ || starting_) return;
  }
  if (loop_.joinable()) loop_.join();
}

void Service::FlushAndResetForLogout() {
  // After a Stop, the loop may still be crediting a task whose result the master accepted just
  // before; it must land while this user is still bound.
  joinStoppedLoop();
  std::lock_guard totals(totalsMu_);
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = std::move(persistKey_);
    persistKey_.clear();
  }
  if (!key.empty()) saveCreditsLocked(key, kLogStatsSaveLogout);
  totalTokens_ = 0;
  tasksCompleted_ = 0;
  savedTokens_ = 0;
  savedTasks_ = 0;
}

void Service::runTaskLoop(core::ContextPtr loop_ctx, StatusCallback cb) {
  core::Duration idle_wait{0};
  for (;;) {
    if (loop_ctx->Done()) {
      logger_->Printf(kLogLoopEnd, loop_ctx->Cause());
      return;
    }
    std::shared_ptr<h2grpc::Channel> conn;
    std::string worker_id, session, node;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      worker_id = workerID_;
      session = sessionID_;
      node = nodeID_;
    }
    if (!conn || worker_id.empty()) return;

    GetTaskRequest req;
    req.WorkerID = worker_id;
    req.SessionID = session;
    req.NodeID = node;
    auto poll_ctx = core::Context::WithTimeout(loop_ctx, opts_.GetTaskDeadline);
    auto answer = masternode::GetTask(poll_ctx, *conn, req);
    if (!answer.ok()) {
      if (loop_ctx->Done() || isCancellation(answer.error())) return;
      logger_->Printf(kLogPollError, answer.error());
      {
        std::lock_guard lock(mu_);
        activityMessage_ = kMsgConnError;
        phase_ = kPhaseListening;
        currentTaskID_.clear();
      }
      report(cb);
      if (!core::SleepFor(loop_ctx, opts_.PollErrorPause)) return;
      continue;
    }
    if (answer->HasTask) {
      executeTask(loop_ctx, conn, worker_id, *answer, cb);
      idle_wait = core::Duration(0);
      continue;
    }
    if (idle_wait.count() == 0) {
      idle_wait = std::chrono::milliseconds(answer->WaitHint);
      if (idle_wait < opts_.MinIdleWait) idle_wait = opts_.MinIdleWait;
      if (idle_wait > opts_.MaxIdleWait) idle_wait = opts_.MaxIdleWait;
    }
    logger_->Printf(kLogQueueIdle, answer->QueueSize, core::FormatDuration(idle_wait));
    // A Stop that landed during the poll has already set "Stopped"; do not replace it.
    if (!setListeningUnlessStopped(core::Sprintf(kMsgListeningQueue, answer->QueueSize))) return;
    report(cb);
    if (!core::SleepFor(loop_ctx, idle_wait)) return;
  }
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

void Service::executeTask(const core::ContextPtr& loop_ctx, const std::shared_ptr<h2grpc::Channel>& conn,
                          const std::string& worker_id, const GetTaskResponse& task, const StatusCallback& cb) {
  const std::string& id = task.TaskID;
  logger_->Printf(kLogRecv, id, static_cast<int64_t>(task.Prompt.size()), task.Assigned);
  auto received = core::Clock::now();
  {
    std::lock_guard lock(mu_);
    currentTaskID_ = id;
    phase_ = kPhaseProcessing;
    progress_ = 10;
    activityMessage_ = core::Sprintf(kMsgPreparing, id);
  }
  report(cb);
  std::string host, model;
  core::Duration timeout;
  bool mock;
  {
    std::lock_guard lock(mu_);
    host = ollamaHost_;
    model = ollamaModel_;
    timeout = inferTimeout_.count() > 0 ? inferTimeout_ : opts_.DefaultInferenceTimeout;
    mock = mockInference_;
  }

  std::string output;
  int64_t prompt_tokens = 0, completion_tokens = 0;
  if (mock) {
    logger_->Printf(kLogMock, id);
    if (!core::SleepFor(loop_ctx, opts_.MockInferenceWait)) {
      logger_->Printf(kLogCancel, id);
      if (miningInactive()) {
        syncUIAfterUserStop(cb);
      } else {
        {
          std::lock_guard lock(mu_);
          currentTaskID_.clear();
          phase_ = kPhaseListening;
          progress_ = 100;
          activityMessage_ = kMsgNextAssignment;
        }
        report(cb);
      }
      return;
    }
    output = core::Sprintf(kMockOutput, id, static_cast<int64_t>(task.Prompt.size()));
    prompt_tokens = quarterAtLeastOne(task.Prompt.size());
    completion_tokens = quarterAtLeastOne(output.size());
  } else {
    auto infer_ctx = core::Context::WithTimeout(loop_ctx, timeout);
    setStatus(kPhaseProcessing, 15, core::Sprintf(kMsgOllama, model));
    report(cb);
    auto reporter_ctx = core::Context::WithCancel(infer_ctx);
    std::thread reporter([this, reporter_ctx, model, &cb] { runProgressReporter(reporter_ctx, model, cb); });
    auto result = ollama::Generate(infer_ctx, host, model, task.Prompt);
    reporter_ctx->Cancel();
    reporter.join();
    if (!result.ok()) {
      if (core::IsCanceled(result.error()) || miningInactive()) {
        logger_->Printf(kLogOllamaAborted, id);
        syncUIAfterUserStop(cb);
      } else {
        logger_->Printf(kLogOllamaFailed, id, result.error());
        {
          std::lock_guard lock(mu_);
          activityMessage_ = kMsgOllamaFailed + result.error().message();
          phase_ = kPhaseListening;
          currentTaskID_.clear();
        }
        report(cb);
      }
      return;
    }
    output = std::move(result->Response);
    prompt_tokens = result->PromptTokens;
    completion_tokens = result->CompletionTokens;
  }

  int64_t compute_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - received).count();
  logger_->Printf(kLogInferenceDone, id, compute_ms, static_cast<int64_t>(output.size()), prompt_tokens,
                  completion_tokens);
  if (loop_ctx->Done()) {
    logger_->Printf(kLogSkipSubmit, id, loop_ctx->Err());
    syncUIAfterUserStop(cb);
    return;
  }
  if (miningInactive()) {
    syncUIAfterUserStop(cb);
    return;
  }
  setStatus(kPhaseProcessing, 90, kMsgSubmitting);
  report(cb);
  SubmitTaskResultRequest req;
  {
    std::lock_guard lock(mu_);
    req.SessionID = sessionID_;
    req.NodeID = nodeID_;
  }
  req.TaskID = id;
  req.OutputText = std::move(output);
  req.ComputeMillis = compute_ms;
  req.PromptTokens = prompt_tokens;
  req.CompletionTokens = completion_tokens;
  auto answer = submitTaskResultWithReconnect(loop_ctx, conn, worker_id, std::move(req), cb);
  if (!answer.ok()) {
    const core::Error& err = answer.error();
    if (isCancellation(err) || miningInactive()) {
      logger_->Printf(kLogSubmitAborted, id, err);
      syncUIAfterUserStop(cb);
      return;
    }
    logger_->Printf(kLogSubmitFailed, id, err);
    {
      std::lock_guard lock(mu_);
      activityMessage_ = core::Sprintf(kMsgSubmitFailed, prompt_tokens, completion_tokens, err);
      phase_ = kPhaseListening;
      currentTaskID_.clear();
    }
    report(cb);
    return;
  }
  if (answer->Accepted) {
    tasksCompleted_.fetch_add(1);
    totalTokens_.fetch_add(prompt_tokens + completion_tokens);
    persistCurrent();
    setStatus(kPhaseProcessing, 100, core::Sprintf(kMsgTaskComplete, id, prompt_tokens, completion_tokens));
    report(cb);
    logger_->Printf(kLogDone, id, answer->TasksComplete, answer->Message);
    std::this_thread::sleep_for(opts_.AcceptedPause);
    // After a Stop during the pause the status already reads "Stopped"; keep it.
    if (setListeningUnlessStopped(kMsgNextAssignment)) report(cb);
    return;
  }
  logger_->Printf(kLogRejected, id, answer->Message);
  {
    std::lock_guard lock(mu_);
    activityMessage_ = kMsgRejected + answer->Message;
    phase_ = kPhaseListening;
    currentTaskID_.clear();
  }
  report(cb);
}

core::Result<SubmitTaskResultResponse> Service::submitTaskResultWithReconnect(
    const core::ContextPtr& loop_ctx, std::shared_ptr<h2grpc::Channel> conn, const std::string& worker_id,
    SubmitTaskResultRequest req, const StatusCallback& cb) {
  req.WorkerID = worker_id;
  core::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1) {
      logger_->Printf(kLogSubmitRetry, attempt, req.TaskID, last);
      setStatus(kPhaseProcessing, 88, kMsgReconnecting);
      report(cb);
      auto re = reconnectMaster(loop_ctx, cb);
      if (!re.ok()) return re.error();
      std::lock_guard lock(mu_);
      conn = conn_;
      req.WorkerID = workerID_;
      req.SessionID = sessionID_;
    }
    if (!conn) return core::Error::Canceled();
    auto call_ctx = core::Context::WithTimeout(loop_ctx, opts_.SubmitDeadline);
    auto answer = masternode::SubmitTaskResult(call_ctx, *conn, req);
    if (answer.ok()) return answer;
    last = answer.error();
    if (!shouldRetrySubmit(last)) return last;
  }
  return last;
}

}  // namespace zelvorant::mining
