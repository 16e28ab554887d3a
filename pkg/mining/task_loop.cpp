// The task loop: registration kept alive, the owner's gate, the poll, and a task run to its result.
#include "pkg/mining/mining.hpp"

#include <thread>

#include "pkg/mining/service_texts.hpp"
#include "pkg/ollama/ollama.hpp"

namespace zelvorant::mining {

using namespace detail;

std::string InvalidTask(const GetTaskResponse& task) {
  if (auto why = InvalidTaskID(task.TaskID); !why.empty()) return why;
  if (task.Prompt.size() > kMaxPromptBytes) return core::Sprintf(kBadPrompt, static_cast<int64_t>(kMaxPromptBytes));
  return {};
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
          idleCause_ = kIdlePollFailed;
          idleDetail_ = re.error().message();
        }
        report(cb);
        backOff(loop_ctx, "registration", cb);
        continue;
      }
      // Only work that succeeds resets the back-off: a registration that works while every poll
      // fails must not bring the next registration closer.
      needRegister_ = false;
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

    // Not under the loop's context: a Stop must not drop an answer that may already hold a task
    // the master has assigned to us; the stopped loop gives such a task back below. Stop cuts the
    // poll off after its grace.
    auto poll_ctx = core::Context::WithTimeout(run_ctx, opts_.GetTaskDeadline);
    std::shared_ptr<h2grpc::Channel> conn;
    std::string worker_id, session, node;
    {
      core::MutexLock lock(mu_);
      conn = conn_;
      worker_id = workerID_;
      session = sessionID_;
      node = nodeID_;
      if (conn && !worker_id.empty()) {
        polling_ = true;
        pollCtx_ = poll_ctx;
      }
    }
    if (!conn || worker_id.empty()) {
      // A Stop that came between the checks above and this poll; its cancel may not have landed.
      logger_->Printf(kLogLoopEnd, loop_ctx->Done() ? loop_ctx->Cause() : core::Error::Canceled());
      break;
    }

    GetTaskRequest req;
    req.WorkerID = worker_id;
    req.SessionID = session;
    req.NodeID = node;
    auto answer = masternode::GetTask(poll_ctx, *conn, req);
    // Our own deadline, not the Master's answer nor the connection, ended the call.
    const bool slow = !answer.ok() && poll_ctx->Done() && !run_ctx->Done() &&
                      core::RpcCodeOf(answer.error()) == h2grpc::kDeadlineExceeded;
    poll_ctx->Cancel();
    const std::string malformed = answer.ok() && answer->HasTask ? InvalidTask(*answer) : std::string();
    const bool usable_id = answer.ok() && answer->HasTask && InvalidTaskID(answer->TaskID).empty();
    std::shared_ptr<h2grpc::Channel> handoff;
    bool stopped;
    {
      core::MutexLock lock(mu_);
      polling_ = false;
      pollCtx_.reset();
      handoff = std::move(handoffConn_);
      handoffConn_.reset();
      stopped = handoff != nullptr || !listening_.load() || loop_ctx->Done();
      if (!stopped && answer.ok() && answer->HasTask && malformed.empty()) inProgressTaskID_ = answer->TaskID;
    }
    if (stopped) {
      if (usable_id) {
        logger_->Printf(kLogLateTask, answer->TaskID);
        abandonInBackground(handoff ? handoff : conn, worker_id, session, answer->TaskID, handoff != nullptr);
      } else {
        closeLater(std::move(handoff));
      }
      continue;  // the loop ends at its next test
    }
    if (!answer.ok()) {
      // Only our own stop ends the loop; a call the server cancelled is a failure like any other.
      if (run_ctx->Done()) continue;
      const core::Error& err = answer.error();
      logger_->Printf(kLogPollError, err);
      if (slow) {
        // A Master slow to answer is still connected: registering afresh would only strand the
        // task it may have assigned to this registration.
        logger_->Printf(kLogPollSlow, core::FormatDuration(opts_.GetTaskDeadline));
      } else if (h2grpc::IsConnectionFailure(err) || isUnknownWorker(err.message())) {
        needRegister_ = true;
      }
      {
        core::MutexLock lock(mu_);
        activityMessage_ = slow ? kMsgMasterSlow : kMsgConnError;
        phase_ = kPhaseListening;
        currentTaskID_.clear();
        idleCause_ = slow ? kIdlePollSlow : kIdlePollFailed;
        idleDetail_ = err.message();
      }
      // Reported by the back-off, with its next try: the row never reads as connected meanwhile.
      backOff(loop_ctx, slow ? "slow poll" : "poll", cb);
      continue;
    }
    if (!malformed.empty()) {
      // Never run nor kept: a result without a usable task id could never be settled.
      logger_->Printf(kLogMalformed, malformed, answer->TaskID.substr(0, 64));
      if (usable_id) abandonTask(conn, worker_id, session, answer->TaskID);
      {
        core::MutexLock lock(mu_);
        activityMessage_ = kMsgMalformedTask;
        phase_ = kPhaseListening;
        currentTaskID_.clear();
      }
      report(cb);
      backOff(loop_ctx, "malformed task", cb);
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
    failures_ = 0;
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
  std::unique_ptr<NodeOwnership> owner;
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
    owner = std::move(owner_);
    forgetRegistrationAndShowStopped();
  }
  owner.reset();
  if (conn && !task_id.empty() && !worker_id.empty()) {
    abandonInBackground(std::move(conn), worker_id, session_id, task_id, true);
  } else {
    closeLater(std::move(conn));
  }
  if (!task_id.empty()) tell(TaskEvent::Kind::kGivenBack, task_id, kGivenBackStopped);
  report(cb);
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

}  // namespace zelvorant::mining
