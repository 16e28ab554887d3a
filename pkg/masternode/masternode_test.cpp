/*
 * Checks the JSON form of the masternode records and the behaviour of their calls. The Wire and
 * Codec tests work on text inside the test process. The AgainstDevMaster tests each start their
 * own server process, dial a JSON channel to it and read /_dev/state over HTTP to see what
 * arrived. Faults set through the same admin port delay, fail or freeze gRPC calls. Tests that
 * interrupt a call use a second thread, which waits until the server reports an open connection
 * and then acts while the main thread is blocked in the call.
 */
#include "pkg/masternode/masternode.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "pkg/masternode/devmaster_peer.hpp"
#include "pkg/rpcjson/rpcjson.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::masternode {
namespace {

using namespace std::chrono_literals;
using testing::DevMaster;

// ---- JSON forms ------------------------------------------------------------------------------

TEST(Wire, RequestsAreWrittenInTableOrderWithGoEscapes) {
  RegisterWorkerRequest reg{.WorkerID = "worker-0b8f6c1e-3c0a-4d5e-9f7a-1b2c3d4e5f60",
                            .UserID = "ana@example.com",
                            .SessionID = "",
                            .NodeID = "node-1",
                            .OS = "macOS 14.2 x86_64",
                            .GPUModel = "Radeon <Pro> 5500M & \"co\"",
                            .VRAMGB = 8,
                            .HardwareScore = 640};
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  SubmitTaskResultRequest sub{.WorkerID = "w",
                              .SessionID = "s",
                              .NodeID = "n",
                              .TaskID = "task-000001",
                              .OutputText = "a\nb\t\xE2\x80\xA8",
                              .ComputeMillis = 9007199254740993,
                              .PromptTokens = 120,
                              .CompletionTokens = 0};
  RegisterWorkerRequest small = reg;
  small.VRAMGB = 10.5;
  // Below 1e-6 and from 1e21 up, numbers switch to exponent form. The exponent has no leading
  // zero, so the text is 1e-7 and not 1e-07, and a large one carries a plus sign: 1e+21.
  RegisterWorkerRequest tiny = reg;
  tiny.VRAMGB = 1e-7;
  RegisterWorkerRequest huge = reg;
  huge.VRAMGB = 1e21;
  // Compares only the part that differs between the copies. The key must be present: with no
  // match, find gives npos and substr throws.
  auto tail = [](const std::string& s) { return s.substr(s.find("\"vram_gb\"")); };
  const Case cases[] = {
      {"register",
       MarshalJSON(reg),
       R"({"worker_id":"worker-0b8f6c1e-3c0a-4d5e-9f7a-1b2c3d4e5f60","user_id":"ana@example.com","session_id":"",)"
       R"("node_id":"node-1","os":"macOS 14.2 x86_64","gpu_model":"Radeon \u003cPro\u003e 5500M \u0026 \"co\"",)"
       R"("vram_gb":8,"hardware_score":640})"},
      {"fraction", tail(MarshalJSON(small)), R"("vram_gb":10.5,"hardware_score":640})"},
      {"below 1e-6", tail(MarshalJSON(tiny)), R"("vram_gb":1e-7,"hardware_score":640})"},
      {"from 1e21", tail(MarshalJSON(huge)), R"("vram_gb":1e+21,"hardware_score":640})"},
      {"get task", MarshalJSON(GetTaskRequest{.WorkerID = "w", .SessionID = "", .NodeID = ""}),
       R"({"worker_id":"w","session_id":"","node_id":""})"},
      {"submit", MarshalJSON(sub),
       R"({"worker_id":"w","session_id":"s","node_id":"n","task_id":"task-000001","output_text":"a\nb\t\u2028",)"
       R"("compute_millis":9007199254740993,"prompt_tokens":120,"completion_tokens":0})"},
      {"abandon", MarshalJSON(AbandonTaskRequest{.WorkerID = "w", .SessionID = "s", .TaskID = "t"}),
       R"({"worker_id":"w","session_id":"s","task_id":"t"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the trace names the case that
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Wire, GetTaskAnswersDecodeLeniently) {
  struct Case {
    std::string name;
    std::string json;
    GetTaskResponse want;
  };
  // An empty want means that all fields keep their defaults. In the exact-key case the folded
  // spelling comes first in the text, yet task_id must win, so the result does not follow from
  // first-match order.
  const Case cases[] = {
      {"only has_task false", R"({"has_task":false})", {}},
      {"null and missing", R"({"has_task":null,"task_id":null})", {}},
      {"top-level null", "null", {}},
      {"full",
       R"({"has_task":true,"task_id":"task-000001","prompt":"Say \u003chi\u003e","assigned_at_utc":"2025-01-02T03:04:05.678Z","queue_size":4})",
       {.HasTask = true,
        .TaskID = "task-000001",
        .Prompt = "Say <hi>",
        .Assigned = "2025-01-02T03:04:05.678Z",
        .WaitHint = 0,
        .QueueSize = 4}},
      {"no task", R"({"has_task":false,"wait_hint_ms":1000,"queue_size":0})", {.WaitHint = 1000}},
      {"case-insensitive keys and unknown members",
       R"({"HAS_TASK":true,"Task_Id":"t","extra":[1,{"x":2}],"Queue_Size":2})",
       {.HasTask = true, .TaskID = "t", .QueueSize = 2}},
      {"exact key wins", R"({"Task_ID":"folded","task_id":"exact"})", {.TaskID = "exact"}},
      {"white space", " {\n \"queue_size\" : 7 } ", {.QueueSize = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalGetTaskResponse(c.json);
    // ASSERT, not EXPECT, because the comparisons below read the value, which exists only on
    // success.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->HasTask, c.want.HasTask);
    EXPECT_EQ(r->TaskID, c.want.TaskID);
    EXPECT_EQ(r->Prompt, c.want.Prompt);
    EXPECT_EQ(r->Assigned, c.want.Assigned);
    EXPECT_EQ(r->WaitHint, c.want.WaitHint);
    EXPECT_EQ(r->QueueSize, c.want.QueueSize);
  }
}

TEST(Wire, AnswersWithAWrongTypeFailToDecode) {
  struct Case {
    std::string name;
    std::string json;
  };
  // No value is coerced: "3", "true" and 1 are refused where another JSON type is due. 2147483648
  // is one more than the largest int32, and {} {} fails because of the text after the first value.
  const Case cases[] = {
      {"queue_size as string", R"({"has_task":false,"queue_size":"3"})"},
      {"has_task as string", R"({"has_task":"true"})"},
      {"has_task as number", R"({"has_task":1})"},
      {"task_id as number", R"({"task_id":12})"},
      {"wait hint with a fraction", R"({"wait_hint_ms":12.5})"},
      {"wait hint beyond int32", R"({"wait_hint_ms":2147483648})"},
      {"queue size as object", R"({"queue_size":{}})"},
      {"array", "[]"},
      {"string", R"("x")"},
      {"not JSON", "{"},
      {"empty", ""},
      {"trailing data", R"({} {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UnmarshalGetTaskResponse(c.json).ok());
  }
  // Pins the exact error text as well. AMemberOfTheWrongTypeFailsTheCall expects the same words
  // behind the RPC prefix.
  auto r = UnmarshalGetTaskResponse(R"({"queue_size":"3"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field queue_size of type int32");
}

TEST(Wire, OtherAnswersDecode) {
  // The capitalised keys match accepted and message through the comparison that ignores letter
  // case.
  auto reg = UnmarshalRegisterWorkerResponse(R"({"Accepted":true,"Message":"worker registered"})");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg->Accepted);
  EXPECT_EQ(reg->Message, "worker registered");

  auto sub = UnmarshalSubmitTaskResultResponse(
      R"({"accepted":true,"message":"result accepted","tasks_complete":9007199254740993})");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->Accepted);
  EXPECT_EQ(sub->TasksComplete, 9007199254740993);
  EXPECT_FALSE(UnmarshalSubmitTaskResultResponse(R"({"tasks_complete":"1"})").ok());
  // 1.0 is refused although its value is whole: an integer field needs a number written without a
  // fraction.
  EXPECT_FALSE(UnmarshalSubmitTaskResultResponse(R"({"tasks_complete":1.0})").ok());

  auto ab = UnmarshalAbandonTaskResponse(R"({"ok":true,"message":"task released"})");
  ASSERT_TRUE(ab.ok());
  EXPECT_TRUE(ab->Ok);
  EXPECT_FALSE(UnmarshalAbandonTaskResponse(R"({"ok":"yes"})").ok());
}

// A one-field message that exercises the codec apart from the masternode records.
struct noteMessage : rpcjson::Message {
  std::string note;
  void WriteJSON(core::JsonWriter& w) const override { w.BeginObject().Member("note", note).EndObject(); }
  core::Result<void> ReadJSON(const core::Json& j) override { return core::ReadString(j, "note", note); }
};

TEST(Codec, CarriesJsonObjects) {
  const rpcjson::Codec c;
  EXPECT_EQ(c.Name(), "json");

  noteMessage m;
  m.note = "a<b";
  auto one = c.Marshal(m);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, R"({"note":"a\u003cb"})");

  noteMessage back;
  ASSERT_TRUE(c.Unmarshal(R"({"note":"x"})", back).ok());
  EXPECT_EQ(back.note, "x");
  // null succeeds and touches nothing: note keeps the "x" from the decode before it, so decoding
  // does not reset a reused message.
  EXPECT_TRUE(rpcjson::Codec().Unmarshal("null", back).ok());
  EXPECT_EQ(back.note, "x");
  auto bad = rpcjson::Codec().Unmarshal("[1]", back);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into Go value of type message");

  // A message that is not a JSON message is refused, not guessed at.
  h2grpc::Message plain;
  EXPECT_FALSE(c.Marshal(plain).ok());
  EXPECT_FALSE(c.Unmarshal("{}", plain).ok());
}

// Carries one double, the kind of field where a value without a JSON form can occur; among the
// service's records that is VRAMGB.
struct numberMessage : rpcjson::Message {
  double v = 0;
  void WriteJSON(core::JsonWriter& w) const override { w.BeginObject().Member("vram_gb", v).EndObject(); }
  core::Result<void> ReadJSON(const core::Json& j) override { return core::ReadDouble(j, "vram_gb", v); }
};

// A number JSON cannot carry fails the call before anything is sent; -0 travels with its sign.
TEST(Codec, NumbersWithoutAJsonFormFailToMarshal) {
  struct Case {
    double v;
    std::string want;  // the message, or the error
    bool ok;
  };
  const Case cases[] = {
      {8, R"({"vram_gb":8})", true},
      {-0.0, R"({"vram_gb":-0})", true},
      {std::nan(""), "json: unsupported value: NaN", false},
      {HUGE_VAL, "json: unsupported value: +Inf", false},
      {-HUGE_VAL, "json: unsupported value: -Inf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    numberMessage m;
    m.v = c.v;
    auto r = rpcjson::Codec().Marshal(m);
    // Settles first which side r holds, so that the next line compares want with the right text:
    // the JSON on success, the error message on failure.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
}

// ---- against zelvorant-devmaster --------------------------------------------------------------

class AgainstDevMaster : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a build without the server program
  // reports these tests as skipped, not failed.
  void SetUp() override {
    if (access(DevMaster::Program().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << DevMaster::Program();
  }

  // On failure this records the error and returns null, so each test checks the pointer before
  // using it. The default address has port 0, which lets the system choose a free port for each
  // server.
  std::unique_ptr<DevMaster> start(std::vector<std::string> args = {}, std::string grpc = "127.0.0.1:0") {
    auto dm = DevMaster::Start(std::move(args), std::move(grpc));
    EXPECT_TRUE(dm.ok()) << dm.error().message();
    return dm.ok() ? std::move(dm).value() : nullptr;
  }

  // Sets the codec name on its own copy of the options, so a test that passes keep-alive values
  // cannot forget it. Dial succeeds even when nobody listens, as UnreachablePeerIsUnavailable
  // shows; connection errors appear on a call.
  static std::shared_ptr<h2grpc::Channel> dial(const std::string& target, h2grpc::Options o = {}) {
    o.CodecName = std::string(rpcjson::kCodecName);
    auto ch = h2grpc::Channel::Dial(target, o);
    EXPECT_TRUE(ch.ok());
    return ch.ok() ? *ch : nullptr;
  }

  // Gives each call its own context, so time spent in one call does not shorten the next.
  static core::ContextPtr within(core::Duration d) { return core::Context::WithTimeout(core::Context::Background(), d); }

  // The server records a call when it ends; a call in progress shows only as an open connection.
  // Waits for that, then a moment for the request to follow the connection.
  static void waitForCallInProgress(DevMaster& dm) {
    // A failed admin request counts as not yet, and the wait goes on.
    testsupport::WaitUntil([&] {
      auto st = dm.Admin("GET", "/_dev/state");
      return st.ok() && (*st)["grpc_connections"].get<int>() > 0;
    });
    std::this_thread::sleep_for(200ms);
  }

  // Gives an empty array when the admin request fails, so callers can loop over the result or poll
  // it without a separate check.
  static core::Json calls(DevMaster& dm) {
    auto st = dm.Admin("GET", "/_dev/state");
    EXPECT_TRUE(st.ok()) << st.error().message();
    return st.ok() ? (*st)["calls"] : core::Json::array();
  }
};

TEST_F(AgainstDevMaster, AllFourMethodsRoundTrip) {
  // One task is submitted and the other abandoned, so the test needs exactly these two.
  auto dm = start({"--tasks", "2"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  const std::string worker = "worker-11111111-2222-4333-8444-555555555555";

  auto reg = RegisterWorker(within(12s), *ch,
                            {.WorkerID = worker,
                             .UserID = "ana@example.com",
                             .SessionID = "",
                             .NodeID = "node-1",
                             .OS = "linux",
                             .GPUModel = "none",
                             .VRAMGB = 0,
                             .HardwareScore = 100});
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_TRUE(reg->Accepted);
  EXPECT_EQ(reg->Message, "worker registered");

  auto task = GetTask(within(8s), *ch, {.WorkerID = worker, .SessionID = "", .NodeID = "node-1"});
  ASSERT_TRUE(task.ok()) << task.error().message();
  ASSERT_TRUE(task->HasTask);
  EXPECT_FALSE(task->TaskID.empty());
  EXPECT_FALSE(task->Prompt.empty());
  EXPECT_FALSE(task->Assigned.empty());
  // Two tasks were queued and one has just been handed out, which leaves 1.
  EXPECT_EQ(task->QueueSize, 1);

  auto sub = SubmitTaskResult(within(45s), *ch,
                              {.WorkerID = worker,
                               .SessionID = "",
                               .NodeID = "node-1",
                               .TaskID = task->TaskID,
                               .OutputText = "<answer> & more",
                               .ComputeMillis = 1234,
                               .PromptTokens = 120,
                               .CompletionTokens = 380});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE(sub->Accepted);
  EXPECT_EQ(sub->Message, "result accepted");
  EXPECT_EQ(sub->TasksComplete, 1);

  auto second = GetTask(within(8s), *ch, {.WorkerID = worker, .SessionID = "", .NodeID = "node-1"});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->HasTask);
  auto ab = AbandonTask(within(12s), *ch, {.WorkerID = worker, .SessionID = "", .TaskID = second->TaskID});
  ASSERT_TRUE(ab.ok()) << ab.error().message();
  EXPECT_TRUE(ab->Ok);
  EXPECT_EQ(ab->Message, "task released");

  auto st = dm->Admin("GET", "/_dev/state");
  ASSERT_TRUE(st.ok());
  // A reference into st, which must stay alive and unchanged while results and cs are in use.
  const auto& results = (*st)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["prompt_tokens"], 120);
  EXPECT_EQ(results[0]["completion_tokens"], 380);
  EXPECT_EQ(results[0]["compute_millis"], 1234);
  EXPECT_EQ(results[0]["output_text"], "<answer> & more");
  const auto& cs = (*st)["calls"];
  // Register, get, submit, get and abandon make five. Index 3 is the second GetTask, whose method
  // name is not compared below.
  ASSERT_EQ(cs.size(), 5u);
  std::set<int> connections;
  for (const auto& c : cs) {
    EXPECT_EQ(c["content_type"], "application/grpc+json");
    EXPECT_EQ(c["te"], "trailers");
    EXPECT_FALSE(c["grpc_timeout"].get<std::string>().empty());
    connections.insert(c["connection"].get<int>());
  }
  EXPECT_EQ(cs[0]["method"], "/zelvorant.master.v1.MasterNodeService/RegisterWorker");
  EXPECT_EQ(cs[1]["method"], "/zelvorant.master.v1.MasterNodeService/GetTask");
  EXPECT_EQ(cs[2]["method"], "/zelvorant.master.v1.MasterNodeService/SubmitTaskResult");
  EXPECT_EQ(cs[4]["method"], "/zelvorant.master.v1.MasterNodeService/AbandonTask");
  // All five calls report the same connection number: the channel reuses its connection instead of
  // dialling for each call.
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(AgainstDevMaster, AnEmptyQueueAnswersWithAWaitHint) {
  // 750 is given on the command line so that the hint seen below must come from the answer and not
  // from a default.
  auto dm = start({"--tasks", "0", "--wait-hint-ms", "750"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  auto r = GetTask(within(8s), *ch, {.WorkerID = "w", .SessionID = "", .NodeID = ""});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->HasTask);
  EXPECT_EQ(r->WaitHint, 750);
  EXPECT_EQ(r->QueueSize, 0);
  EXPECT_TRUE(r->TaskID.empty());
}

TEST_F(AgainstDevMaster, AMemberOfTheWrongTypeFailsTheCall) {
  auto dm = start({"--get-task-wrong-type", "--tasks", "0"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  auto r = GetTask(within(8s), *ch, {.WorkerID = "w", .SessionID = "", .NodeID = ""});
  ASSERT_FALSE(r.ok());
  // The server answers normally here; the failure arises while decoding on the client, and the
  // channel reports it as Internal.
  EXPECT_EQ(core::RpcCodeOf(r.error()), h2grpc::kInternal);
  EXPECT_EQ(r.error().message(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: json: cannot unmarshal "
            "string into field queue_size of type int32");
}

TEST_F(AgainstDevMaster, ServerStatusesArriveWithCodeAndMessage) {
  auto dm = start();
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  struct Case {
    int code;
    std::string message;
  };
  // The last two messages hold a percent sign and the non-ASCII bytes C3 A9. gRPC percent-encodes
  // such bytes in the grpc-message trailer, so they come back unchanged only if they are decoded
  // again.
  const Case cases[] = {{4, "slow"}, {10, "aborted: try again"}, {14, "down for a moment"},
                        {3, "bad request 100% sure"}, {16, "caf\xC3\xA9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // For the first case this builds
    // {"fail":{"SubmitTaskResult":{"code":4,"count":1,"message":"slow"}}}. The faults are set anew
    // in each round, before the call they are meant for.
    core::Json f = {{"fail", {{"SubmitTaskResult", {{"code", c.code}, {"count", 1}, {"message", c.message}}}}}};
    ASSERT_TRUE(dm->SetFaults(f.dump()).ok());
    auto r = SubmitTaskResult(within(45s), *ch, {.WorkerID = "w", .TaskID = "t"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::RpcCodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().rpc_message(), c.message);
    EXPECT_EQ(r.error().message(), "rpc error: code = " + h2grpc::CodeName(c.code) + " desc = " + c.message);
  }
  // An unknown method is Unimplemented, from the server.
  auto u = ch->UnaryCall(within(5s), "/zelvorant.master.v1.MasterNodeService/Nope", "{}");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(core::RpcCodeOf(u.error()), h2grpc::kUnimplemented);
}

TEST_F(AgainstDevMaster, DeadlineIsSentAndEnforced) {
  // The server's delay of 1500 ms is five times the client's limit of 300 ms, so the deadline must
  // end the call first.
  auto dm = start({"--delay", "GetTask=1500"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  auto r = GetTask(within(300ms), *ch, {.WorkerID = "w"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), h2grpc::kDeadlineExceeded);
  core::Json cs;
  // The client returns at its deadline, but the server records a call when it ends, so the entry
  // may show up later and has to be polled for.
  testsupport::WaitUntil([&] {
    cs = calls(*dm);
    return !cs.empty();
  });
  ASSERT_FALSE(cs.empty());
  int left = cs[0]["deadline_ms"].get<int>();
  // The server reports the time it was given. Some of the 300 ms may be used up before sending, so
  // less is fine, but more than 300 or nothing left is not.
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 300);
}

TEST_F(AgainstDevMaster, CancelEndsACallInProgress) {
  auto dm = start({"--delay", "GetTask=10000"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  // This context has no deadline, so before the 10 s delay is over only Cancel can end the call.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // GetTask blocks this thread until the call ends, so the cancel has to come from another one.
  std::thread stopper([&] {
    waitForCallInProgress(*dm);
    ctx->Cancel();
  });
  auto r = GetTask(ctx, *ch, {.WorkerID = "w"});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = context canceled");
  // The connection serves the next call.
  ASSERT_TRUE(dm->SetFaults(R"({"delay_ms":{"GetTask":0}})").ok());
  // Passes only with the delay reset to 0, since the 8 s limit is shorter than the earlier 10 s.
  EXPECT_TRUE(GetTask(within(8s), *ch, {.WorkerID = "w"}).ok());
}

TEST_F(AgainstDevMaster, ConcurrentCallsFromSeveralThreads) {
  auto dm = start({"--tasks", "0"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string w = "worker-" + std::to_string(t);
        auto reg = RegisterWorker(within(12s), *ch, {.WorkerID = w, .UserID = "u"});
        auto task = GetTask(within(8s), *ch, {.WorkerID = w});
        // Counts a round only when both of its calls gave the expected answer. The counter is
        // atomic because six threads raise it.
        if (reg.ok() && reg->Accepted && task.ok() && !task->HasTask) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads times 10 rounds makes 60, so a single bad round shows up in the count.
  EXPECT_EQ(good.load(), 60);
  std::set<int> connections;
  for (const auto& c : calls(*dm)) connections.insert(c["connection"].get<int>());
  // The threads may all make their first call at the same moment, and the channel must still open
  // just one connection for them.
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(AgainstDevMaster, UnreachablePeerIsUnavailable) {
  // Finds a port without a listener: binding to port 0 makes the kernel choose one, getsockname
  // reads it back, and closing the socket frees it again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  auto ch = dial("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto r = RegisterWorker(within(12s), *ch, {.WorkerID = "w"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), h2grpc::kUnavailable);
}

TEST_F(AgainstDevMaster, ReconnectsAfterTheServerRestarts) {
  auto dm = start({"--tasks", "0"});
  ASSERT_TRUE(dm);
  // A copy, because GrpcAddr returns a reference into the object that is replaced further down.
  std::string addr = dm->GrpcAddr();
  auto ch = dial(addr);
  ASSERT_TRUE(GetTask(within(8s), *ch, {.WorkerID = "w"}).ok());
  // Kill waits for the process to end, so the old listener is gone before the next call and the
  // port can be bound again.
  dm->Kill();
  auto down = GetTask(within(8s), *ch, {.WorkerID = "w"});
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(core::RpcCodeOf(down.error()), h2grpc::kUnavailable) << down.error().message();
  // The new server starts on the old address before the assignment destroys the old object, which
  // works because that process is already dead. The channel keeps its target and must find the new
  // server by itself.
  dm = start({"--tasks", "0"}, addr);
  ASSERT_TRUE(dm);
  auto up = GetTask(within(8s), *ch, {.WorkerID = "w"});
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_FALSE(up->HasTask);
}

TEST_F(AgainstDevMaster, DroppedConnectionFailsTheCallInFlightThenReconnects) {
  // The 5 s delay keeps the call open long enough to be cut, and the 20 s deadline lies well
  // beyond it, so Unavailable must come from the dropped connection.
  auto dm = start({"--tasks", "0", "--delay", "GetTask=5000"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  std::thread dropper([&] {
    waitForCallInProgress(*dm);
    auto dropped = dm->Admin("POST", "/_dev/drop-connections");
    // EXPECT is enough here: an ASSERT would leave only this lambda and not the test.
    EXPECT_TRUE(dropped.ok()) << dropped.error().message();
  });
  auto r = GetTask(within(20s), *ch, {.WorkerID = "w"});
  dropper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), h2grpc::kUnavailable) << r.error().message();
  ASSERT_TRUE(dm->SetFaults(R"({"delay_ms":{"GetTask":0}})").ok());
  auto again = GetTask(within(8s), *ch, {.WorkerID = "w"});
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(AgainstDevMaster, FrozenPeerIsDroppedByKeepalive) {
  auto dm = start({"--tasks", "0"});
  ASSERT_TRUE(dm);
  // A ping goes out after 100 ms without traffic and may stay unanswered for 300 ms, so the frozen
  // connection is given up in well under a second.
  auto ch = dial(dm->GrpcAddr(), {.KeepaliveTime = 100ms, .KeepaliveTimeout = 300ms});
  // Makes sure that a working connection exists before the freeze, so the next call meets a silent
  // peer and not a failed connect.
  ASSERT_TRUE(GetTask(within(8s), *ch, {.WorkerID = "w"}).ok());
  ASSERT_TRUE(dm->SetFaults(R"({"freeze_grpc":true})").ok());
  // No deadline: only the keep-alive can end this call.
  auto r = GetTask(core::Context::Background(), *ch, {.WorkerID = "w"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "rpc error: code = Unavailable desc = keepalive ping failed to receive ACK within timeout");
  // The admin port still answers while gRPC is frozen, which is how the freeze can be lifted. The
  // next call then needs a new connection, as the old one was dropped.
  ASSERT_TRUE(dm->SetFaults(R"({"freeze_grpc":false})").ok());
  auto again = GetTask(within(8s), *ch, {.WorkerID = "w"});
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(AgainstDevMaster, TooManyPingsGoAwayEndsTheConnectionGracefully) {
  auto dm = start({"--tasks", "0", "--strict-pings"});
  ASSERT_TRUE(dm);
  // Pings every 50 ms are meant to be too frequent for the strict server. The 5 s timeout keeps
  // the client from giving up on the connection by itself first.
  auto ch = dial(dm->GrpcAddr(), {.KeepaliveTime = 50ms, .KeepaliveTimeout = 5s});
  ASSERT_TRUE(GetTask(within(8s), *ch, {.WorkerID = "w"}).ok());
  // Idle pings earn GOAWAY too_many_pings; the server then closes, and no call is in flight.
  bool gone = testsupport::WaitUntil([&] {
    auto st = dm->Admin("GET", "/_dev/state");
    return st.ok() && (*st)["grpc_connections"].get<int>() == 0;
  });
  ASSERT_TRUE(gone);
  auto r = GetTask(within(8s), *ch, {.WorkerID = "w"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto cs = calls(*dm);
  ASSERT_EQ(cs.size(), 2u);
  // Two calls on two connection numbers prove that the channel dialled again after the server had
  // closed the first connection, without the caller seeing an error.
  EXPECT_NE(cs[0]["connection"], cs[1]["connection"]);
}

TEST_F(AgainstDevMaster, CloseCancelsAndRefusesCalls) {
  auto dm = start({"--tasks", "0", "--delay", "GetTask=10000"});
  ASSERT_TRUE(dm);
  auto ch = dial(dm->GrpcAddr());
  // Closes the channel from a second thread while GetTask is waiting. The call must end with
  // Canceled long before the 10 s delay or its 20 s deadline.
  std::thread closer([&] {
    waitForCallInProgress(*dm);
    ch->Close();
  });
  auto r = GetTask(within(20s), *ch, {.WorkerID = "w"});
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // A closed channel stays closed: where a lost connection is dialled again, a call after Close is
  // refused with Canceled.
  auto later = AbandonTask(within(12s), *ch, {.WorkerID = "w", .TaskID = "t"});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(core::RpcCodeOf(later.error()), h2grpc::kCanceled);
}

}  // namespace
}  // namespace zelvorant::masternode
