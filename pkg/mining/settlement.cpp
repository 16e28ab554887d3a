// Result settlement: results kept until answered, submission rounds, the answer's case, and
// crediting exactly once into the bound user's totals.
#include "pkg/mining/mining.hpp"

#include <thread>

#include "pkg/localstats/localstats.hpp"
#include "pkg/mining/service_texts.hpp"

namespace zelvorant::mining {

using namespace detail;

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
    core::MutexLock lock(mu_);
    unsaved_.push_back(id);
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
    // Retries already spent on this round (or a registration that failed) leave the result kept.
    const Settlement settlement = retry_later ? Settlement::kRetry : SettlementFor(err);
    logger_->Printf(kLogSettlement, id, SettlementName(settlement));
    // The Master's own words, without the transport's wrapping, for the receipt.
    const std::string master_says = err.rpc_message().empty() ? err.message() : err.rpc_message();
    if (settlement == Settlement::kCredited) {
      return creditResult(r, core::Sprintf(kLogAlreadyComplete, id, err.message()), TaskEvent::Kind::kAlreadyCredited,
                          master_says, -1, cb);
    }
    std::string row;
    switch (settlement) {
      case Settlement::kRetry:
        logger_->Printf(kLogPendingKept, id);
        noteIdle(kIdleSubmitFailed, err.message());
        row = core::Sprintf(kMsgSubmitFailed, r.PromptTokens, r.CompletionTokens, err);
        break;
      case Settlement::kSignIn:
        logger_->Printf(kLogSignIn, id);
        noteIdle(kIdleSubmitFailed, err.message());
        row = core::Sprintf(kMsgSignInAgain, r.PromptTokens, r.CompletionTokens);
        break;
      default:
        // The Master refused the result for good: sending it again would not help.
        logger_->Printf(kLogSubmitGone, id, err);
        if (claimSettled(id)) {
          recordTask(false, 0, 0, 0);
          tell(TaskEvent::Kind::kRefused, id, master_says);
        }
        row = core::Sprintf(kMsgSubmitRefused, r.PromptTokens, r.CompletionTokens, err);
        break;
    }
    {
      core::MutexLock lock(mu_);
      activityMessage_ = std::move(row);
      phase_ = kPhaseListening;
      currentTaskID_.clear();
    }
    report(cb);
    return settlement == Settlement::kFinal ? Outcome::kDone : Outcome::kRetryLater;
  }
  if (answer->Accepted) {
    // An acceptance in the words of an earlier credit is still one credit; the receipt says which.
    return creditResult(r, core::Sprintf(kLogDone, id, answer->TasksComplete, answer->Message),
                        IsAlreadyComplete(answer->Message) ? TaskEvent::Kind::kAlreadyCredited
                                                           : TaskEvent::Kind::kCredited,
                        answer->Message, answer->TasksComplete, cb);
  }
  if (IsAlreadyComplete(answer->Message)) {
    // This node computed it and the Master holds it as done: an earlier submission whose answer
    // was lost. That is the credit, counted here once.
    return creditResult(r, core::Sprintf(kLogAlreadyComplete, id, answer->Message), TaskEvent::Kind::kAlreadyCredited,
                        answer->Message, answer->TasksComplete, cb);
  }
  logger_->Printf(kLogRejected, id, answer->Message);
  if (claimSettled(id)) {
    recordTask(false, 0, 0, 0);
    tell(TaskEvent::Kind::kRefused, id, answer->Message);
  }
  {
    core::MutexLock lock(mu_);
    activityMessage_ = kMsgRejected + answer->Message;
    phase_ = kPhaseListening;
    currentTaskID_.clear();
  }
  report(cb);
  return Outcome::kDone;
}

bool Service::claimSettled(const std::string& task_id) {
  bool held, unsaved;
  {
    core::MutexLock lock(mu_);
    held = std::erase_if(pending_, [&](const PendingResult& p) { return p.TaskID == task_id; }) > 0;
    unsaved = std::erase(unsaved_, task_id) > 0;
  }
  auto removed = pendingFile_.Remove(task_id);
  if (!removed.ok()) {
    logger_->Printf(kLogPendingRemoveFailed, task_id, removed.error());
    return held;
  }
  // The file decides between processes: whoever takes the entry out counts it.
  if (*removed || (held && unsaved)) return true;
  logger_->Printf(kLogSettledElsewhere, task_id);
  return false;
}

Service::Outcome Service::creditResult(const PendingResult& r, const std::string& done_line, TaskEvent::Kind step,
                                      const std::string& message, int64_t tasks_complete, const StatusCallback& cb) {
  const std::string& id = r.TaskID;
  if (!claimSettled(id)) {
    if (setListeningUnlessStopped(core::Sprintf(kMsgAlreadyCredited, id))) report(cb);
    return Outcome::kDone;
  }
  tasksCompleted_.fetch_add(1);
  totalTokens_.fetch_add(r.PromptTokens + r.CompletionTokens);
  persistCurrent();
  recordTask(true, r.PromptTokens, r.CompletionTokens, r.ComputeMillis);
  tell(step, id, message, [&](TaskEvent& e) { e.TasksComplete = tasks_complete; });
  setStatus(kPhaseProcessing, kProgressDone, core::Sprintf(kMsgTaskComplete, id, r.PromptTokens, r.CompletionTokens));
  report(cb);
  logger_->Print(done_line);
  std::this_thread::sleep_for(opts_.AcceptedPause);
  // After a Stop during the pause the status already reads "Stopped"; keep it.
  if (setListeningUnlessStopped(kMsgNextAssignment)) report(cb);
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
         !answer.ok()                            ? answer.error().message()
         : answer->Accepted                      ? kOutcomeAccepted
         : IsAlreadyComplete(answer->Message)    ? kOutcomeAlreadyCredited
         : isUnknownWorker(answer->Message)      ? answer->Message
                                                 : kOutcomeRefused);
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
