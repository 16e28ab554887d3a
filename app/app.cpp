#include "app/app.hpp"

#include <cctype>

#include "pkg/h2grpc/h2grpc.hpp"
#include "pkg/localengine/localengine.hpp"
#include "pkg/localsession/localsession.hpp"
#include "pkg/masternetwork/masternetwork.hpp"
#include "pkg/nodeid/nodeid.hpp"
#include "pkg/registrationpoll/registrationpoll.hpp"

namespace zelvorant::app {

namespace {
constexpr char kLogMiningSettings[] = "[ZELVORANT] %s";
constexpr char kSessionRejected[] = "session HTTP 401";
// How the network client words its 401.
constexpr char kSessionExpired[] = "session expired or invalid";
constexpr char kErrSessionEnded[] = "Your session has ended — sign in again";
constexpr char kLogSessionEnded[] = "[ZELVORANT] the Master Node ended the session of %s (%v); signed out here, results kept";
constexpr char kLogLocalNotKept[] = "[ZELVORANT] the local sign-in is not kept for the next start: %v";

constexpr char kErrUnreachable[] = "cannot reach the Master Node at %s: %w";
constexpr char kErrNoSignInService[] = "the Master Node at %s has no sign-in service (HTTP 404): %w";
constexpr char kErrSessionNotSaved[] = "sign-in not kept: the session could not be saved to %s: %w";
constexpr char kErrRestoreRead[] = "the saved session in %s could not be read: %w";
constexpr char kErrRestoreCheck[] = "the saved session could not be checked with the Master Node at %s: %w";
constexpr char kLogLocalOnly[] = "[ZELVORANT] signed in as %s: local, not verified (no Master Node API address configured)";
constexpr char kLogRestoreFailed[] = "[ZELVORANT] %v";
// Sign-out waits this long for the worker's give-back before it ends the session; past it the
// task's lease on the Master covers the task.
constexpr auto kLogoutGiveBackWait = std::chrono::seconds(1);
constexpr char kLogHistoryFailed[] = "[ZELVORANT] mining history not updated: %v";
// How long the engine a repair started in the foreground has to end before it is killed.
constexpr auto kEngineStopGrace = std::chrono::seconds(3);

// The worker's options with every credited and failed task recorded in the user's history, unless
// the caller brought its own recorder.
mining::Options withHistory(mining::Options o, const std::shared_ptr<core::Logger>& logger) {
  if (o.Recorder) return o;
  o.Recorder = [logger](const mining::TaskRecord& r) {
    history::Counts c;
    if (r.Credited) {
      c.Tasks = 1;
      c.PromptTokens = r.PromptTokens;
      c.CompletionTokens = r.CompletionTokens;
      c.ComputeMillis = r.ComputeMillis;
    } else {
      c.Failures = 1;
    }
    auto saved = history::Store().Append(r.User, r.AtMs / 1000, c);
    if (!saved.ok()) logger->Printf(kLogHistoryFailed, saved.error());
  };
  return o;
}

// A transport failure (no answer at all) as the HTTP client words it: `Post "url": cause`, or an
// ended context. Answers with a status are told by their own texts.
bool isTransportFailure(const core::Error& err) {
  if (core::IsCanceled(err) || core::IsDeadlineExceeded(err)) return true;
  for (core::Error e = err; !e.ok(); e = e.cause()) {
    const std::string& m = e.message();
    size_t sp = m.find(' ');
    if (sp == std::string::npos || sp == 0 || sp + 1 >= m.size() || m[sp + 1] != '"') continue;
    bool word = true;
    for (size_t i = 0; i < sp && word; ++i) word = std::isalpha(static_cast<unsigned char>(m[i])) != 0;
    if (word) return true;
  }
  return false;
}
}  // namespace

std::string SessionDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject()
      .Member("loggedIn", LoggedIn)
      .Member("email", Email)
      .Member("mlmUserId", MlmUserID)
      .Member("mlmRegistrationReady", MlmRegistrationReady)
      .Member("verification", Verification);
  if (!RestoreError.empty()) w.Member("restoreError", RestoreError);
  if (!EndedEmail.empty()) w.Member("endedEmail", EndedEmail);
  w.EndObject();
  return w.Take();
}

std::string TaskChannelDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("target", Target).Member("encrypted", Encrypted).EndObject();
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
  if (Total > 0) w.Member("completed", Completed).Member("total", Total);
  w.EndObject();
  return w.Take();
}

std::string LocalModelDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("model", Model).Member("installed", Installed).EndObject();
  return w.Take();
}

std::string EngineLogDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("path", Path).Key("lines").BeginArray();
  for (const auto& l : Lines) w.String(l);
  w.EndArray().EndObject();
  return w.Take();
}

bool mlmRegCompleteFromAPI(std::string_view status) { return core::EqualFold(core::TrimSpace(status), "completed"); }


App::App(AppOptions options)
    : opts_(std::move(options)),
      workerLogger_(opts_.WorkerLogger ? opts_.WorkerLogger : core::NewWorkerLogger()),
      settingsFile_(opts_.MiningSettingsPath),
      mining_(std::make_unique<mining::Service>(workerLogger_, withReceipts(withHistory(opts_.Mining, workerLogger_), workerLogger_))) {
  std::string note;
  settingsStamp_ = settingsFile_.Stamp();
  settingsCheckedAt_ = core::Clock::now();
  policy::Settings settings = settingsFile_.Load(&note);
  if (!note.empty()) core::Logf(kLogMiningSettings, note);
  policy_ = std::make_unique<policy::Monitor>(settings, policy::DefaultSources(opts_.Config.PowerSupplyDir, {opts_.Config.HwmonDir, opts_.Config.ThermalDir}), opts_.Policy);
  mining_->SetGate([this] {
    followSettingsFile();
    policy::Decision d = policy_->Evaluate();
    return mining::Gate{d.Pause, d.Reason};
  });
}

App::~App() { waitForBackgroundTasks(); }

void App::waitForBackgroundTasks() {
  std::vector<Task> tasks;
  {
    core::MutexLock lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void App::Shutdown() {
  mining_->Stop();
  // The give-back of a running task goes out before the process ends, when the Master answers soon.
  (void)mining_->WaitGiveBacks(kLogoutGiveBackWait);
  // Started for this session only (no service manager): it ends with the client.
  localengine::StopStartedEngine(kEngineStopGrace);
}

bool App::WaitGiveBacks(core::Duration max) { return mining_->WaitGiveBacks(max); }

core::ContextPtr App::parentCtx() const {
  auto sh = shell();
  return sh && sh->ctx ? sh->ctx : core::Context::Background();
}

core::Error App::masterError(const std::string& base, const core::Error& err) {
  if (isTransportFailure(err)) return core::Errorf(kErrUnreachable, base, err);
  return err;
}

core::Error App::signedOutError(const char* fallback) {
  core::MutexLock lock(mu_);
  return restoreErr_.ok() ? core::Error::New(fallback) : restoreErr_;
}

TaskChannelDTO App::TaskChannel() {
  TaskChannelDTO out;
  out.Target = cfg().MasterGRPCAddr;
  // The rule the task channel dials by.
  out.Encrypted = h2grpc::IsTLSTarget(out.Target);
  return out;
}

void App::startup(core::ContextPtr ctx, std::shared_ptr<Runtime> runtime) {
  shell_.store(std::make_shared<const Shell>(Shell{std::move(ctx), std::move(runtime)}));
  tryRestoreSessionFromDisk();
}

void App::emit(const std::string& name, const std::string& payload) {
  auto sh = shell();
  if (sh && sh->runtime) sh->runtime->EmitEvent(name, payload);
}

void App::emitSession() { emit(kEventSessionUpdate, Session().ToJSON()); }

void App::applyCloudSession(const masterauth::AuthResult& r, bool reg_complete) {
  core::MutexLock lock(mu_);
  loggedIn_ = true;
  email_ = r.Email;
  mlmUserID_ = r.UserID;
  sessionToken_ = r.SessionID;
  mlmRegComplete_ = reg_complete;
  localOnly_ = false;
  restoreErr_ = core::Error();
  endedEmail_.clear();
}

core::Result<void> App::keepCloudSession(const std::string& base, const masterauth::AuthResult& r, bool reg_complete) {
  if (auto saved = localsession::Save(r.SessionID); !saved.ok()) {
    // A session the next start cannot find is not what the user asked for; end it at the server
    // too rather than leave it open there.
    auto ctx = limited(opts_.LogoutTimeout);
    (void)masterauth::Logout(ctx, base, r.SessionID);
    return core::Errorf(kErrSessionNotSaved, localsession::FilePath(), saved.error());
  }
  applyCloudSession(r, reg_complete);
  mining_->BindUser(r.Email);
  scheduleComputeNodeEnrollment();
  emitSession();
  return core::Ok();
}

core::Result<void> App::Login(const std::string& email, const std::string& password) {
  if (email.empty() || password.empty()) return core::Error::New(kErrCredentials, core::ErrorKind::kInvalidInput);
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) return loginLocalOnly(email);
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.LoginTimeout);
  auto payload = hardwareProfileForMasterAuth();
  auto res = masterauth::Login(ctx, base, email, password, payload);
  if (!res.ok()) {
    // A configured API that has no sign-in is an error, never a sign-in without a password check;
    // local-only sign-in is chosen by leaving the API address empty.
    if (masterauth::IsAuthNotAvailable(res.error())) return core::Errorf(kErrNoSignInService, base, res.error());
    return masterError(base, res.error());
  }
  return keepCloudSession(base, *res, cfg().SkipLightRegister || mlmRegCompleteFromAPI(res->RegistrationStatus));
}

core::Result<void> App::loginLocalOnly(const std::string& email) {
  std::string trimmed = core::TrimSpaceCopy(email);
  {
    core::MutexLock lock(mu_);
    loggedIn_ = true;
    email_ = trimmed;
    mlmUserID_.clear();
    sessionToken_.clear();
    mlmRegComplete_ = true;
    localOnly_ = true;
    restoreErr_ = core::Error();
    endedEmail_.clear();
  }
  core::Logf(kLogLocalOnly, trimmed);
  // Kept so the next start (the next zelvorant-node command) is still signed in; a failure only
  // costs that.
  if (auto kept = localsession::SaveLocalSignIn(trimmed); !kept.ok()) core::Logf(kLogLocalNotKept, kept.error());
  mining_->BindUser(trimmed);
  emitSession();
  return core::Ok();
}

void App::applyLocalSession(const std::string& email) {
  {
    core::MutexLock lock(mu_);
    loggedIn_ = true;
    email_ = email;
    mlmUserID_.clear();
    sessionToken_.clear();
    mlmRegComplete_ = true;
    localOnly_ = true;
    restoreErr_ = core::Error();
    endedEmail_.clear();
  }
  mining_->BindUser(email);
}

bool IsSessionRejected(const core::Error& err) {
  if (masterauth::IsAuthNotAvailable(err)) return false;
  for (core::Error e = err; !e.ok(); e = e.cause()) {
    if (core::Contains(e.message(), kSessionRejected) || core::Contains(e.message(), kSessionExpired)) return true;
  }
  return false;
}

core::Error App::masterCallFailed(const std::string& base, const std::string& token, const core::Error& err) {
  if (!IsSessionRejected(err)) return masterError(base, err);
  endRejectedSession(token, err);
  return core::Error::Wrap(kErrSessionEnded, err);
}

void App::endRejectedSession(const std::string& token, const core::Error& cause) {
  std::string email;
  {
    core::MutexLock lock(mu_);
    // Another call already ended it, or a new sign-in replaced it: nothing of ours to end.
    if (!loggedIn_ || sessionToken_ != token) return;
    email = email_;
  }
  core::Logf(kLogSessionEnded, email, cause);
  (void)localsession::Clear();
  // As at sign-out: the worker stops and the totals are saved; results that wait for the Master
  // Node stay in their file and go out after the next sign-in.
  mining_->Stop();
  mining_->FlushAndResetForLogout();
  {
    core::MutexLock lock(mu_);
    if (sessionToken_ != token) return;
    loggedIn_ = false;
    email_.clear();
    mlmUserID_.clear();
    sessionToken_.clear();
    mlmRegComplete_ = false;
    localOnly_ = false;
    endedEmail_ = email;
  }
  core::JsonWriter w;
  w.BeginObject().Member("email", email).EndObject();
  emit(kEventSessionEnded, w.Take());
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
  std::string base = cfg().MasterAPIBase;
  if (base.empty()) {
    // Without an API the only sign-in there is to keep is the local one.
    auto local = localsession::LoadLocalSignIn();
    if (local.ok() && !local->empty()) applyLocalSession(*local);
    return;
  }
  auto token = localsession::Load();
  auto remember = [this](core::Error err) {
    core::Logf(kLogRestoreFailed, err);
    core::MutexLock lock(mu_);
    restoreErr_ = std::move(err);
  };
  if (!token.ok()) return remember(core::Errorf(kErrRestoreRead, localsession::FilePath(), token.error()));
  if (token->empty()) return;
  auto ctx = core::Context::WithTimeout(parentCtx(), opts_.RestoreTimeout);
  auto res = masterauth::Validate(ctx, base, *token);
  if (!res.ok()) {
    if (core::Contains(res.error().message(), kSessionRejected) && !masterauth::IsAuthNotAvailable(res.error())) {
      (void)localsession::Clear();
      return;
    }
    // The file stays for the next start; meanwhile the user is told why they are signed out.
    return remember(core::Errorf(kErrRestoreCheck, base, res.error()));
  }
  applyCloudSession(*res, cfg().SkipLightRegister || mlmRegCompleteFromAPI(res->RegistrationStatus));
  mining_->BindUser(res->Email);
  scheduleComputeNodeEnrollment();
}

void App::scheduleComputeNodeEnrollment() {
  std::string base = cfg().MasterAPIBase;
  std::string token;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
  }
  if (base.empty() || core::TrimSpace(token).empty()) return;
  core::Duration limit = opts_.EnrollTimeout;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<Task> finished;
  {
    core::MutexLock lock(tasksMu_);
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
  auto ctx = core::Context::WithTimeout(parentCtx(), limit);
  auto node = nodeid::Ensure();
  if (!node.ok()) return;
  auto hw = GetHardwareProfile();
  if (!hw.ok()) return;
  // The outcome is deliberately neither logged nor retried: enrolment repeats at the next sign-in.
  (void)masternetwork::EnrollDevice(ctx, base, token, *node, hw->OS, hw->GPUModel, hw->VRAMGB,
                                    static_cast<int32_t>(hw->HardwareScore));
}

void App::Logout() {
  std::string base = cfg().MasterAPIBase;
  std::string token;
  {
    core::MutexLock lock(mu_);
    token = sessionToken_;
  }
  // The worker first, while the session is still valid for its last calls: the give-back of a
  // running task and a result settled meanwhile go out under it. A task credited while the worker
  // was still running must be in the saved totals.
  mining_->Stop();
  (void)mining_->WaitGiveBacks(kLogoutGiveBackWait);
  mining_->FlushAndResetForLogout();
  if (!base.empty() && !core::TrimSpace(token).empty()) {
    auto ctx = core::Context::WithTimeout(parentCtx(), opts_.LogoutTimeout);
    (void)masterauth::Logout(ctx, base, token);
  }
  (void)localsession::Clear();
  {
    core::MutexLock lock(mu_);
    loggedIn_ = false;
    email_.clear();
    mlmUserID_.clear();
    sessionToken_.clear();
    mlmRegComplete_ = false;
    localOnly_ = false;
    restoreErr_ = core::Error();
    endedEmail_.clear();
  }
  emitSession();
}

SessionDTO App::Session() {
  core::MutexLock lock(mu_);
  SessionDTO out{loggedIn_, email_, mlmUserID_, mlmRegComplete_, "", "", ""};
  if (loggedIn_) out.Verification = localOnly_ ? kLocalNotVerified : kVerifiedByServer;
  if (!restoreErr_.ok()) out.RestoreError = restoreErr_.message();
  if (!loggedIn_) out.EndedEmail = endedEmail_;
  return out;
}

}  // namespace zelvorant::app
