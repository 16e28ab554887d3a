// zelvorant-node: the headless front end to the same App the desktop window drives. It loads the
// configuration like the client, runs the start-up hook (restoring a saved session) and calls the
// bound methods exactly as the interface would. Results print as JSON on standard output; a failure
// prints the method's error text on standard error and exits 1.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "cmd/zelvorant-node/args.hpp"
#include "pkg/clientlog/clientlog.hpp"
#include "pkg/config/config.hpp"
#include "pkg/core/core.hpp"
#include "pkg/core/version.hpp"
#include "pkg/envloader/envloader.hpp"
#include "pkg/history/history.hpp"
#include "pkg/receipts/receipts.hpp"

namespace {

using zelvorant::app::App;
namespace core = zelvorant::core;
using zelvorant::nodecli::Args;
using zelvorant::nodecli::ParseArgs;
using zelvorant::nodecli::ParseCount;

constexpr char kUsage[] =
    "zelvorant-node — headless ZELVORANT HELM node\n"
    "\n"
    "Usage:\n"
    "  zelvorant-node login --email E          sign in (password from ZELVORANT_PASSWORD or the terminal)\n"
    "  zelvorant-node logout                   sign out and forget the saved session\n"
    "  zelvorant-node session                  who is signed in\n"
    "  zelvorant-node signup --email E [--no-wait]\n"
    "                                          express signup; opens the portal page, waits for it, signs in\n"
    "  zelvorant-node check --email E          sign in, check the portal registration, complete it\n"
    "  zelvorant-node profile [--set first=F last=L phone=P region=R]\n"
    "  zelvorant-node network                  network summary\n"
    "  zelvorant-node hardware                 hardware profile, with the CPU and GPU temperatures\n"
    "  zelvorant-node status                   mining status\n"
    "  zelvorant-node prepare                  make sure Ollama answers and holds the model\n"
    "  zelvorant-node repair                   repair and restart the local AI engine\n"
    "  zelvorant-node mine [--email E] [--tasks N] [--for DURATION]\n"
    "                                          mine until Ctrl-C, N credited tasks or the duration\n"
    "  zelvorant-node history [--days N]       tokens, tasks and failures per hour (24 h) and per day (N days,\n"
    "                                          1-366, default 30), with totals\n"
    "  zelvorant-node receipts [--days N] [--csv]\n"
    "                                          one receipt per task of the last N days (1-90, default 30):\n"
    "                                          state, times, tokens, attempts, reason; JSON list or CSV\n"
    "  zelvorant-node settings [--set key=value ...]\n"
    "                                          mining settings: only_when_idle, idle_minutes (1-120),\n"
    "                                          pause_on_battery, schedule (\"mon-fri 22:00-07:00, sat-sun 00:00-24:00\"),\n"
    "                                          max_temperature_c (50-100 or off)\n"
    "  zelvorant-node diagnose [--out FILE]    write a diagnostics bundle (.tar.gz) without passwords, tokens\n"
    "                                          or e-mail addresses\n"
    "  zelvorant-node version                  print the version (also --version)\n"
    "  zelvorant-node help                     print this text (also -h, --help)\n"
    "\n"
    "Every command also takes --verbose: the worker's log lines on standard error.\n"
    "Events print as one JSON line each on standard output.\n";

constexpr char kEnvPassword[] = "ZELVORANT_PASSWORD";
constexpr char kErrKeyValue[] = "expected key=value, got %q";
constexpr char kErrNothingToSet[] = "--set needs at least one key=value";
constexpr char kErrNoPassword[] =
    "no password given: set ZELVORANT_PASSWORD, type it at the terminal or pipe it on standard input";
constexpr char kErrEmailRequired[] = "--email is required";

// Prints events as JSON lines; the headless node cannot open a browser, so it prints the address.
class LineRuntime : public zelvorant::app::Runtime {
 public:
  explicit LineRuntime(std::function<void(const std::string&, const std::string&)> observer)
      : observer_(std::move(observer)) {}
  void EmitEvent(const std::string& name, const std::string& payload) override {
    // The session's changes are for other front ends of the same client; the commands print it.
    if (name == zelvorant::app::kEventSessionUpdate) return;
    {
      std::lock_guard lock(mu_);
      std::fprintf(stdout, "%s\n", payload.c_str());
      std::fflush(stdout);
    }
    if (observer_) observer_(name, payload);
  }
  core::Result<void> OpenURL(const std::string& url) override {
    std::fprintf(stderr, "Open this address in a browser to continue: %s\n", url.c_str());
    return core::Ok();
  }

 private:
  std::mutex mu_;
  std::function<void(const std::string&, const std::string&)> observer_;
};

// The password from ZELVORANT_PASSWORD, the terminal (not echoed) or one line of standard input;
// none of them giving one is an error that names them.
core::Result<std::string> readPassword() {
  std::string env = core::Getenv(kEnvPassword);
  // Read once; programs started later (the engine a repair runs, its server) must not inherit it.
  ::unsetenv(kEnvPassword);
  if (!env.empty()) return env;
  std::string line;
  if (!isatty(STDIN_FILENO)) {
    std::getline(std::cin, line);
  } else {
    std::fprintf(stderr, "Password: ");
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (line.empty()) return core::Error::New(kErrNoPassword);
  return line;
}

int fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

constexpr int kExitUsage = 2;

// A command line that cannot run: its fault, then the usage.
int usageError(const core::Error& err) {
  std::fprintf(stderr, "%s\n\n%s", err.message().c_str(), kUsage);
  return kExitUsage;
}


// Calls a bound method by name and prints its JSON result (nothing for methods without one).
int call(App& app, const std::string& method, core::Json args = core::Json::array()) {
  auto r = zelvorant::app::CallBound(app, method, args);
  if (!r.ok()) return fail(r.error());
  if (*r != "null") std::printf("%s\n", r->c_str());
  return 0;
}

// Signs in with the e-mail given and the password from its source; no password is a usage error.
int login(App& app, const std::string& email, std::string* password_out = nullptr) {
  auto password = readPassword();
  if (!password.ok()) {
    std::fprintf(stderr, "%s\n", password.error().message().c_str());
    return kExitUsage;
  }
  if (password_out) *password_out = *password;
  return call(app, "Login", core::Json::array({email, *password}));
}

// Blocks SIGINT/SIGTERM and cancels ctx when one arrives.
std::thread watchSignals(const core::ContextPtr& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::thread([set, ctx] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx->Cancel();
  });
}

int mine(App& app, const Args& a, const core::ContextPtr& stop) {
  int64_t want_tasks = 0;
  if (a.flags.count("tasks")) {
    auto n = ParseCount(a.flags.at("tasks"));
    if (!n) return fail(core::Error::New("--tasks needs a whole number"));
    want_tasks = *n;
  }
  core::ContextPtr until = core::Context::WithCancel(stop);
  if (a.flags.count("for")) {
    auto d = core::ParseDuration(a.flags.at("for"));
    if (!d.ok()) return fail(d.error());
    until = core::Context::WithTimeout(stop, *d);
  }
  if (a.flags.count("email")) {
    int rc = login(app, a.flags.at("email"));
    if (rc != 0) return rc;
  }
  auto start = app.GetMiningStatus().TasksCompleted;
  auto r = app.StartMining();
  if (!r.ok()) return fail(r.error());
  while (!until->Done()) {
    if (want_tasks > 0 && app.GetMiningStatus().TasksCompleted - start >= want_tasks) break;
    until->WaitFor(std::chrono::milliseconds(200));
  }
  app.StopMining();
  // The running task's give-back, started by the stop, usually goes out before the process ends; a
  // silent Master does not hold Ctrl-C past a second (the task's lease covers it then).
  (void)app.WaitGiveBacks(std::chrono::milliseconds(800));
  return 0;
}

// Prints the receipts as a JSON list, one object per task, or as CSV with a header.
int receipts(App& app, const Args& a) {
  std::string days;
  if (a.flags.count("days")) {
    auto n = zelvorant::receipts::ParseDays(a.flags.at("days"));
    if (!n.ok()) return fail(n.error());
    days = std::to_string(*n);
  }
  if (a.flags.count("csv")) {
    auto csv = app.GetReceiptsCSV(days);
    if (!csv.ok()) return fail(csv.error());
    std::fputs(csv->c_str(), stdout);
    return 0;
  }
  auto r = app.GetReceipts(days);
  if (!r.ok()) return fail(r.error());
  core::JsonWriter w;
  w.BeginArray();
  for (const auto& x : r->Receipts) w.Raw(x.ToJSON());
  w.EndArray();
  std::printf("%s\n", w.str().c_str());
  return 0;
}

// Prints the mining settings, or changes them first: every key=value is checked before anything is
// written, so one bad item changes nothing.
int settings(App& app, const Args& a) {
  if (!a.flags.count("set")) return call(app, "GetMiningSettings");
  if (a.rest.empty()) return fail(core::Error::New(kErrNothingToSet));
  zelvorant::policy::Settings s = app.GetMiningSettings();
  for (const auto& item : a.rest) {
    auto eq = item.find('=');
    if (eq == std::string::npos) return fail(core::Errorf(kErrKeyValue, item));
    if (auto r = zelvorant::policy::ApplySetting(s, item.substr(0, eq), item.substr(eq + 1)); !r.ok()) {
      return fail(r.error());
    }
  }
  return call(app, "SetMiningSettings", core::Json::array({core::Json::parse(s.ToJSON())}));
}

// The hardware profile with the temperatures under "temperatures": the reading, or {"error":…}
// when none could be made.
int hardware(App& app) {
  auto profile = zelvorant::app::CallBound(app, "GetHardwareProfile", core::Json::array());
  if (!profile.ok()) return fail(profile.error());
  core::Json out = core::Json::parse(*profile);
  zelvorant::policy::ThermalReport temps = app.GetThermalReadings();
  out["temperatures"] = temps.Now ? core::Json::parse(temps.Now->ToJSON()) : core::Json{{"error", temps.Error}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Changes the given profile fields only: every key=value is checked before anything is sent (a bad
// one is a usage error, exit 2), then the stored profile is read and sent back whole with them.
int setProfile(App& app, const Args& a) {
  if (a.rest.empty()) {
    std::fprintf(stderr, "%s\n", kErrNothingToSet);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> changes;
  zelvorant::app::UserProfileDTO probe;
  for (const auto& item : a.rest) {
    auto eq = item.find('=');
    core::Result<void> checked = eq == std::string::npos
                                     ? core::Result<void>(core::Errorf(kErrKeyValue, item))
                                     : zelvorant::app::SetProfileField(probe, item.substr(0, eq), item.substr(eq + 1));
    if (!checked.ok()) {
      std::fprintf(stderr, "%s\n", checked.error().message().c_str());
      return 2;
    }
    changes.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  auto current = app.GetUserProfile();
  if (!current.ok()) return fail(current.error());
  zelvorant::app::UserProfileDTO next = *current;
  for (const auto& [key, value] : changes) (void)zelvorant::app::SetProfileField(next, key, value);
  if (auto r = app.UpdateProfile(next.FirstName, next.LastName, next.Phone, next.Region); !r.ok()) return fail(r.error());
  return call(app, "GetUserProfile");
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (!parsed.ok()) return usageError(parsed.error());
  Args a = std::move(*parsed);
  if (a.help || a.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.version || a.command == "version") {
    std::printf("zelvorant-node %s\n", core::kVersion);
    return 0;
  }
  if (a.command.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (auto r = zelvorant::envloader::Init(); !r.ok()) core::Logf("envloader: %v", r.error());

  // SIGINT and SIGTERM end `stop`, which ends the command's own waiting; the App's context stays
  // alive, so the worker is ended by StopMining (giving its task back) and not by the signal.
  auto stop = core::Context::Background();
  std::thread signals = watchSignals(stop);
  signals.detach();

  // Standard output carries only JSON; the worker's log lines (written for the window) go to
  // standard error only when asked for with --verbose.
  zelvorant::app::AppOptions options;
  options.Config = zelvorant::config::FromEnvironment();
  auto client_log = zelvorant::clientlog::Start(options.Config.LogLevel);
  options.WorkerLogger = core::NewWorkerLogger();
  options.WorkerLogger->SetLevel(options.Config.LogLevel);
  core::Logger::Sink terminal = a.verbose ? core::Logger::FdSink(STDERR_FILENO) : core::Logger::Sink();
  if (client_log) {
    zelvorant::clientlog::Attach(client_log, *options.WorkerLogger, std::move(terminal));
  } else {
    options.WorkerLogger->SetSink(std::move(terminal));
  }
  App app(options);
  // Settings are local: no session to restore, no Master Node to ask.
  if (a.command == "settings") return settings(app, a);
  auto runtime = std::make_shared<LineRuntime>(nullptr);
  app.startup(core::Context::Background(), runtime);

  const std::string& c = a.command;
  int rc;
  if (c == "login") {
    if (!a.flags.count("email")) return usageError(core::Error::New(kErrEmailRequired));
    rc = login(app, a.flags["email"]);
    if (rc == 0) rc = call(app, "Session");
  } else if (c == "logout") {
    rc = call(app, "Logout");
  } else if (c == "session") {
    rc = call(app, "Session");
  } else if (c == "signup") {
    if (!a.flags.count("email")) return usageError(core::Error::New(kErrEmailRequired));
    auto read = readPassword();
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.error().message().c_str());
      return kExitUsage;
    }
    std::string email = a.flags["email"], password = *read;
    rc = call(app, "LoginExpress", core::Json::array({email, password}));
    if (rc == 0) rc = call(app, "OpenExpressCompleteRegistration", core::Json::array({email}));
    if (rc == 0 && !a.flags.count("no-wait")) {
      std::fprintf(stderr, "Waiting for the registration to be completed on the portal page…\n");
      for (;;) {
        auto poll = app.PollExpressRegistrationStatus();
        if (poll.Complete) break;
        if (!poll.Message.empty()) std::fprintf(stderr, "%s\n", poll.Message.c_str());
        if (!core::SleepFor(stop, std::chrono::seconds(2))) return 1;
      }
      rc = call(app, "CompleteExpressRegistration", core::Json::array({password}));
      if (rc == 0) rc = call(app, "Session");
    }
  } else if (c == "check") {
    if (!a.flags.count("email")) return usageError(core::Error::New(kErrEmailRequired));
    std::string password;
    rc = login(app, a.flags["email"], &password);
    if (rc == 0) {
      auto poll = app.PollExpressRegistrationStatus();
      std::printf("%s\n", poll.ToJSON().c_str());
      if (poll.Complete) rc = call(app, "CompleteExpressRegistration", core::Json::array({password}));
      if (poll.Complete && rc == 0) rc = call(app, "Session");
    }
  } else if (c == "profile") {
    rc = a.flags.count("set") ? setProfile(app, a) : call(app, "GetUserProfile");
  } else if (c == "network") {
    rc = call(app, "GetNetworkSummary");
  } else if (c == "hardware") {
    rc = hardware(app);
  } else if (c == "status") {
    rc = call(app, "GetMiningStatus");
  } else if (c == "prepare") {
    rc = call(app, "PrepareLocalInferenceForLaunch");
  } else if (c == "repair") {
    rc = call(app, "RepairLocalAIEngine");
  } else if (c == "history") {
    std::string days;
    if (a.flags.count("days")) {
      auto n = zelvorant::history::ParseDays(a.flags.at("days"));
      if (!n.ok()) return fail(n.error());
      days = std::to_string(*n);
    }
    rc = call(app, "GetMiningHistory", core::Json::array({days}));
  } else if (c == "receipts") {
    rc = receipts(app, a);
  } else if (c == "mine") {
    rc = mine(app, a, stop);
  } else if (c == "diagnose") {
    auto r = app.SaveDiagnostics(a.flags.count("out") ? a.flags.at("out") : std::string());
    if (!r.ok()) return fail(r.error());
    std::printf("%s\n", r->ToJSON().c_str());
    rc = 0;
  } else {
    return usageError(core::Errorf(zelvorant::nodecli::kErrUnknownCommand, c));
  }
  std::fflush(stdout);
  app.waitForBackgroundTasks();
  return rc;
}
