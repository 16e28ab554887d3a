// Unary GetTask round trips on loopback against a real zelvorant-devmaster with an empty queue, on one
// warm connection shared by 1 or 4 threads:
//  - BM_MasternodeGetTask: the worker's own call (masternode::GetTask: JSON codec, h2grpc channel);
//  - BM_ChannelUnaryCall: the same request as pre-encoded bytes through h2grpc::Channel::UnaryCall;
//  - BM_GrpcCppGenericUnary: the gRPC C++ generic stub, for comparison (when built with gRPC C++).
//
//   zv_bench_h2grpc --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// call_us is the wall time of one call as each thread saw it; items_per_second is calls per second
// of all threads together.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#ifdef ZV_BENCH_WITH_GRPCPP
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#endif

#include "bench/peers.hpp"
#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/masternode/masternode.hpp"
#include "pkg/rpcjson/rpcjson.hpp"

namespace {

using namespace zelvorant;

constexpr char kMethod[] = "/zelvorant.master.v1.MasterNodeService/GetTask";
constexpr auto kCallDeadline = std::chrono::seconds(8);

const std::string& masterAddr() {
  static bench::tempDir dir;
  static bench::devMaster dm(dir, {"--tasks", "0"});
  return dm.grpcAddr;
}

masternode::GetTaskRequest request() {
  masternode::GetTaskRequest req;
  req.WorkerID = "worker-bench";
  req.NodeID = "bench-node";
  return req;
}

std::shared_ptr<h2grpc::Channel> channel() {
  static std::shared_ptr<h2grpc::Channel> ch = [] {
    auto c = h2grpc::Channel::Dial(masterAddr(), {.CodecName = std::string(rpcjson::kCodecName)});
    if (!c.ok()) bench::die(c.error().message());
    return *c;
  }();
  return ch;
}

// Wall time of one call as each thread saw it, averaged over the threads (with several threads
// the "Time" column is wall time over the calls of all threads, that is, inverse throughput).
// cpu_us_per_call: CPU time of the whole process (every thread: callers, the channel's I/O thread,
// gRPC C++'s own threads) per call, as thread 0 saw it over its loop.
class callTimer {
 public:
  callTimer() : start_(std::chrono::steady_clock::now()), cpu_(processCPUMicros()) {}
  void Report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    const double calls = static_cast<double>(state.iterations());
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_).count();
    state.counters["call_us"] = benchmark::Counter(us / calls, benchmark::Counter::kAvgThreads);
    state.counters["cpu_us_per_call"] =
        state.thread_index() == 0 ? (processCPUMicros() - cpu_) / (calls * state.threads()) : 0.0;
    state.SetItemsProcessed(state.iterations());
  }

 private:
  static double processCPUMicros() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  }
  std::chrono::steady_clock::time_point start_;
  double cpu_;
};

core::ContextPtr callCtx() { return core::Context::WithTimeout(core::Context::Background(), kCallDeadline); }

void BM_MasternodeGetTask(benchmark::State& state) {
  auto ch = channel();
  const auto req = request();
  if (auto warm = masternode::GetTask(callCtx(), *ch, req); !warm.ok()) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  callTimer timer;
  for (auto _ : state) {
    auto r = masternode::GetTask(callCtx(), *ch, req);
    if (!r.ok() || r->HasTask) {
      state.SkipWithError(r.ok() ? "unexpected task" : r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  timer.Report(state);
}
BENCHMARK(BM_MasternodeGetTask)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_ChannelUnaryCall(benchmark::State& state) {
  auto ch = channel();
  const std::string body = masternode::MarshalJSON(request());
  if (auto warm = ch->UnaryCall(callCtx(), kMethod, body); !warm.ok()) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  callTimer timer;
  for (auto _ : state) {
    auto r = ch->UnaryCall(callCtx(), kMethod, body);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  timer.Report(state);
}
BENCHMARK(BM_ChannelUnaryCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

#ifdef ZV_BENCH_WITH_GRPCPP
// Blocking unary call through the generic stub's callback API.
grpc::Status genericCall(grpc::GenericStub& stub, const std::string& body, grpc::ByteBuffer* out) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  stub.UnaryCall(&ctx, kMethod, grpc::StubOptions(), &req, out, [&](grpc::Status s) {
    std::lock_guard l(mu);
    status = std::move(s);
    done = true;
    cv.notify_one();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
  return status;
}

void BM_GrpcCppGenericUnary(benchmark::State& state) {
  static auto grpcChannel = grpc::CreateChannel(masterAddr(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(grpcChannel);
  const std::string body = masternode::MarshalJSON(request());
  grpc::ByteBuffer warm;
  if (auto s = genericCall(stub, body, &warm); !s.ok()) {
    state.SkipWithError(s.error_message().c_str());
    return;
  }
  callTimer timer;
  for (auto _ : state) {
    grpc::ByteBuffer out;
    auto s = genericCall(stub, body, &out);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  timer.Report(state);
}
BENCHMARK(BM_GrpcCppGenericUnary)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);
#endif

}  // namespace

BENCHMARK_MAIN();
