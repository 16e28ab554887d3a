// Round trip of one unary GetTask call on loopback against a real zelvorant-devmaster, on one warm
// connection: our h2grpc client, and (when built with gRPC C++) the gRPC C++ generic stub beside
// it in the same run, for comparison.
//
//   zv_h2grpc_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// The devmaster program is taken from ZV_BIN_DIR, or from $ZV_DEVMASTER when set.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef ZV_BENCH_WITH_GRPCPP
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#endif

#include "pkg/core/core.hpp"
#include "pkg/h2grpc/h2grpc.hpp"

namespace {

using namespace zelvorant;

constexpr char kMethod[] = "/zelvorant.master.v1.MasterNodeService/GetTask";
constexpr char kRequest[] = R"({"worker_id":"worker-bench","session_id":"","node_id":"bench-node"})";

// One devmaster for the whole run, with an empty queue so every GetTask answers the same way.
class devMaster {
 public:
  static devMaster& Get() {
    static devMaster d;
    return d;
  }
  const std::string& Addr() const { return addr_; }
  ~devMaster() {
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
  }

 private:
  devMaster() {
    std::string prog = core::Getenv("ZV_DEVMASTER");
    if (prog.empty()) prog = std::string(ZV_BIN_DIR) + "/zelvorant-devmaster";
    int p[2];
    if (pipe(p) != 0) std::abort();
    core::ProcessOptions launch;
    launch.argv = {prog, "--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0", "--tasks", "0"};
    launch.stdout_mode = core::Output::kFd;
    launch.stdout_fd = p[1];
    launch.stderr_mode = core::Output::kDiscard;
    auto c = core::Child::Start(launch);
    close(p[1]);
    if (!c.ok()) {
      std::fprintf(stderr, "cannot start %s: %s\n", prog.c_str(), c.error().message().c_str());
      std::exit(1);
    }
    child_ = std::move(c).value();
    out_ = p[0];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "devmaster did not get ready\n");
        std::exit(1);
      }
      line.append(buf, static_cast<size_t>(n));
    }
    auto at = line.find("grpc=");
    addr_ = line.substr(at + 5, line.find(' ', at) - at - 5);
  }
  std::unique_ptr<core::Child> child_;
  int out_ = -1;  // stays open: the child may still write
  std::string addr_;
};

// One warm channel shared by every benchmark thread.
std::shared_ptr<h2grpc::Channel> ourChannel() {
  static std::shared_ptr<h2grpc::Channel> ch = [] {
    auto c = h2grpc::Channel::Dial(devMaster::Get().Addr(), {.CodecName = "json"});
    return c.ok() ? *c : nullptr;
  }();
  return ch;
}

void BM_H2grpcUnaryGetTask(benchmark::State& state) {
  auto ch = ourChannel();
  auto bg = core::Context::Background();
  auto warm = ch->UnaryCall(core::Context::WithTimeout(bg, std::chrono::seconds(8)), kMethod, kRequest);
  if (!warm.ok()) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = ch->UnaryCall(core::Context::WithTimeout(bg, std::chrono::seconds(8)), kMethod, kRequest);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.value());
  }
}
BENCHMARK(BM_H2grpcUnaryGetTask)->UseRealTime()->Threads(1)->Threads(6);

#ifdef ZV_BENCH_WITH_GRPCPP
void BM_GrpcCppGenericUnaryGetTask(benchmark::State& state) {
  static auto channel = grpc::CreateChannel(devMaster::Get().Addr(), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  auto call = [&](grpc::ByteBuffer* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(8));
    grpc::Slice slice{std::string(kRequest)};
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
  };
  grpc::ByteBuffer warm;
  if (auto s = call(&warm); !s.ok()) {
    state.SkipWithError(s.error_message().c_str());
    return;
  }
  for (auto _ : state) {
    grpc::ByteBuffer out;
    auto s = call(&out);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_GrpcCppGenericUnaryGetTask)->UseRealTime()->Threads(1)->Threads(6);
#endif

}  // namespace

BENCHMARK_MAIN();
