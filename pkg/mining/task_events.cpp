// The worker's account of itself for the owner: the steps of every task (for the receipts) and why
// the loop computes nothing (for the status's Why).
#include <chrono>

#include "pkg/core/strings.hpp"
#include "pkg/mining/mining.hpp"

namespace zelvorant::mining {

namespace {
// The beginnings of the inference client's own failure texts: no answer at all, and an answer of
// 404 (the server does not hold the model).
constexpr std::string_view kOllamaNoAnswer = "ollama request: ";
constexpr std::string_view kOllamaNotFound = "ollama HTTP 404";
constexpr std::string_view kOllamaModelNotFound = "not found";
}  // namespace

std::string Why::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("code", Code).Member("text", Text);
  if (Fix.empty()) {
    w.Key("fix").Null();
  } else {
    w.Member("fix", Fix);
  }
  if (NextTryAtMs > 0) w.Member("nextTryAt", NextTryAtMs);
  if (QueueSize >= 0) w.Member("queueSize", QueueSize);
  w.EndObject();
  return w.Take();
}

const char* inferenceIdleCause(const core::Error& err) {
  if (core::IsDeadlineExceeded(err)) return kIdleInferenceFailed;  // our own time limit, not the engine
  const std::string& m = err.message();
  if (m.rfind(kOllamaNoAnswer, 0) == 0) return kIdleEngineDown;
  if (m.rfind(kOllamaNotFound, 0) == 0 && core::Contains(m, kOllamaModelNotFound)) return kIdleModelMissing;
  return kIdleInferenceFailed;
}

void Service::tell(TaskEvent::Kind what, const std::string& task_id, std::string detail,
                   const std::function<void(TaskEvent&)>& fill) {
  if (!opts_.Events) return;
  TaskEvent e;
  e.What = what;
  e.TaskID = task_id;
  e.Detail = std::move(detail);
  if (fill) fill(e);
  {
    core::MutexLock lock(mu_);
    e.User = persistKey_;
  }
  e.AtMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  opts_.Events(e);
}

void Service::noteIdle(std::string cause, std::string detail, int64_t queue) {
  core::MutexLock lock(mu_);
  idleCause_ = std::move(cause);
  idleDetail_ = std::move(detail);
  queueSize_ = queue;
}

}  // namespace zelvorant::mining
