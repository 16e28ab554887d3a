/*
 * Connects the interface to the mining worker, its settings and the hardware profile. StartMining
 * gathers account, node id, model and a fresh profile into one configuration, and the worker's
 * status updates flow back as events. Account and profile fields are guarded by mu_; settings,
 * their file and its stamp are kept in step under settingsMu_.
 */
#include "app/app.hpp"
#include <ctime>

#include "pkg/nodeid/nodeid.hpp"

namespace zelvorant::app {

namespace {
constexpr char kErrNotLoggedIn[] = "not logged in";
constexpr char kErrNodeID[] = "compute node id: %w";
constexpr char kErrSettingsJSON[] = "mining settings must be a JSON object";
constexpr char kErrSettingsSave[] = "save mining settings: %w";
constexpr char kLogSettingsReloaded[] = "[ZELVORANT] mining settings changed on disk: %s";
constexpr char kLogSettingsNote[] = "[ZELVORANT] %s";
// How often the worker looks at the settings file for changes made by another process.
constexpr auto kSettingsFileRecheck = std::chrono::seconds(2);

HardwareProfileDTO toDTO(const profiler::HardwareProfile& p) {
  return HardwareProfileDTO{p.OS, p.GPUModel, p.VRAMGB, p.HardwareScore};
}
}  // namespace

core::Result<void> App::StartMining() {
  {
    core::MutexLock lock(mu_);
    if (!loggedIn_) {
      // A failed restore of the earlier session explains the missing login better than the general
      // text, so it goes first.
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
    // Read after profiling, so an account change in the meantime is picked up. The email stands in
    // when there is no user id.
    user = mlmUserID_.empty() ? email_ : mlmUserID_;
    session = sessionToken_;
  }
  mining::Config worker;
  worker.MasterAddr = cfg().MasterGRPCAddr;
  worker.UserID = user;
  worker.SessionID = session;
  worker.OllamaHost = cfg().OllamaHost;
  worker.OllamaModel = cfg().OllamaModel;
  worker.InferenceTimeout = cfg().InferenceTimeout;
  auto node = nodeid::Ensure();
  if (!node.ok()) return core::Errorf(kErrNodeID, node.error());
  worker.NodeID = *node;
  worker.MockInference = cfg().InferenceMock;
  auto sh = shell();
  core::ContextPtr parent = sh ? sh->ctx : core::Context::Background();
  // The callback holds this, so the App must outlive any update the worker can still send.
  return mining_->Start(parent, worker, profile, [this](const mining::Status& s) {
    emit(kEventMiningUpdate, explained(s).ToJSON());
  });
}

void App::StopMining() {
  mining_->Stop();
  emit(kEventMiningUpdate, explained(mining_->Snapshot()).ToJSON());
}

void App::RetryMiningNow() {
  if (mining_->RetryNow()) emit(kEventMiningUpdate, mining_->Snapshot().ToJSON());
}

mining::Status App::GetMiningStatus() {
  std::string email;
  bool logged_in;
  {
    core::MutexLock lock(mu_);
    email = email_;
    logged_in = loggedIn_;
  }
  // Ties the status to the signed-in account before the snapshot is taken; signed out, the
  // worker's user is left alone.
  if (logged_in && !core::TrimSpace(email).empty()) mining_->EnsureUser(email);
  return explained(mining_->Snapshot());
}

core::Result<history::Report> App::GetMiningHistory(const std::string& days) {
  int n = history::kDefaultDays;
  // Blank text selects the default period. A bad number is reported before the login check, even
  // when signed out.
  if (!core::TrimSpace(days).empty()) {
    auto parsed = history::ParseDays(core::TrimSpace(days));
    if (!parsed.ok()) return parsed.error();
    n = *parsed;
  }
  std::string email;
  {
    core::MutexLock lock(mu_);
    if (!loggedIn_) {
      if (!restoreErr_.ok()) return restoreErr_;
      return core::Error::New(kErrNotLoggedIn);
    }
    email = email_;
  }
  return history::Store().Query(email, n, static_cast<int64_t>(::time(nullptr)));
}

policy::Settings App::GetMiningSettings() { return policy_->Current(); }

core::Result<policy::Settings> App::SetMiningSettings(const std::string& settings_json) {
  auto doc = core::ParseJson(settings_json);
  if (!doc.ok() || !doc->is_object()) return core::Error::New(kErrSettingsJSON);
  // Held from reading the current settings to storing the new ones, so two callers cannot both
  // build on the same old state and lose a change.
  std::lock_guard lock(settingsMu_);
  auto next = policy::SettingsFromJSON(*doc, policy_->Current());
  if (!next.ok()) return next.error();
  // Saved before being applied: if the write fails, the policy keeps the old settings and still
  // agrees with the file.
  if (auto saved = settingsFile_.Save(*next); !saved.ok()) return core::Errorf(kErrSettingsSave, saved.error());
  policy_->Set(*next);
  // Recording our own write keeps followSettingsFile from taking it for a change by another
  // process.
  settingsStamp_ = settingsFile_.Stamp();
  // The worker asks the policy again now rather than at the end of its current wait.
  mining_->WakeGate();
  return *next;
}

policy::ThermalReport App::GetThermalReadings() { return policy_->ThermalNow(); }

void App::followSettingsFile() {
  std::string note;
  std::optional<policy::Settings> loaded;
  {
    std::lock_guard lock(settingsMu_);
    auto now = core::Clock::now();
    // A call 1.5 seconds after the last check returns here; one at 2 seconds goes on to read the
    // stamp.
    if (now - settingsCheckedAt_ < kSettingsFileRecheck) return;
    settingsCheckedAt_ = now;
    std::string stamp = settingsFile_.Stamp();
    if (stamp == settingsStamp_) return;
    // The stamp is taken before loading, so a write that lands in between differs from it and is
    // found at the next check.
    settingsStamp_ = stamp;
    loaded = settingsFile_.Load(&note);
    policy_->Set(*loaded);
  }
  if (!note.empty()) core::Logf(kLogSettingsNote, note);
  core::Logf(kLogSettingsReloaded, loaded->ToJSON());
}

core::Result<HardwareProfileDTO> App::RefreshHardwareProfile() {
  auto res = profiler::Profile();
  {
    core::MutexLock lock(mu_);
    // A failed run clears the stored profile, so old values are not served beside the new error.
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
  // A stored failure is returned again without another try; RefreshHardwareProfile has to be
  // called to replace it. An empty OS with no error means nothing has been profiled yet.
  if (!err.ok()) return err;
  if (!p.OS.empty()) return toDTO(p);
  return RefreshHardwareProfile();
}

}  // namespace zelvorant::app
