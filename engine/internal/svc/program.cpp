#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace {
constexpr char kLogSupervisorExited[] = "[zelvorant-engine] supervisor exited: %v";
}

Program::Program(engine::Config cfg, engine::SupervisorOptions opts)
    : cfg_(std::move(cfg)), opts_(opts), supervisor_(cfg_, opts_) {}

Program::~Program() { (void)Stop(); }

core::Logger& Program::log() const { return opts_.logger ? *opts_.logger : core::StdLogger(); }

core::Result<void> Program::Start() {
  if (worker_.joinable()) return core::Ok();
  run_ctx_ = core::Context::WithCancel(core::Context::Background());
  worker_ = core::JoiningThread([this, ctx = run_ctx_] {
    auto r = supervisor_.Run(ctx);
    // Run ends with the context's own error when it was cancelled; anything else is a failure
    // worth a line, while the process stays up until the service manager stops it.
    if (!r.ok() && !ctx->Done()) log().Printf(kLogSupervisorExited, r.error());
  });
  return core::Ok();
}

core::Result<void> Program::Stop() {
  if (run_ctx_) run_ctx_->Cancel();
  // Waiting here means the supervisor has killed and reaped its child before the service
  // process can exit.
  if (worker_.joinable()) worker_.join();
  return core::Ok();
}

core::Result<void> RunService(Program& program) {
  if (auto r = program.Start(); !r.ok()) return r;
  WaitStopSignal();
  return program.Stop();
}

}  // namespace zelvorant::svc
