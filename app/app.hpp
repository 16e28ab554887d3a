#pragma once
// The application object: the one object the interface talks to. It holds the signed-in state,
// owns the mining worker, and ties the Master Node clients, the local inference client, the engine
// repair and the local files together. Bound methods run on the shell's threads, several at once;
// `mu_` guards the sign-in and profile fields and is held only to copy them, never across a network
// call, a file access or a call into the mining service.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support.hpp"
#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"
#include "pkg/core/sync.hpp"
#include "pkg/config/config.hpp"
#include "pkg/history/history.hpp"
#include "pkg/receipts/receipts.hpp"
#include "pkg/masterauth/masterauth.hpp"
#include "pkg/masternetwork/masternetwork.hpp"
#include "pkg/mining/mining.hpp"
#include "pkg/policy/policy.hpp"
#include "pkg/profiler/profiler.hpp"

namespace zelvorant::app {

// What the desktop shell (or the headless node front end) offers the application: named events to
// the interface and opening an address in the user's browser. Callable from any thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // payload_json is one JSON value, handed to the listeners as their single argument.
  virtual void EmitEvent(const std::string& name, const std::string& payload_json) = 0;
  [[nodiscard]] virtual core::Result<void> OpenURL(const std::string& url) = 0;
};

struct SessionDTO {
  bool LoggedIn = false;
  std::string Email;
  std::string MlmUserID;
  bool MlmRegistrationReady = false;
  // How the sign-in was confirmed: kVerifiedByServer, kLocalNotVerified, or empty when signed out.
  std::string Verification;
  // Why a saved session was not restored at start (damaged file, Master Node unreachable…);
  // empty when there was none or it was restored. Omitted from the JSON when empty.
  std::string RestoreError;
  // Signed out because the Master Node ended the session: its e-mail, for the sign-in form.
  // Omitted when empty.
  std::string EndedEmail;
  std::string ToJSON() const;
};

inline constexpr char kVerifiedByServer[] = "verified";
inline constexpr char kLocalNotVerified[] = "local, not verified";

// True when a Master Node call failed because it no longer accepts the session (HTTP 401), as the
// account and network clients word it; a missing account API is not that.
bool IsSessionRejected(const core::Error& err);

// Whether the task channel to the Master Node is encrypted, so the interface claims it only then.
struct TaskChannelDTO {
  std::string Target;
  bool Encrypted = false;
  std::string ToJSON() const;
};

struct RegistrationPollDTO {
  bool Complete = false;
  std::string UserID;
  std::string Message;  // omitted when empty
  std::string ToJSON() const;
};

struct UserProfileDTO {
  std::string FirstName, LastName, Phone, Region, Email;
  std::string ToJSON() const;
};

// The regions a profile may name, as (code, name), in the window's order (one list, shared with
// the window's form).
const std::vector<std::pair<std::string, std::string>>& ProfileRegions();

// Sets one field of p, named as the command line names them (first, last, phone, region), after
// checking the value trimmed: names without control characters, at most 100 bytes; phone empty or
// 4 to 20 digits with spaces, a leading +, - ( ) .; region empty or a listed code in any letter
// case, stored as listed. An unknown key or a bad value fails with a one-line reason and leaves p
// as it was.
[[nodiscard]] core::Result<void> SetProfileField(UserProfileDTO& p, const std::string& key, const std::string& value);

// Same fields and snake_case keys as the Master Node's summary; lists absent stay null.
struct NetworkSummaryDTO {
  masternetwork::Summary Summary;
  std::string ToJSON() const;
};

struct HardwareProfileDTO {
  std::string OS;
  std::string GPUModel;
  double VRAMGB = 0;
  int64_t HardwareScore = 0;
  std::string ToJSON() const;
};

// Payload of "ollama:prepare".
struct PreparePayload {
  std::string Phase;
  double Percent = -1;
  std::string Message;
  std::string Model;        // omitted when blank
  bool ShowRepair = false;  // omitted when false
  // Bytes of a download so far and in all, from the server's report; both omitted unless the
  // total is known, so the interface can tell size, speed and time left.
  int64_t Completed = 0;
  int64_t Total = 0;
  std::string ToJSON() const;
};

// The configured model and whether the local server holds it (the dashboard offers the download).
struct LocalModelDTO {
  std::string Model;
  bool Installed = false;
  std::string ToJSON() const;
};

// The local engine's last log lines, for the repair screen; empty when it has written none.
struct EngineLogDTO {
  std::string Path;
  std::vector<std::string> Lines;
  std::string ToJSON() const;
};

// The signed-in user's receipts over the last days, what they add up to, and the node's own count
// of credited tasks beside them (the dashboard reconciles them with the Master Node's count).
struct ReceiptsDTO {
  int Days = receipts::kDefaultDays;
  std::vector<receipts::Receipt> Receipts;
  receipts::Summary Summary;  // over every receipt kept, not only these days
  int64_t TasksCompleted = 0;
  // {"days":…,"receipts":[…],"summary":{…},"tasksCompleted":…}
  std::string ToJSON() const;
};

// What the program read from its environment at start, and the time limits of the application's
// own steps (defaults are the product's; tests shorten them).
struct AppOptions {
  config::Config Config;
  core::Duration LoginTimeout = std::chrono::seconds(25);
  core::Duration RestoreTimeout = std::chrono::seconds(15);
  core::Duration EnrollTimeout = std::chrono::seconds(18);
  core::Duration LogoutTimeout = std::chrono::seconds(12);
  core::Duration ProfileTimeout = std::chrono::seconds(15);
  core::Duration SummaryTimeout = std::chrono::seconds(25);
  core::Duration CompleteLoginTimeout = std::chrono::seconds(30);
  core::Duration RefreshTimeout = std::chrono::seconds(18);
  core::Duration RegisterTimeout = std::chrono::seconds(30);
  core::Duration PrepareProbeTimeout = std::chrono::seconds(12);
  core::Duration ModelCheckTimeout = std::chrono::seconds(30);
  core::Duration AutoRepairTimeout = std::chrono::seconds(180);
  core::Duration ButtonRepairTimeout = std::chrono::seconds(240);
  core::Duration PrerequisiteTimeout = std::chrono::seconds(15);
  mining::Options Mining;
  // How often the mining policy reads idle time and power.
  policy::MonitorOptions Policy;
  // The mining settings file; empty: in the per-user configuration folder.
  std::string MiningSettingsPath;
  // The mining worker's logger; empty: the worker logger on standard output.
  std::shared_ptr<core::Logger> WorkerLogger;
};

inline constexpr char kEventMiningUpdate[] = "mining:update";
inline constexpr char kEventOllamaPrepare[] = "ollama:prepare";
// The Master Node ended the session ({"email": …}): the interface opens the sign-in form.
inline constexpr char kEventSessionEnded[] = "session:ended";
// Payload: the SessionDTO, after every sign-in and sign-out, so every front end of the client (the
// window and the browser bridge) follows one made in another.
inline constexpr char kEventSessionUpdate[] = "session:update";

// Texts and keys that more than one group of bound methods uses, kept in one place.
inline constexpr char kErrCredentials[] = "email and password are required";
inline constexpr char kErrNotReady[] = "app not ready";

class App {
 public:
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up hook: stores the shell's context and runtime, then restores a saved session.
  void startup(core::ContextPtr ctx, std::shared_ptr<Runtime> runtime);

  // Session and sign-in.
  [[nodiscard]] core::Result<void> Login(const std::string& email, const std::string& password);
  void Logout();
  SessionDTO Session();
  // Express registration and leader signup.
  [[nodiscard]] core::Result<void> LoginExpress(const std::string& email, const std::string& password);
  [[nodiscard]] core::Result<void> OpenExpressCompleteRegistration(const std::string& email);
  RegistrationPollDTO PollExpressRegistrationStatus();
  [[nodiscard]] core::Result<void> CompleteExpressRegistration(const std::string& password);
  RegistrationPollDTO RefreshRegistrationStatus();
  [[nodiscard]] core::Result<void> RegisterLeader(const std::string& first, const std::string& last,
                                                  const std::string& phone, const std::string& region,
                                                  const std::string& email, const std::string& password);
  // Profile and network summary.
  [[nodiscard]] core::Result<UserProfileDTO> GetUserProfile();
  [[nodiscard]] core::Result<void> UpdateProfile(const std::string& first, const std::string& last,
                                                 const std::string& phone, const std::string& region);
  [[nodiscard]] core::Result<NetworkSummaryDTO> GetNetworkSummary();
  // Local inference preparation and repair.
  [[nodiscard]] core::Result<void> RepairLocalAIEngine();
  [[nodiscard]] core::Result<void> PrepareLocalInferenceForLaunch();
  [[nodiscard]] core::Result<void> CheckOllamaMiningPrerequisites();
  // Ends every preparation, repair and model download running now (each fails as cancelled);
  // later calls start afresh.
  void CancelLocalInference();
  [[nodiscard]] core::Result<LocalModelDTO> CheckLocalModel();
  EngineLogDTO GetEngineLog();
  // Mining control.
  [[nodiscard]] core::Result<void> StartMining();
  void StopMining();
  // Waits at most max for the give-back a stop started; true when none is left running.
  bool WaitGiveBacks(core::Duration max);
  // Cuts the worker's wait after a failure short: the next try starts now. No-op when not waiting.
  void RetryMiningNow();
  mining::Status GetMiningStatus();
  // The signed-in user's mining history over the last `days` days (text, 1..366; empty: 30).
  [[nodiscard]] core::Result<history::Report> GetMiningHistory(const std::string& days);
  // The signed-in user's task receipts over the last `days` days (text, 1..90; empty: 30), as
  // ReceiptsDTO or as CSV text for a spreadsheet.
  [[nodiscard]] core::Result<ReceiptsDTO> GetReceipts(const std::string& days);
  [[nodiscard]] core::Result<std::string> GetReceiptsCSV(const std::string& days);
  // The owner's mining policy. Set takes a JSON object with any of the keys of policy::Settings
  // (the others keep their values), checks it whole, saves it and applies it at once; on a bad
  // key or value it fails with a one-line reason and changes nothing.
  policy::Settings GetMiningSettings();
  [[nodiscard]] core::Result<policy::Settings> SetMiningSettings(const std::string& settings_json);
  // The temperatures now (read at most every few seconds) and those of the last half hour.
  policy::ThermalReport GetThermalReadings();
  [[nodiscard]] core::Result<HardwareProfileDTO> GetHardwareProfile();
  [[nodiscard]] core::Result<HardwareProfileDTO> RefreshHardwareProfile();

  // The task channel as configured (bound: the dashboard words its security claims by it).
  TaskChannelDTO TaskChannel();

  // Support (app/support.cpp): version and start at login, logs, diagnostics bundle.
  AboutDTO GetAbout();
  // on: "true" or "false"; program: the client's own path (empty: this executable's).
  [[nodiscard]] core::Result<AboutDTO> SetAutostart(const std::string& on, const std::string& program = "");
  LogsDTO GetLogs();
  [[nodiscard]] core::Result<void> OpenLogsFolder();
  // Writes the bundle to out_path, or (empty) into the logs folder's "diagnostics" folder.
  [[nodiscard]] core::Result<DiagnosticsDTO> SaveDiagnostics(const std::string& out_path);

  // Waits for the enrolment tasks started so far (tests and orderly shutdown).
  void waitForBackgroundTasks();
  // When the window closes, before the shell's context ends: stops the worker, giving a running task
  // back to the Master Node (with the worker's own time limit). Background tasks end with the
  // context and are joined when the App goes away.
  void Shutdown();
  // The mining worker's logger (tests capture its lines).
  core::Logger& workerLogger() { return *workerLogger_; }

 private:
  struct Shell {
    core::ContextPtr ctx;
    std::shared_ptr<Runtime> runtime;
  };
  std::shared_ptr<const Shell> shell() const { return shell_.load(); }
  const config::Config& cfg() const { return opts_.Config; }
  // Parent of every call's context: the shell's, so that closing the window ends the calls.
  core::ContextPtr parentCtx() const;
  core::ContextPtr limited(core::Duration d) const { return core::Context::WithTimeout(parentCtx(), d); }
  // The error to show for a Master Node call that failed: unreachable is said as such.
  static core::Error masterError(const std::string& base, const core::Error& err);
  // As masterError, except that a session the Master Node rejects (401) ends here too: signed out
  // locally, the worker stopped, results kept, the "session:ended" event sent with the e-mail. The
  // error is then "Your session has ended — sign in again". token: the one the call was made with.
  core::Error masterCallFailed(const std::string& base, const std::string& token, const core::Error& err);
  void endRejectedSession(const std::string& token, const core::Error& cause);
  void applyLocalSession(const std::string& email);
  // Saves the token, then takes the session in; a token that cannot be saved is no sign-in.
  [[nodiscard]] core::Result<void> keepCloudSession(const std::string& base, const masterauth::AuthResult& r,
                                                   bool reg_complete);
  // For a call that needs a sign-in while signed out: the restore's failure when there was one.
  core::Error signedOutError(const char* fallback);

  void tryRestoreSessionFromDisk();
  [[nodiscard]] core::Result<void> loginLocalOnly(const std::string& email);
  std::optional<masterauth::HardwareProfilePayload> hardwareProfileForMasterAuth();
  void scheduleComputeNodeEnrollment();
  void enrollComputeNode(const std::string& base, const std::string& token, core::Duration limit);
  void applyCloudSession(const masterauth::AuthResult& r, bool reg_complete);
  void emitOllamaPrepare(const std::string& phase, const std::string& message, const std::string& model,
                         double percent, bool show_repair = false, int64_t completed = 0, int64_t total = 0);
  [[nodiscard]] core::Result<void> autoRepairLocalEngine(const core::ContextPtr& scope, const std::string& host,
                                                         const std::string& model);
  // Parent of one preparation's or repair's steps: ended by CancelLocalInference.
  core::ContextPtr localInferenceScope();
  void emit(const std::string& name, const std::string& payload);
  void emitSession();
  // The worker's status with Why filled in.
  mining::Status explained(mining::Status s);

  const AppOptions opts_;
  const std::shared_ptr<core::Logger> workerLogger_;
  core::SharedHolder<const Shell> shell_;  // written once by startup

  core::Mutex mu_;
  // Guarded by mu_:
  bool loggedIn_ GUARDED_BY(mu_) = false;
  std::string email_ GUARDED_BY(mu_);
  std::string mlmUserID_ GUARDED_BY(mu_);
  bool mlmRegComplete_ GUARDED_BY(mu_) = false;
  profiler::HardwareProfile profile_ GUARDED_BY(mu_);
  core::Error profErr_ GUARDED_BY(mu_);
  std::string sessionToken_ GUARDED_BY(mu_);
  bool localOnly_ GUARDED_BY(mu_) = false;   // signed in without the server's confirmation
  core::Error restoreErr_ GUARDED_BY(mu_);   // why the saved session was not restored; cleared by any sign-in
  std::string endedEmail_ GUARDED_BY(mu_);   // whose session the Master Node ended; cleared by any sign-in

  // Reloads the settings when another process rewrote the file; at most every few seconds.
  void followSettingsFile();

  const policy::SettingsFile settingsFile_;
  // Held across the settings file access, so the file and the Monitor agree. Guarded by it:
  std::mutex settingsMu_;
  std::string settingsStamp_;                   // the file as last read or written
  core::Clock::time_point settingsCheckedAt_{};
  // Before mining_: the worker's loop asks it until mining_ is gone.
  std::unique_ptr<policy::Monitor> policy_;
  std::unique_ptr<mining::Service> mining_;  // created with the App, never replaced

  std::mutex prepMu_;
  core::ContextPtr prepScope_;  // guarded by prepMu_: shared by the preparations running now

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  core::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);  // enrolment tasks, reaped when finished
};

// The worker's options with every step of every task kept in the user's receipts, unless the caller
// brought its own listener.
mining::Options withReceipts(mining::Options o, const std::shared_ptr<core::Logger>& logger);

// Package-level helpers shared by the bound methods.
bool mlmRegCompleteFromAPI(std::string_view status);
std::string humanizeOllamaPullStatus(std::string_view status);

}  // namespace zelvorant::app
