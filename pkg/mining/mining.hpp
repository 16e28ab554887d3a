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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/masternode/masternode.hpp"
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

  // {"connected":…,"listening":…,"totalTokens":…,"tasksCompleted":…,"phase":…,"progress":…,
  //  "activityMessage":…,"currentTaskId":…}: all eight keys, always.
  std::string ToJSON() const;
};

using StatusCallback = std::function<void(const Status&)>;

// Time limits and pauses; the defaults are the product's. Tests shorten them.
struct Options {
  core::Duration RegisterDeadline = std::chrono::seconds(12);
  core::Duration ReconnectRegisterDeadline = std::chrono::seconds(15);
  core::Duration GetTaskDeadline = std::chrono::seconds(8);
  core::Duration SubmitDeadline = std::chrono::seconds(45);
  core::Duration AbandonDeadline = std::chrono::seconds(12);
  core::Duration PollErrorPause = std::chrono::seconds(2);
  core::Duration MinIdleWait = std::chrono::milliseconds(500);
  core::Duration MaxIdleWait = std::chrono::seconds(3);
  core::Duration MockInferenceWait = std::chrono::milliseconds(400);
  core::Duration AcceptedPause = std::chrono::milliseconds(400);
  core::Duration ProgressInterval = std::chrono::seconds(3);
  core::Duration DefaultInferenceTimeout = std::chrono::minutes(90);
};

// Opens the client connection to the Master Node: lazy h2c with the "json" codec forced and the
// keep-alive of the protocol. Fails only on a target that cannot be parsed.
[[nodiscard]] core::Result<std::shared_ptr<h2grpc::Channel>> dialMaster(const std::string& target);

// Whether a failed submission is worth another attempt after a fresh registration.
bool shouldRetrySubmit(const core::Error& err);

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
  void Stop();

  // Binds the totals to the user (normalised email): loads the stored figures; credits not yet
  // saved stay with the user they were earned for. A blank email changes nothing.
  void BindUser(std::string_view email);
  // BindUser unless the user is already bound.
  void EnsureUser(std::string_view email);
  // Saves the bound user's credits, forgets the user and zeroes the totals. Call after Stop: it
  // first waits for the stopped task loop to end, so a task credited during the stop is kept.
  void FlushAndResetForLogout();

  Status Snapshot() const;

 private:
  void report(const StatusCallback& cb);
  void failDisconnected(const std::string& message, const StatusCallback& cb);
  void syncUIAfterUserStop(const StatusCallback& cb);
  // Adds the credits not yet in the totals file to the bound user's entry.
  void persistCurrent();
  // REQUIRES totalsMu_. Adds the credits since the last load or save to key's stored entry and
  // takes over the stored figures; on failure logs fail_format and keeps the credits pending.
  void saveCreditsLocked(const std::string& key, const char* fail_format);
  // Joins the task loop thread when Stop has cancelled it; returns at once while mining.
  void joinStoppedLoop();
  [[nodiscard]] core::Result<void> reconnectMaster(const core::ContextPtr& ctx, const StatusCallback& cb);
  bool miningInactive() const;
  // Sets the listening row (progress 100, no task) unless the worker was stopped; false when stopped.
  bool setListeningUnlessStopped(std::string message);
  void runTaskLoop(core::ContextPtr loop_ctx, StatusCallback cb);
  void executeTask(const core::ContextPtr& loop_ctx, const std::shared_ptr<h2grpc::Channel>& conn,
                   const std::string& worker_id, const masternode::GetTaskResponse& task,
                   const StatusCallback& cb);
  [[nodiscard]] core::Result<masternode::SubmitTaskResultResponse> submitTaskResultWithReconnect(
      const core::ContextPtr& loop_ctx, std::shared_ptr<h2grpc::Channel> conn, const std::string& worker_id,
      masternode::SubmitTaskResultRequest req, const StatusCallback& cb);
  void runProgressReporter(const core::ContextPtr& ctx, const std::string& model, const StatusCallback& cb);
  // Sets the status fields under mu; keep_progress leaves progress as it is.
  void setStatus(std::string_view phase, int progress, std::string message, bool keep_progress = false);

  const Options opts_;
  const std::shared_ptr<core::Logger> logger_;

  mutable std::mutex mu_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> listening_{false};
  core::ContextPtr cancel_;  // guarded by mu_: the task loop's context, cancelled by Stop
  std::atomic<int64_t> totalTokens_{0};
  std::atomic<int64_t> tasksCompleted_{0};
  // Guarded by mu_:
  std::string phase_ = "idle";
  int progress_ = 0;
  std::string activityMessage_;
  std::string currentTaskID_;
  std::shared_ptr<const profiler::HardwareProfile> lastProfile_;
  std::string workerID_;
  std::shared_ptr<h2grpc::Channel> conn_;
  std::string masterAddr_;
  std::string registerUID_;
  std::string sessionID_;
  std::string nodeID_;
  std::string ollamaHost_;
  std::string ollamaModel_;
  bool mockInference_ = false;
  core::Duration inferTimeout_{0};
  std::string persistKey_;
  bool starting_ = false;             // a handshake is in progress
  core::ContextPtr handshakeCtx_;     // cancelled by a Stop that lands during the handshake

  // Serialises binding, saving and resetting the totals; held across the totals file access, never
  // while mu_ is wanted by the holder for longer than a copy. Guarded by totalsMu_: the figures
  // last loaded or stored for persistKey_. The atomics minus these are credits not yet in the file;
  // the atomics only ever change by adding, so a concurrent credit is never overwritten.
  std::mutex totalsMu_;
  int64_t savedTokens_ = 0;
  int64_t savedTasks_ = 0;

  // The task loop thread of the last successful Start; joined before the next one starts.
  std::mutex loopMu_;
  std::thread loop_;  // guarded by loopMu_
};

}  // namespace zelvorant::mining
