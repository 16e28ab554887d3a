#include "app/app.hpp"

#include "pkg/localsession/localsession.hpp"
#include "pkg/masternetwork/masternetwork.hpp"
#include "pkg/nodeid/nodeid.hpp"
#include "pkg/registrationpoll/registrationpoll.hpp"

namespace zelvorant::app {

namespace {
constexpr char kEnvSkipLightRegister[] = "ZELVORANT_SKIP_MLM_LIGHT_REGISTER";
constexpr char kSessionRejected[] = "session HTTP 401";
}  // namespace

std::string SessionDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("loggedIn", LoggedIn)
      .Member("email", Email)
      .Member("mlmUserId", MlmUserID)
      .Member("mlmRegistrationReady", MlmRegistrationReady)
      .EndObject();
  return w.Take();
}

std::string RegistrationPollDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("complete", Complete).Member("userId", UserID);
  if (!Message.empty()) w.Member("message", Message);
  w.EndObject();
  return w.Take();
}

std::string UserProfileDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("firstName", FirstName)
      .Member("lastName", LastName)
      .Member("phone", Phone)
      .Member("region", Region)
      .Member("email", Email)
      .EndObject();
  return w.Take();
}

std::string NetworkSummaryDTO::ToJSON() const {
  const auto& s = Summary;
  core::JsonWriter w;
  w.BeginObject()
      .Member("active_nodes", static_cast<int64_t>(s.ActiveNodes))
      .Member("registered_nodes", static_cast<int64_t>(s.RegisteredNodes))
      .Member("total_network_score", static_cast<int64_t>(s.TotalNetworkScore))
      .Member("assignments_in_progress", static_cast<int64_t>(s.AssignmentsInProgress))
      .Member("avg_uptime_pct", s.AvgUptimePct)
      .Member("estimated_daily_usd", s.EstimatedDailyUSD)
      .Member("estimated_hourly_usd", s.EstimatedHourlyUSD)
      .Member("active_window_seconds", static_cast<int64_t>(s.ActiveWindowSeconds))
      .Member("total_tokens_generated", static_cast<int64_t>(s.TotalTokensGenerated))
      .Member("token_rate_usd", s.TokenRateUSD)
      .Member("token_earnings_usd", s.TokenEarningsUSD);
  w.Key("nodes");
  if (s.Nodes && !s.Nodes->empty()) {
    w.BeginArray();
    for (const auto& n : *s.Nodes) {
      w.BeginObject()
          .Member("id", n.ID)
          .Member("os", n.OS)
          .Member("gpu_model", n.GPUModel)
          .Member("vram_gb", n.VRAMGB)
          .Member("hardware_score", static_cast<int64_t>(n.HardwareScore))
          .Member("first_seen_at", n.FirstSeenAt)
          .Member("last_seen_at", n.LastSeenAt)
          .Member("online", n.Online)
          .EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("downline_nodes");
  if (s.DownlineNodes && !s.DownlineNodes->empty()) {
    w.BeginArray();
    for (const auto& d : *s.DownlineNodes) {
      w.BeginObject().Member("user_id", d.UserID).Member("active_nodes", static_cast<int64_t>(d.ActiveNodes)).EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

std::string HardwareProfileDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("os", OS)
      .Member("gpu_model", GPUModel)
      .Member("vram_gb", VRAMGB)
      .Member("hardware_score", HardwareScore)
      .EndObject();
  return w.Take();
}

std::string PreparePayload::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("phase", Phase).Member("percent", Percent).Member("message", Message);
  if (!core::TrimSpace(Model).empty()) w.Member("model", Model);
  if (ShowRepair) w.Member("showRepair", true);
  w.EndObject();
  return w.Take();
}

bool mlmRegCompleteFromAPI(std::string_view status) { return core::EqualFold(core::TrimSpace(status), "completed"); }

bool skipMLMLightRegister() {
  std::string v = core::TrimSpaceCopy(core::Getenv(kEnvSkipLightRegister));
  return v.empty() || v == "1";
}

App::App(AppOptions options)
    : opts_(std::move(options)),
      workerLogger_(opts_.WorkerLogger ? opts_.WorkerLogger : core::NewWorkerLogger()),
      mining_(std::make_unique<mining::Service>(workerLogger_, opts_.Mining)) {}

App::~App() { waitForBackgroundTasks(); }

void App::waitForBackgroundTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void App::startup(core::ContextPtr ctx, std::shared_ptr<Runtime> runtime) {
  shell_.store(std::make_shared<const Shell>(Shell{std::move(ctx), std::move(runtime)}));
  tryRestoreSessionFromDisk();
}

void App::emit(const std::string& name, const std::string& payload) {
  auto sh = shell();
  if (sh && sh->runtime) sh->runtime->EmitEvent(name, payload);
}

void App::applyCloudSession(const masterauth::AuthResult& r, bool reg_complete) {
  std::lock_guard lock(mu_);
  loggedIn_ = true;
  email_ = r.Email;
  mlmUserID_ = r.UserID;
  sessionToken_ = r.SessionID;
  mlmRegComplete_ = reg_complete;
}

core::Result<void> App::Login(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return core::Error::New(kErrCredentials);
  std::string base = registrationpoll::BaseURLFromEnv();
  if (base.empty()) return loginLocalOnly(email);
  auto ctx = core::Context::WithTimeout(core::Context::Background(), opts_.LoginTimeout);
  auto payload = hardwareProfileForMasterAuth();
  auto res = masterauth::Login(ctx, base, email, password, payload);
  if (!res.ok()) {
    if (masterauth::IsAuthNotAvailable(res.error())) return loginLocalOnly(email);
    return res.error();
  }
  applyCloudSession(*res, skipMLMLightRegister() || mlmRegCompleteFromAPI(res->RegistrationStatus));
  (void)localsession::Save(res->SessionID);
  mining_->BindUser(res->Email);
  scheduleComputeNodeEnrollment();
  return core::Ok();
}

core::Result<void> App::loginLocalOnly(const std::string& email) {
  std::string trimmed = core::TrimSpaceCopy(email);
  {
    std::lock_guard lock(mu_);
    loggedIn_ = true;
    email_ = trimmed;
    mlmUserID_.clear();
    sessionToken_.clear();
    mlmRegComplete_ = true;
  }
  mining_->BindUser(trimmed);
  return core::Ok();
}

std::optional<masterauth::HardwareProfilePayload> App::hardwareProfileForMasterAuth() {
  auto hw = GetHardwareProfile();
  if (!hw.ok()) return std::nullopt;
  masterauth::HardwareProfilePayload p;
  p.OS = hw->OS;
  p.GPUModel = hw->GPUModel;
  p.VRAMGB = hw->VRAMGB;
  p.HardwareScore = hw->HardwareScore;
  return p;
}

void App::tryRestoreSessionFromDisk() {
  std::string base = registrationpoll::BaseURLFromEnv();
  if (base.empty()) return;
  auto token = localsession::Load();
  if (!token.ok() || token->empty()) return;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), opts_.RestoreTimeout);
  auto res = masterauth::Validate(ctx, base, *token);
  if (!res.ok()) {
    if (masterauth::IsAuthNotAvailable(res.error())) return;
    if (core::Contains(res.error().message(), kSessionRejected)) (void)localsession::Clear();
    return;
  }
  applyCloudSession(*res, skipMLMLightRegister() || mlmRegCompleteFromAPI(res->RegistrationStatus));
  mining_->BindUser(res->Email);
  scheduleComputeNodeEnrollment();
}

void App::scheduleComputeNodeEnrollment() {
  std::string base = core::TrimSpaceCopy(registrationpoll::BaseURLFromEnv());
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = sessionToken_;
  }
  if (base.empty() || core::TrimSpace(token).empty()) return;
  core::Duration limit = opts_.EnrollTimeout;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    std::lock_guard lock(tasksMu_);
    // Earlier tasks that have ended are joined here, so sign-ins do not pile up thread handles.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([this, base, token, limit, done] {
                            enrollComputeNode(base, token, limit);
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

void App::enrollComputeNode(const std::string& base, const std::string& token, core::Duration limit) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), limit);
  auto node = nodeid::Ensure();
  if (!node.ok()) return;
  auto hw = GetHardwareProfile();
  if (!hw.ok()) return;
  // The outcome is deliberately neither logged nor retried: enrolment repeats at the next sign-in.
  (void)masternetwork::EnrollDevice(ctx, base, token, *node, hw->OS, hw->GPUModel, hw->VRAMGB,
                                    static_cast<int32_t>(hw->HardwareScore));
}

void App::Logout() {
  std::string base = registrationpoll::BaseURLFromEnv();
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = sessionToken_;
  }
  if (!base.empty() && !core::TrimSpace(token).empty()) {
    auto ctx = core::Context::WithTimeout(core::Context::Background(), opts_.LogoutTimeout);
    (void)masterauth::Logout(ctx, base, token);
  }
  (void)localsession::Clear();
  // Stop first: a task credited while the worker was still running must be in the saved totals.
  mining_->Stop();
  mining_->FlushAndResetForLogout();
  std::lock_guard lock(mu_);
  loggedIn_ = false;
  email_.clear();
  mlmUserID_.clear();
  sessionToken_.clear();
  mlmRegComplete_ = false;
}

SessionDTO App::Session() {
  std::lock_guard lock(mu_);
  return SessionDTO{loggedIn_, email_, mlmUserID_, mlmRegComplete_};
}

}  // namespace zelvorant::app
