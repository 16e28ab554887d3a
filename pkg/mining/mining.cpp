// The connection: dialling, registration and re-registration, back-off, Start and Stop, and the
// give-back of a task.
#include "pkg/mining/mining.hpp"

#include "pkg/mining/service_texts.hpp"
#include "pkg/rpcjson/rpcjson.hpp"

namespace zelvorant::mining {

using namespace detail;

struct Service::GiveBacks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

core::Result<std::shared_ptr<h2grpc::Channel>> dialMaster(const std::string& target) {
  h2grpc::Options opts;
  opts.CodecName = rpcjson::kCodecName;
  opts.KeepaliveTime = std::chrono::seconds(30);
  opts.KeepaliveTimeout = std::chrono::seconds(20);
  return h2grpc::Channel::Dial(target, opts);
}

core::Duration backoffDelay(int failures, core::Duration base, core::Duration max, double jitter, double u) {
  if (failures < 1) failures = 1;
  core::Duration d = base;
  for (int i = 1; i < failures && d < max; ++i) d *= 2;
  if (d > max) d = max;
  double scale = 1.0 + jitter * (2.0 * u - 1.0);
  return std::chrono::duration_cast<core::Duration>(std::chrono::duration<double, std::nano>(d.count() * scale));
}

Service::Service(std::shared_ptr<core::Logger> logger, Options options)
    : opts_(options),
      logger_(std::move(logger)),
      pendingFile_(opts_.PendingPath, opts_.Pending),
      giveBacks_(std::make_shared<GiveBacks>()) {}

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

core::Result<void> Service::Start(const core::ContextPtr& ctx, const Config& cfg,
                                  const profiler::HardwareProfile& profile, StatusCallback cb) {
  core::ContextPtr handshake = core::Context::WithCancel(ctx);
  {
    core::MutexLock lock(mu_);
    // A start while another is still in its handshake is refused like one while listening.
    if (listening_.load() || starting_) return core::Error::New(kErrAlreadyMining);
    if (cfg.MasterAddr.empty()) return core::Error::New(kErrNoMaster);
    if (cfg.UserID.empty()) return core::Error::New(kErrNoUser);
  }
  // One worker per node and configuration folder: two would both submit (and count) the same
  // pending results. Without a configuration folder nothing is shared, so nothing is owned.
  std::unique_ptr<NodeOwnership> owner;
  if (auto pending_path = pendingFile_.Path(); pending_path.ok()) {
    auto claimed = NodeOwnership::Claim(core::DirName(*pending_path), cfg.NodeID);
    if (!claimed.ok()) {
      logger_->Printf(kLogOwnerRefused, claimed.error());
      return claimed.error();
    }
    owner = std::move(claimed).value();
  }
  {
    core::MutexLock lock(mu_);
    if (listening_.load() || starting_) return core::Error::New(kErrAlreadyMining);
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
      owner_ = std::move(owner);
      pending_ = std::move(waiting);
      unsaved_.clear();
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
  core::ContextPtr loop, handshake, poll;
  std::unique_ptr<NodeOwnership> owner;
  bool polling = false;
  {
    core::MutexLock lock(mu_);
    owner = std::move(owner_);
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
    if (polling) {
      handoffConn_ = conn;
      poll = pollCtx_;
    }
    forgetRegistrationAndShowStopped();
  }
  if (loop) loop->Cancel();
  // A stop during a handshake ends it, so a worker the user stopped never starts listening.
  if (handshake) handshake->Cancel();
  if (poll) {
    // The poll may still bring a task (given back by the loop), but only for a moment: a silent
    // Master must not hold the stop, nor a sign-out that waits for the loop.
    std::thread([poll, grace = opts_.StopGrace] {
      core::SleepFor(poll, grace);
      poll->Cancel();
    }).detach();
  }
  owner.reset();

  const bool give_back = conn && !task_id.empty() && !worker_id.empty();
  if (conn) logger_->Printf(kLogDisconnectClose, worker_id);
  if (!conn) logger_->Printf(kLogDisconnectNone, worker_id);
  if (give_back) {
    abandonInBackground(conn, worker_id, session_id, task_id, !polling);
  } else if (conn && !polling) {
    closeLater(conn);
  }
  if (!task_id.empty()) tell(TaskEvent::Kind::kGivenBack, task_id, kGivenBackStopped);
}

bool Service::WaitGiveBacks(core::Duration max) {
  std::unique_lock lock(giveBacks_->mu);
  return giveBacks_->cv.wait_for(lock, max, [&] { return giveBacks_->running == 0; });
}

void Service::abandonInBackground(std::shared_ptr<h2grpc::Channel> conn, const std::string& worker_id,
                                  const std::string& session_id, const std::string& task_id, bool close) {
  auto gb = giveBacks_;
  {
    std::lock_guard lock(gb->mu);
    ++gb->running;
  }
  // Only shared and copied state: the thread may outlive this service.
  std::thread([gb, conn = std::move(conn), logger = logger_, deadline = opts_.AbandonDeadline, worker_id, session_id,
               task_id, close] {
    auto ctx = core::Context::WithTimeout(core::Context::Background(), deadline);
    AbandonTaskRequest req;
    req.WorkerID = worker_id;
    req.SessionID = session_id;
    req.TaskID = task_id;
    auto answer = masternode::AbandonTask(ctx, *conn, req);
    if (!answer.ok()) {
      logger->Printf(kLogAbandonErr, task_id, answer.error());
    } else if (!answer->Ok) {
      logger->Printf(kLogAbandonRefused, task_id, answer->Message);
    } else {
      logger->Printf(kLogAbandonOk, task_id, answer->Message);
    }
    if (close) conn->Close();
    {
      std::lock_guard lock(gb->mu);
      --gb->running;
    }
    gb->cv.notify_all();
  }).detach();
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

bool Service::backOff(const core::ContextPtr& loop_ctx, const std::string& reason, const StatusCallback& cb) {
  ++failures_;
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  core::Duration d = backoffDelay(failures_, opts_.BackoffBase, opts_.BackoffMax, opts_.BackoffJitter, u);
  int64_t at = unixMillisNow() + std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  logger_->Printf(kLogBackoff, static_cast<int64_t>(failures_),
                  core::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d)), reason);
  // Set with the next try's time, so a RetryNow prompted by that time always finds the wait.
  auto wait = core::Context::WithCancel(loop_ctx);
  bool active;
  {
    core::MutexLock lock(mu_);
    active = listening_.load();
    if (active) {
      nextTryAtMs_ = at;
      retryWait_ = wait;
    }
  }
  if (!active) return false;
  report(cb);
  core::SleepFor(wait, d);
  wait->Cancel();
  {
    core::MutexLock lock(mu_);
    nextTryAtMs_ = 0;
    retryWait_.reset();
  }
  return !loop_ctx->Done();
}

bool Service::RetryNow() {
  core::ContextPtr wait;
  {
    core::MutexLock lock(mu_);
    wait = retryWait_;
  }
  if (!wait) return false;
  logger_->Print(kLogRetryNow);
  wait->Cancel();
  return true;
}

}  // namespace zelvorant::mining
