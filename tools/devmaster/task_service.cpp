/*
 * Turns each incoming gRPC call into a reactor that reads one message, parses it as JSON, passes
 * it to the shared State and sends back one JSON message or an error status. Faults set in State
 * step in on the way: a delay before the work, an injected failure, or an answer lost or held back
 * after the work. The waiting happens on the DelayQueue thread, which then calls back into the
 * reactor. A call is recorded and logged before its closing operation starts, since the reactor
 * may be gone soon after.
 */
#include "tools/devmaster/task_service.hpp"

#include <array>
#include <string_view>

#include "tools/devmaster/log.hpp"

namespace zelvorant::devmaster {
namespace {

constexpr std::string_view kServicePrefix = "/zelvorant.master.v1.MasterNodeService/";
constexpr char kMsgNoRequest[] = "request message missing";
constexpr char kMsgNotJson[] = "request is not a JSON object: ";
constexpr char kMsgUnknownMethod[] = "unknown method ";
constexpr char kMsgInjected[] = "devmaster: injected failure";
constexpr char kMsgCancelled[] = "call cancelled";
constexpr char kMsgReset[] = "devmaster: injected reset";
constexpr char kMsgLost[] = "devmaster: answer lost";
constexpr char kAboutWorker[] = "worker";

// Deadlines this far away mean the client sent none.
constexpr auto kNoDeadline = std::chrono::hours(24 * 365);

// A refusal by which a Master closes a result for good (the worker drops it). NOT_FOUND about the
// worker rather than the task asks it to register again and resubmit.
bool refusesForGood(int code, const std::string& message) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::PERMISSION_DENIED:
      return true;
    // The match is case-sensitive and may sit anywhere in the text: "unknown worker w1" returns
    // false, "no such task" returns true.
    case grpc::StatusCode::NOT_FOUND:
      return message.find(kAboutWorker) == std::string::npos;
    default:
      return false;
  }
}

// Serves one call and owns itself: it is created with new and deleted in OnDone. gRPC calls OnDone
// only after the call has been finished, so callbacks parked in the DelayQueue may hold a bare
// this, provided each path finishes exactly once.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(TaskService& svc, grpc::GenericCallbackServerContext* ctx)
      : svc_(svc), ctx_(ctx) {
    record_.method = ctx->method();
    auto left = ctx->deadline() - std::chrono::system_clock::now();
    record_.deadlineMs =
        left > kNoDeadline ? -1
                           : std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    auto ua = ctx->client_metadata().find("user-agent");
    if (ua != ctx->client_metadata().end()) record_.userAgent.assign(ua->second.data(), ua->second.size());
    // Claimed before the method name is checked, so a call to an unknown method also uses up its
    // wire record and a later call to the same path does not pick it up.
    record_.wire = svc_.state().ClaimWire(record_.method);

    std::string_view path = record_.method;
    // A path of "/zelvorant.master.v1.MasterNodeService/GetTask" gives "GetTask". With any other
    // prefix name_ stays empty, and the log falls back to the full path.
    if (path.substr(0, kServicePrefix.size()) == kServicePrefix) name_ = std::string(path.substr(kServicePrefix.size()));
    if (name_ != "RegisterWorker" && name_ != "GetTask" && name_ != "SubmitTaskResult" &&
        name_ != "AbandonTask") {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kMsgUnknownMethod + record_.method), "");
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read means that the client ended its side without sending a message.
      finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kMsgNoRequest), "");
      return;
    }
    int delay = svc_.state().DelayMs(name_);
    if (delay > 0) {
      svc_.delays().After(std::chrono::milliseconds(delay), [this] { answer(); });
    } else {
      answer();
    }
  }

  void OnDone() override { delete this; }

 private:
  void answer() {
    // The caller may have given up during the delay. Stopping here leaves the task state untouched
    // and uses up no injected failure.
    if (ctx_->IsCancelled()) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, kMsgCancelled), "");
      return;
    }
    std::vector<grpc::Slice> slices;
    std::string text;
    // A message may be spread over several slices. If the dump fails, text stays empty and is
    // refused below as not being JSON.
    if (request_.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    // With exceptions turned off, bad input yields a discarded value that the next line tests.
    Json req = Json::parse(text, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      std::string shown = text.substr(0, 80);
      finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kMsgNotJson + shown), "");
      return;
    }
    // Filled in before any fault is applied, so that the records of injected failures name the
    // worker and task too.
    record_.workerId = Text(req, "worker_id");
    record_.taskId = Text(req, "task_id");
    if (auto inj = svc_.state().TakeInjectedFailure(name_)) {
      if (inj->reset) {
        // The peer sees the stream reset with CANCEL, not a status.
        ctx_->TryCancel();
        finish(grpc::Status(grpc::StatusCode::CANCELLED, kMsgReset), "injected reset");
        return;
      }
      std::string msg = inj->message.empty() ? kMsgInjected : inj->message;
      // ALREADY_EXISTS says the Master holds the result: it does, so the task is not handed out again.
      if (inj->code == grpc::StatusCode::ALREADY_EXISTS && name_ == "SubmitTaskResult") {
        (void)svc_.state().SubmitTaskResult(req);
      }
      // A refusal for good closes the task, as a real Master would; otherwise the sender, asking
      // again, would get the same task back.
      if (name_ == "SubmitTaskResult" && refusesForGood(inj->code, msg)) svc_.state().CloseRefusedTask(req);
      finish(grpc::Status(static_cast<grpc::StatusCode>(inj->code), msg), "injected");
      return;
    }
    RpcReply r;
    if (name_ == "RegisterWorker") {
      r = svc_.state().RegisterWorker(req);
    } else if (name_ == "GetTask") {
      r = svc_.state().GetTask(req);
    } else if (name_ == "SubmitTaskResult") {
      r = svc_.state().SubmitTaskResult(req);
    } else {
      r = svc_.state().AbandonTask(req);
    }
    if (r.code != 0) {
      finish(grpc::Status(static_cast<grpc::StatusCode>(r.code), r.message), r.summary);
      return;
    }
    // Asked only after the work succeeded, so a call that State refuses does not use up a lost
    // answer.
    if (svc_.state().TakeLostAnswer(name_)) {
      // The work is done; the caller never hears of it.
      ctx_->TryCancel();
      finish(grpc::Status(grpc::StatusCode::CANCELLED, kMsgLost), "answer lost " + r.summary);
      return;
    }
    grpc::Slice slice(r.body);
    // Kept in a member because the write goes on after this function returns.
    response_ = grpc::ByteBuffer(&slice, 1);
    record(grpc::Status::OK, r.summary);
    // The work is done (a task assigned); only the answer waits, as on a slow network.
    if (int hold = svc_.state().AnswerDelayMs(name_); hold > 0) {
      svc_.delays().After(std::chrono::milliseconds(hold),
                          [this] { StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK); });
      return;
    }
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  // The record comes first: once Finish is called, OnDone may run on another thread and delete
  // this object.
  void finish(const grpc::Status& status, const std::string& summary) {
    record(status, summary);
    Finish(status);
  }

  void record(const grpc::Status& status, const std::string& summary) {
    record_.code = status.error_code();
    record_.message = status.error_message();
    std::string line = "grpc " + (name_.empty() ? record_.method : name_) +
                       " worker_id=" + record_.workerId + " -> " + std::to_string(record_.code);
    if (!summary.empty()) line += " " + summary;
    svc_.state().RecordCall(record_);
    LogLine(line);
  }

  TaskService& svc_;
  grpc::GenericCallbackServerContext* ctx_;
  std::string name_;
  CallRecord record_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

grpc::ServerGenericBidiReactor* TaskService::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(*this, ctx);
}

// The thread starts inside the constructor and uses the mutex, condition and map at once, so
// thread_ must stay the last member declared.
DelayQueue::DelayQueue() : thread_([this](std::stop_token st) { run(st); }) {}

DelayQueue::~DelayQueue() { Stop(); }

void DelayQueue::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      items_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
      cv_.notify_all();
      return;
    }
  }
  // Reached only after Stop. The lock is already released, so fn may call After again without
  // deadlock.
  fn();
}

// Setting stopped_ and taking the waiting items under one lock means that each callback is either
// in left or run by its own caller, so no call is left unanswered. A callback run here may ask for
// a further delay, as answer does, and then continues at once. Must not be called from a queued
// callback, because the thread would join itself.
void DelayQueue::Stop() {
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    left.swap(items_);
  }
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (auto& [at, fn] : left) fn();
}

// Sleeps until the earliest item is due and runs items one by one, so a slow callback holds up
// those behind it.
void DelayQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (items_.empty()) {
      cv_.wait(lock, stop, [&] { return !items_.empty(); });
      continue;
    }
    auto first = items_.begin();
    // The due time is copied because the map can change while the wait has the lock released. With
    // an item due in 500 ms, a new one due in 100 ms becomes the first entry, ends the wait and is
    // picked up by the next round.
    if (auto due = first->first; due > std::chrono::steady_clock::now()) {
      // Wakes early when an item due sooner arrives.
      cv_.wait_until(lock, stop, due,
                     [&] { return items_.empty() || items_.begin()->first != due; });
      continue;
    }
    // The item is taken out before unlocking, since other threads may change the map while fn
    // runs. Running it unlocked also lets fn queue a new delay.
    auto fn = std::move(first->second);
    items_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace zelvorant::devmaster
