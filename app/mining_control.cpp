#include "app/app.hpp"
#include "pkg/nodeid/nodeid.hpp"

namespace zelvorant::app {

namespace {
constexpr char kErrNotLoggedIn[] = "not logged in";
constexpr char kErrNodeID[] = "compute node id: %w";
constexpr char kEnvGRPC[] = "ZELVORANT_MASTER_NODE_GRPC_URL";
constexpr char kEnvMasterAddr[] = "ZELVORANT_MASTER_ADDR";
constexpr char kDefaultGRPC[] = "127.0.0.1:8080";
constexpr char kEnvOllamaHost[] = "ZELVORANT_OLLAMA_HOST";
constexpr char kEnvOllamaModel[] = "ZELVORANT_OLLAMA_MODEL";
constexpr char kDefaultOllamaHost[] = "http://127.0.0.1:11434";
constexpr char kDefaultOllamaModel[] = "deepseek-r1:latest";
constexpr char kEnvOllamaTimeout[] = "ZELVORANT_OLLAMA_TIMEOUT";
constexpr auto kDefaultInferenceTimeout = std::chrono::minutes(90);

HardwareProfileDTO toDTO(const profiler::HardwareProfile& p) {
  return HardwareProfileDTO{p.OS, p.GPUModel, p.VRAMGB, p.HardwareScore};
}
}  // namespace

std::string readMasterNodeGRPCAddr() {
  std::string v = core::TrimSpaceCopy(core::Getenv(kEnvGRPC));
  if (v.empty()) v = core::TrimSpaceCopy(core::Getenv(kEnvMasterAddr));
  return v.empty() ? kDefaultGRPC : v;
}

std::pair<std::string, std::string> readOllamaMiningEnv() {
  std::string host = core::TrimSpaceCopy(core::Getenv(kEnvOllamaHost));
  std::string model = core::TrimSpaceCopy(core::Getenv(kEnvOllamaModel));
  return {host.empty() ? kDefaultOllamaHost : host, model.empty() ? kDefaultOllamaModel : model};
}

core::Result<void> App::StartMining() {
  {
    core::MutexLock lock(mu_);
    if (!loggedIn_) {
      if (!restoreErr_.ok()) return restoreErr_;
      return core::Error::New(kErrNotLoggedIn);
    }
  }
  auto hw = RefreshHardwareProfile();
  if (!hw.ok()) return hw.error();
  // The profile just taken, not the stored one: a concurrent refresh may have replaced that.
  profiler::HardwareProfile profile{hw->OS, hw->GPUModel, hw->VRAMGB, hw->HardwareScore};
  std::string user, session;
  {
    core::MutexLock lock(mu_);
    user = mlmUserID_.empty() ? email_ : mlmUserID_;
    session = sessionToken_;
  }
  mining::Config cfg;
  cfg.MasterAddr = readMasterNodeGRPCAddr();
  cfg.UserID = user;
  cfg.SessionID = session;
  auto [host, model] = readOllamaMiningEnv();
  cfg.OllamaHost = host;
  cfg.OllamaModel = model;
  cfg.InferenceTimeout = kDefaultInferenceTimeout;
  auto parsed = core::ParseDuration(core::TrimSpace(core::Getenv(kEnvOllamaTimeout)));
  if (parsed.ok() && parsed->count() > 0) cfg.InferenceTimeout = *parsed;
  auto node = nodeid::Ensure();
  if (!node.ok()) return core::Errorf(kErrNodeID, node.error());
  cfg.NodeID = *node;
  cfg.MockInference = core::Getenv(kEnvInferenceMock) == "1";
  auto sh = shell();
  core::ContextPtr parent = sh ? sh->ctx : core::Context::Background();
  return mining_->Start(parent, cfg, profile, [this](const mining::Status& s) { emit(kEventMiningUpdate, s.ToJSON()); });
}

void App::StopMining() {
  mining_->Stop();
  emit(kEventMiningUpdate, mining_->Snapshot().ToJSON());
}

mining::Status App::GetMiningStatus() {
  std::string email;
  bool logged_in;
  {
    core::MutexLock lock(mu_);
    email = email_;
    logged_in = loggedIn_;
  }
  if (logged_in && !core::TrimSpace(email).empty()) mining_->EnsureUser(email);
  return mining_->Snapshot();
}

core::Result<HardwareProfileDTO> App::RefreshHardwareProfile() {
  auto res = profiler::Profile();
  {
    core::MutexLock lock(mu_);
    profile_ = res.ok() ? *res : profiler::HardwareProfile{};
    profErr_ = res.error();
  }
  if (!res.ok()) return res.error();
  return toDTO(*res);
}

core::Result<HardwareProfileDTO> App::GetHardwareProfile() {
  profiler::HardwareProfile p;
  core::Error err;
  {
    core::MutexLock lock(mu_);
    p = profile_;
    err = profErr_;
  }
  if (!err.ok()) return err;
  if (!p.OS.empty()) return toDTO(p);
  return RefreshHardwareProfile();
}

}  // namespace zelvorant::app
