#pragma once
// The Master Node task service zelvorant.master.v1.MasterNodeService: its four request and answer
// records and one call function per method, over an h2grpc::Channel that forces the JSON codec
// (rpcjson, "json").
//
// JSON form written: members in the order of the fields below, no white space, "<" ">" "&" escaped
// as \u003c \u003e \u0026, integers (64-bit too) as bare numbers, keys marked "omitted when empty"
// left out for "" and 0. JSON form read: keys matched exactly, else ignoring letter case; unknown
// members ignored; missing members and null leave the zero value; a member of the wrong JSON type
// fails the whole answer (and so the call, with Internal).

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"

namespace zelvorant::masternode {

struct RegisterWorkerRequest {
  std::string WorkerID{};   // "worker_id"
  std::string UserID{};     // "user_id"
  std::string SessionID{};  // "session_id" (written even when empty)
  std::string NodeID{};     // "node_id"
  std::string OS{};         // "os"
  std::string GPUModel{};   // "gpu_model"
  double VRAMGB = 0;      // "vram_gb"
  int32_t HardwareScore = 0;  // "hardware_score"
};

struct RegisterWorkerResponse {
  bool Accepted = false;  // "accepted"
  std::string Message{};    // "message"
};

struct GetTaskRequest {
  std::string WorkerID{};   // "worker_id"
  std::string SessionID{};  // "session_id"
  std::string NodeID{};     // "node_id"
};

struct GetTaskResponse {
  bool HasTask = false;   // "has_task"
  std::string TaskID{};     // "task_id", omitted when empty
  std::string Prompt{};     // "prompt", omitted when empty
  std::string Assigned{};   // "assigned_at_utc", omitted when empty
  int32_t WaitHint = 0;   // "wait_hint_ms", omitted when empty
  int32_t QueueSize = 0;  // "queue_size"
};

struct SubmitTaskResultRequest {
  std::string WorkerID{};        // "worker_id"
  std::string SessionID{};       // "session_id"
  std::string NodeID{};          // "node_id"
  std::string TaskID{};          // "task_id"
  std::string OutputText{};      // "output_text"
  int64_t ComputeMillis = 0;   // "compute_millis"
  int64_t PromptTokens = 0;    // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
};

struct SubmitTaskResultResponse {
  bool Accepted = false;      // "accepted"
  std::string Message{};        // "message"
  int64_t TasksComplete = 0;  // "tasks_complete"
};

struct AbandonTaskRequest {
  std::string WorkerID{};   // "worker_id"
  std::string SessionID{};  // "session_id"
  std::string TaskID{};     // "task_id"
};

struct AbandonTaskResponse {
  bool Ok = false;      // "ok"
  std::string Message{};  // "message"
};

// One unary call each on "/zelvorant.master.v1.MasterNodeService/<Method>", under ctx (its deadline
// is the call's). Returns the decoded answer, or the call's error (an RPC status error: read the code
// with core::RpcCodeOf). No partial answer is ever returned.
// REQUIRES: conn was dialled with Options::CodecName = rpcjson::kCodecName (the calls' messages are
// JSON texts).
[[nodiscard]] core::Result<RegisterWorkerResponse> RegisterWorker(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                                                  const RegisterWorkerRequest& req);
[[nodiscard]] core::Result<GetTaskResponse> GetTask(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                                    const GetTaskRequest& req);
[[nodiscard]] core::Result<SubmitTaskResultResponse> SubmitTaskResult(const core::ContextPtr& ctx,
                                                                      h2grpc::Channel& conn,
                                                                      const SubmitTaskResultRequest& req);
[[nodiscard]] core::Result<AbandonTaskResponse> AbandonTask(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                                            const AbandonTaskRequest& req);

// The wire forms through the JSON codec, for tests and fuzzing: requests written, answers read.
std::string MarshalJSON(const RegisterWorkerRequest& m);
std::string MarshalJSON(const GetTaskRequest& m);
std::string MarshalJSON(const SubmitTaskResultRequest& m);
std::string MarshalJSON(const AbandonTaskRequest& m);
[[nodiscard]] core::Result<RegisterWorkerResponse> UnmarshalRegisterWorkerResponse(std::string_view json);
[[nodiscard]] core::Result<GetTaskResponse> UnmarshalGetTaskResponse(std::string_view json);
[[nodiscard]] core::Result<SubmitTaskResultResponse> UnmarshalSubmitTaskResultResponse(std::string_view json);
[[nodiscard]] core::Result<AbandonTaskResponse> UnmarshalAbandonTaskResponse(std::string_view json);

}  // namespace zelvorant::masternode
