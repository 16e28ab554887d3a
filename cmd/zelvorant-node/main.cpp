// zelvorant-node: the headless front end to the same App the desktop window drives. It loads the
// configuration like the client, runs the start-up hook (restoring a saved session) and calls the
// bound methods exactly as the interface would. Results print as JSON on standard output; a failure
// prints the method's error text on standard error and exits 1.

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "pkg/config/config.hpp"
#include "pkg/core/core.hpp"
#include "pkg/envloader/envloader.hpp"
#include "pkg/history/history.hpp"
#include "pkg/receipts/receipts.hpp"

namespace {

using zelvorant::app::App;
namespace core = zelvorant::core;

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
    "  zelvorant-node hardware                 hardware profile\n"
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
    "                                          pause_on_battery, schedule (\"mon-fri 22:00-07:00, sat-sun 00:00-24:00\")\n"
    "\n"
    "Events print as one JSON line each on standard output.\n";

constexpr char kEnvPassword[] = "ZELVORANT_PASSWORD";
constexpr char kErrKeyValue[] = "expected key=value, got %q";
constexpr char kErrNothingToSet[] = "--set needs at least one key=value";

// Prints events as JSON lines; the headless node cannot open a browser, so it prints the address.
class LineRuntime : public zelvorant::app::Runtime {
 public:
  explicit LineRuntime(std::function<void(const std::string&, const std::string&)> observer)
      : observer_(std::move(observer)) {}
  void EmitEvent(const std::string& name, const std::string& payload) override {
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

struct Args {
  std::string command;
  std::map<std::string, std::string> flags;
  std::vector<std::string> rest;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (a.command.empty() && s.rfind("--", 0) != 0) {
      a.command = s;
    } else if (s.rfind("--", 0) == 0) {
      std::string key = s.substr(2);
      auto eq = key.find('=');
      if (eq != std::string::npos) {
        a.flags[key.substr(0, eq)] = key.substr(eq + 1);
      } else if (key == "no-wait" || key == "help" || key == "set" || key == "csv") {
        a.flags[key] = "1";
      } else if (i + 1 < argc) {
        a.flags[key] = argv[++i];
      } else {
        a.flags[key] = "";
      }
    } else {
      a.rest.push_back(s);
    }
  }
  return a;
}

std::string readPassword() {
  std::string env = core::Getenv(kEnvPassword);
  // Read once; programs started later (the engine a repair runs, its server) must not inherit it.
  ::unsetenv(kEnvPassword);
  if (!env.empty()) return env;
  if (!isatty(STDIN_FILENO)) {
    std::string line;
    std::getline(std::cin, line);
    return line;
  }
  std::fprintf(stderr, "Password: ");
  termios old{};
  tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::string line;
  std::getline(std::cin, line);
  tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fprintf(stderr, "\n");
  return line;
}

int fail(const core::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

// Calls a bound method by name and prints its JSON result (nothing for methods without one).
int call(App& app, const std::string& method, core::Json args = core::Json::array()) {
  auto r = zelvorant::app::CallBound(app, method, args);
  if (!r.ok()) return fail(r.error());
  if (*r != "null") std::printf("%s\n", r->c_str());
  return 0;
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

// A whole number of at least 0, or nullopt.
std::optional<int64_t> parseCount(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

int mine(App& app, const Args& a, const core::ContextPtr& stop) {
  int64_t want_tasks = 0;
  if (a.flags.count("tasks")) {
    auto n = parseCount(a.flags.at("tasks"));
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
    int rc = call(app, "Login", core::Json::array({a.flags.at("email"), readPassword()}));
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

}  // namespace

int main(int argc, char** argv) {
  Args a = parseArgs(argc, argv);
  if (a.command.empty() || a.command == "help" || a.flags.count("help")) {
    std::fputs(kUsage, a.command.empty() && !a.flags.count("help") ? stderr : stdout);
    return a.command.empty() && !a.flags.count("help") ? 2 : 0;
  }
  if (auto r = zelvorant::envloader::Init(); !r.ok()) core::Logf("envloader: %v", r.error());

  // SIGINT and SIGTERM end `stop`, which ends the command's own waiting; the App's context stays
  // alive, so the worker is ended by StopMining (giving its task back) and not by the signal.
  auto stop = core::Context::Background();
  std::thread signals = watchSignals(stop);
  signals.detach();

  // Standard output carries only JSON; the worker's log lines go to standard error.
  zelvorant::app::AppOptions options;
  options.Config = zelvorant::config::FromEnvironment();
  options.WorkerLogger = core::NewWorkerLogger();
  options.WorkerLogger->SetSink(core::Logger::FdSink(STDERR_FILENO));
  App app(options);
  // Settings are local: no session to restore, no Master Node to ask.
  if (a.command == "settings") return settings(app, a);
  auto runtime = std::make_shared<LineRuntime>(nullptr);
  app.startup(core::Context::Background(), runtime);

  const std::string& c = a.command;
  int rc;
  if (c == "login") {
    if (!a.flags.count("email")) return fail(core::Error::New("--email is required"));
    rc = call(app, "Login", core::Json::array({a.flags["email"], readPassword()}));
    if (rc == 0) rc = call(app, "Session");
  } else if (c == "logout") {
    rc = call(app, "Logout");
  } else if (c == "session") {
    rc = call(app, "Session");
  } else if (c == "signup") {
    if (!a.flags.count("email")) return fail(core::Error::New("--email is required"));
    std::string email = a.flags["email"], password = readPassword();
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
    if (!a.flags.count("email")) return fail(core::Error::New("--email is required"));
    std::string password = readPassword();
    rc = call(app, "Login", core::Json::array({a.flags["email"], password}));
    if (rc == 0) {
      auto poll = app.PollExpressRegistrationStatus();
      std::printf("%s\n", poll.ToJSON().c_str());
      if (poll.Complete) rc = call(app, "CompleteExpressRegistration", core::Json::array({password}));
      if (poll.Complete && rc == 0) rc = call(app, "Session");
    }
  } else if (c == "profile") {
    if (a.flags.count("set")) {
      std::map<std::string, std::string> kv;
      for (const auto& item : a.rest) {
        auto eq = item.find('=');
        if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
      }
      rc = call(app, "UpdateProfile", core::Json::array({kv["first"], kv["last"], kv["phone"], kv["region"]}));
      if (rc != 0) return rc;
    }
    rc = call(app, "GetUserProfile");
  } else if (c == "network") {
    rc = call(app, "GetNetworkSummary");
  } else if (c == "hardware") {
    rc = call(app, "GetHardwareProfile");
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
  } else {
    std::fprintf(stderr, "unknown command %s\n\n%s", core::Quote(c).c_str(), kUsage);
    return 2;
  }
  std::fflush(stdout);
  app.waitForBackgroundTasks();
  return rc;
}
