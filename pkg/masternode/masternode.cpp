/*
 * Turns typed request records into JSON unary calls on an h2grpc channel and decodes the answers
 * back into records. Each public call function fixes a method path and an answer type and hands
 * over to call(), which wraps both records in adapters that the codec can drive. The adapters find
 * the write and read overloads by record type, so a new record needs its overloads before the
 * templates accept it. The Marshal and Unmarshal functions use the same adapters and codec without
 * a channel, so they show the same text that a call carries. No state is kept between calls.
 */
#include "pkg/masternode/masternode.hpp"

#include <initializer_list>

#include "pkg/rpcjson/rpcjson.hpp"

namespace zelvorant::masternode {

namespace {

constexpr std::string_view kRegisterWorkerPath = "/zelvorant.master.v1.MasterNodeService/RegisterWorker";
constexpr std::string_view kGetTaskPath = "/zelvorant.master.v1.MasterNodeService/GetTask";
constexpr std::string_view kSubmitTaskResultPath = "/zelvorant.master.v1.MasterNodeService/SubmitTaskResult";
constexpr std::string_view kAbandonTaskPath = "/zelvorant.master.v1.MasterNodeService/AbandonTask";

// These keys are shared by the write and read overloads, so changing one changes both directions
// at once.
constexpr std::string_view kWorkerID = "worker_id";
constexpr std::string_view kUserID = "user_id";
constexpr std::string_view kSessionID = "session_id";
constexpr std::string_view kNodeID = "node_id";
constexpr std::string_view kOS = "os";
constexpr std::string_view kGPUModel = "gpu_model";
constexpr std::string_view kVRAMGB = "vram_gb";
constexpr std::string_view kHardwareScore = "hardware_score";
constexpr std::string_view kAccepted = "accepted";
constexpr std::string_view kMessage = "message";
constexpr std::string_view kHasTask = "has_task";
constexpr std::string_view kTaskID = "task_id";
constexpr std::string_view kPrompt = "prompt";
constexpr std::string_view kAssigned = "assigned_at_utc";
constexpr std::string_view kWaitHint = "wait_hint_ms";
constexpr std::string_view kQueueSize = "queue_size";
constexpr std::string_view kOutputText = "output_text";
constexpr std::string_view kComputeMillis = "compute_millis";
constexpr std::string_view kPromptTokens = "prompt_tokens";
constexpr std::string_view kCompletionTokens = "completion_tokens";
constexpr std::string_view kTasksComplete = "tasks_complete";
constexpr std::string_view kOk = "ok";

using core::JsonWriter;
using core::Json;
using core::Result;

// The first failure among reads made in order; Go's decoder also stops the record at one error.
Result<void> all(std::initializer_list<Result<void>> reads) {
  // The reads have already run, left to right, when the loop starts, because the braced list is
  // evaluated before the call. A field after a failed one may therefore be set; the loop just
  // picks which error is reported.
  for (const auto& r : reads) {
    if (!r.ok()) return r;
  }
  return core::Ok();
}

// The order of the Member calls is the order on the wire, and the tests compare the whole text, so
// moving a line changes the output.
void write(JsonWriter& w, const RegisterWorkerRequest& m) {
  w.BeginObject()
      .Member(kWorkerID, m.WorkerID)
      .Member(kUserID, m.UserID)
      .Member(kSessionID, m.SessionID)
      .Member(kNodeID, m.NodeID)
      .Member(kOS, m.OS)
      .Member(kGPUModel, m.GPUModel)
      .Member(kVRAMGB, m.VRAMGB)
      .Member(kHardwareScore, m.HardwareScore)
      .EndObject();
}

// The call functions only read answers, but incoming<T> overrides WriteJSON for its record, so
// every answer type needs a write overload to compile.
void write(JsonWriter& w, const RegisterWorkerResponse& m) {
  w.BeginObject().Member(kAccepted, m.Accepted).Member(kMessage, m.Message).EndObject();
}
Result<void> read(const Json& j, RegisterWorkerResponse& m) {
  return all({core::ReadBool(j, kAccepted, m.Accepted), core::ReadString(j, kMessage, m.Message)});
}

void write(JsonWriter& w, const GetTaskRequest& m) {
  w.BeginObject().Member(kWorkerID, m.WorkerID).Member(kSessionID, m.SessionID).Member(kNodeID, m.NodeID).EndObject();
}

void write(JsonWriter& w, const GetTaskResponse& m) {
  w.BeginObject().Member(kHasTask, m.HasTask);
  // The four optional members are left out when empty or 0. has_task and queue_size are written
  // even when false or 0, so a default record gives {"has_task":false,"queue_size":0}.
  if (!m.TaskID.empty()) w.Member(kTaskID, m.TaskID);
  if (!m.Prompt.empty()) w.Member(kPrompt, m.Prompt);
  if (!m.Assigned.empty()) w.Member(kAssigned, m.Assigned);
  if (m.WaitHint != 0) w.Member(kWaitHint, m.WaitHint);
  w.Member(kQueueSize, m.QueueSize).EndObject();
}
Result<void> read(const Json& j, GetTaskResponse& m) {
  return all({core::ReadBool(j, kHasTask, m.HasTask), core::ReadString(j, kTaskID, m.TaskID),
              core::ReadString(j, kPrompt, m.Prompt), core::ReadString(j, kAssigned, m.Assigned),
              core::ReadInt32(j, kWaitHint, m.WaitHint), core::ReadInt32(j, kQueueSize, m.QueueSize)});
}

void write(JsonWriter& w, const SubmitTaskResultRequest& m) {
  w.BeginObject()
      .Member(kWorkerID, m.WorkerID)
      .Member(kSessionID, m.SessionID)
      .Member(kNodeID, m.NodeID)
      .Member(kTaskID, m.TaskID)
      .Member(kOutputText, m.OutputText)
      .Member(kComputeMillis, m.ComputeMillis)
      .Member(kPromptTokens, m.PromptTokens)
      .Member(kCompletionTokens, m.CompletionTokens)
      .EndObject();
}

void write(JsonWriter& w, const SubmitTaskResultResponse& m) {
  w.BeginObject()
      .Member(kAccepted, m.Accepted)
      .Member(kMessage, m.Message)
      .Member(kTasksComplete, m.TasksComplete)
      .EndObject();
}
// tasks_complete is read as a 64-bit integer, so 9007199254740993 (2^53 + 1) arrives exactly; a
// double would round it to 9007199254740992.
Result<void> read(const Json& j, SubmitTaskResultResponse& m) {
  return all({core::ReadBool(j, kAccepted, m.Accepted), core::ReadString(j, kMessage, m.Message),
              core::ReadInt64(j, kTasksComplete, m.TasksComplete)});
}

void write(JsonWriter& w, const AbandonTaskRequest& m) {
  w.BeginObject().Member(kWorkerID, m.WorkerID).Member(kSessionID, m.SessionID).Member(kTaskID, m.TaskID).EndObject();
}

void write(JsonWriter& w, const AbandonTaskResponse& m) {
  w.BeginObject().Member(kOk, m.Ok).Member(kMessage, m.Message).EndObject();
}
Result<void> read(const Json& j, AbandonTaskResponse& m) {
  return all({core::ReadBool(j, kOk, m.Ok), core::ReadString(j, kMessage, m.Message)});
}

// A record as the JSON codec sees it.
template <typename T>
class outgoing final : public rpcjson::Message {
 public:
  explicit outgoing(const T& v) : v_(v) {}
  void WriteJSON(JsonWriter& w) const override { write(w, v_); }
  // Requests have no read overload, so this direction returns an error instead of calling one.
  Result<void> ReadJSON(const Json&) override { return core::Error::New("masternode: outgoing record"); }

 private:
  // Borrowed, not copied: the record must outlive the adapter. In marshal() the adapter is a
  // temporary that lasts until Marshal has returned.
  const T& v_;
};

// Decodes straight into the caller's record. A failed read can leave that record partly filled,
// which is why call() and unmarshal() return the error and drop it.
template <typename T>
class incoming final : public rpcjson::Message {
 public:
  explicit incoming(T& v) : v_(v) {}
  void WriteJSON(JsonWriter& w) const override { write(w, v_); }
  Result<void> ReadJSON(const Json& j) override { return read(j, v_); }

 private:
  T& v_;
};

// Resp comes first among the template parameters so that callers name just the answer type and let
// Req be deduced from the argument.
template <typename Resp, typename Req>
Result<Resp> call(const core::ContextPtr& ctx, h2grpc::Channel& conn, std::string_view path, const Req& req) {
  // Starts from the default values, which are what the caller sees for members the answer leaves
  // out. It is declared before the adapter that refers to it.
  Resp resp;
  outgoing<Req> out(req);
  incoming<Resp> in(resp);
  auto r = conn.Invoke(ctx, path, rpcjson::Codec(), out, in);
  if (!r.ok()) return r.error();
  return resp;
}

// A record with no JSON form, such as VRAMGB = NaN, gives an empty string. That cannot be mistaken
// for a written record, since each of those begins with a brace.
template <typename T>
std::string marshal(const T& m) {
  auto r = rpcjson::Codec().Marshal(outgoing<T>(m));
  return r.ok() ? std::move(r).value() : std::string();
}

// The text null decodes without error and leaves m at its defaults, so success does not prove that
// the peer sent any member.
template <typename T>
Result<T> unmarshal(std::string_view json) {
  T m;
  incoming<T> in(m);
  auto r = rpcjson::Codec().Unmarshal(json, in);
  if (!r.ok()) return r.error();
  return m;
}

}  // namespace

// The compiler does not tie a path to its records: pairing this path with another answer type
// would still build, so the path constant and the type must be changed together.
Result<RegisterWorkerResponse> RegisterWorker(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                              const RegisterWorkerRequest& req) {
  return call<RegisterWorkerResponse>(ctx, conn, kRegisterWorkerPath, req);
}

Result<GetTaskResponse> GetTask(const core::ContextPtr& ctx, h2grpc::Channel& conn, const GetTaskRequest& req) {
  return call<GetTaskResponse>(ctx, conn, kGetTaskPath, req);
}

Result<SubmitTaskResultResponse> SubmitTaskResult(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                                  const SubmitTaskResultRequest& req) {
  return call<SubmitTaskResultResponse>(ctx, conn, kSubmitTaskResultPath, req);
}

Result<AbandonTaskResponse> AbandonTask(const core::ContextPtr& ctx, h2grpc::Channel& conn,
                                        const AbandonTaskRequest& req) {
  return call<AbandonTaskResponse>(ctx, conn, kAbandonTaskPath, req);
}

// Overload resolution on the record type picks the wire form here, while the decoders below need
// distinct names because they differ only in return type.
std::string MarshalJSON(const RegisterWorkerRequest& m) { return marshal(m); }
std::string MarshalJSON(const GetTaskRequest& m) { return marshal(m); }
std::string MarshalJSON(const SubmitTaskResultRequest& m) { return marshal(m); }
std::string MarshalJSON(const AbandonTaskRequest& m) { return marshal(m); }

Result<RegisterWorkerResponse> UnmarshalRegisterWorkerResponse(std::string_view json) {
  return unmarshal<RegisterWorkerResponse>(json);
}
Result<GetTaskResponse> UnmarshalGetTaskResponse(std::string_view json) { return unmarshal<GetTaskResponse>(json); }
Result<SubmitTaskResultResponse> UnmarshalSubmitTaskResultResponse(std::string_view json) {
  return unmarshal<SubmitTaskResultResponse>(json);
}
Result<AbandonTaskResponse> UnmarshalAbandonTaskResponse(std::string_view json) {
  return unmarshal<AbandonTaskResponse>(json);
}

}  // namespace zelvorant::masternode
