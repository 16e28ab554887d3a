// The worker's status: the snapshot handed to the interface and the rows the other units set.
#include "pkg/mining/mining.hpp"

#include "pkg/mining/service_texts.hpp"

namespace zelvorant::mining {

using namespace detail;

// Guards the worker's shared status with mu_: setters change phase, progress and message under the
// lock, and Snapshot copies them out under it. A setter that notifies the interface releases mu_
// before calling report, since report goes through Snapshot, which takes the lock again. ToJSON
// works on such a copy and needs no lock.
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
  // Snapshot copies the idle cause, detail and queue size but does not set Idle, so "why" stays
  // null until something else fills it.
  if (Idle) {
    w.Raw(Idle->ToJSON());
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

int inferenceProgress(int64_t seconds) {
  // Progress creeps from 15 towards 80 over about nine minutes, one point every 8 s.
  int64_t capped = seconds < 0 ? 0 : (seconds < kCreepForSeconds ? seconds : kCreepForSeconds);
  // Whole-number division: 20 s gives 15 + 20 / 8 = 17.
  int64_t progress = kProgressInference + capped / kCreepSeconds;
  return static_cast<int>(progress > kProgressInferenceCap ? kProgressInferenceCap : progress);
}

Status Service::Snapshot() const {
  Status s;
  // Keeps phase, progress and message from the same update; connected_ and listening_ can still
  // change without this lock.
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

// The caller must hold mu_ and first copy any ids it still needs, as endLoop does to give a task
// back.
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
  // Negative means no known queue size: Why::ToJSON then omits the field, while 0 is written as an
  // empty queue.
  queueSize_ = -1;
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

// Reads only the two flags, so it can be called with or without mu_ held.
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
  // Both flags drop before report, so the snapshot it sends already reads as disconnected.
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

// On kStopped, runTaskLoop goes to its next test without a back-off.
Service::Outcome Service::stoppedMeanwhile(const StatusCallback& cb) {
  syncUIAfterUserStop(cb);
  return Outcome::kStopped;
}

}  // namespace zelvorant::mining
