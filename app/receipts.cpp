// The owner's task receipts and the worker's status explained: the App's side of both.
#include <chrono>
#include <ctime>

#include "app/app.hpp"
#include "app/why.hpp"

namespace zelvorant::app {

namespace {
constexpr char kErrNotLoggedIn[] = "not logged in";
constexpr char kLogReceiptFailed[] = "[ZELVORANT] task receipt not kept: %v";
constexpr int64_t kMillisPerDay = 24LL * 3600 * 1000;

// The switch has no default, so a compiler can warn when a new Kind lacks a case. A value outside
// the enumerators falls through to kReceived.
const char* stepName(mining::TaskEvent::Kind k) {
  using K = mining::TaskEvent::Kind;
  switch (k) {
    case K::kReceived: return receipts::kReceived;
    case K::kComputed: return receipts::kComputed;
    case K::kKept: return receipts::kKept;
    case K::kSubmitted: return receipts::kSubmitted;
    case K::kCredited: return receipts::kCredited;
    case K::kAlreadyCredited: return receipts::kAlreadyCredited;
    case K::kRefused: return receipts::kRefused;
    case K::kGivenBack: return receipts::kGivenBack;
    case K::kLost: return receipts::kLost;
  }
  return receipts::kReceived;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A handler already set by the caller is kept, and then no receipts are written from here. The
// lambda holds the logger by shared_ptr, so it outlives the caller's copy.
mining::Options withReceipts(mining::Options o, const std::shared_ptr<core::Logger>& logger) {
  if (o.Events) return o;
  o.Events = [logger](const mining::TaskEvent& e) {
    receipts::Step s;
    s.TaskID = e.TaskID;
    s.Kind = stepName(e.What);
    s.AtMs = e.AtMs;
    s.Model = e.Model;
    s.PromptBytes = e.PromptBytes;
    s.PromptTokens = e.PromptTokens;
    s.CompletionTokens = e.CompletionTokens;
    s.ComputeMillis = e.ComputeMillis;
    s.TasksComplete = e.TasksComplete;
    s.Text = e.Detail;
    // Filed under the event's own user, not whoever is signed in by now. A failed write is only
    // logged, so the worker carries on.
    auto kept = receipts::Store().Append(e.User, s, e.AtMs);
    if (!kept.ok()) logger->Printf(kLogReceiptFailed, kept.error());
  };
  return o;
}

std::string ReceiptsDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("days", Days).Key("receipts").BeginArray();
  for (const auto& r : Receipts) w.Raw(r.ToJSON());
  w.EndArray().Key("summary").Raw(Summary.ToJSON()).Member("tasksCompleted", TasksCompleted).EndObject();
  return w.Take();
}

// The lock covers just the read of loggedIn_; ExplainIdle runs after its release.
mining::Status App::explained(mining::Status s) {
  bool signed_in;
  {
    core::MutexLock lock(mu_);
    signed_in = loggedIn_;
  }
  s.Idle = ExplainIdle(s, signed_in);
  return s;
}

core::Result<ReceiptsDTO> App::GetReceipts(const std::string& days) {
  ReceiptsDTO dto;
  // Blank input keeps the DTO's default number of days.
  if (!core::TrimSpace(days).empty()) {
    auto parsed = receipts::ParseDays(core::TrimSpace(days));
    if (!parsed.ok()) return parsed.error();
    dto.Days = *parsed;
  }
  std::string email;
  {
    core::MutexLock lock(mu_);
    if (!loggedIn_) {
      if (!restoreErr_.ok()) return restoreErr_;
      return core::Error::New(kErrNotLoggedIn);
    }
    email = email_;
  }
  auto all = receipts::Store().Load(email);
  if (!all.ok()) return all.error();
  // Must come before the loop below, which moves receipts out of the list. The summary thus covers
  // everything loaded, not just the chosen days.
  dto.Summary = receipts::Summarize(*all);
  // With Days = 1 the window starts 86,400,000 ms ago; a receipt is placed by its first step, not
  // by its last.
  const int64_t since = nowMillis() - dto.Days * kMillisPerDay;
  for (auto& r : *all) {
    if (r.FirstAtMs() >= since) dto.Receipts.push_back(std::move(r));
  }
  dto.TasksCompleted = GetMiningStatus().TasksCompleted;
  return dto;
}

// Shares GetReceipts' day window and errors; the summary is not part of the CSV.
core::Result<std::string> App::GetReceiptsCSV(const std::string& days) {
  auto dto = GetReceipts(days);
  if (!dto.ok()) return dto.error();
  return receipts::ToCSV(dto->Receipts);
}

}  // namespace zelvorant::app
