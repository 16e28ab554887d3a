// zelvorant-engine: keeps a local Ollama server answering. Runs as a per-user service (no
// arguments), in the foreground ("run"), or as a one-shot command (install, uninstall, start, stop,
// status, help).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/internal/engine/engine.hpp"
#include "engine/internal/svc/svc.hpp"
#include "pkg/core/core.hpp"
#include "pkg/core/version.hpp"
#include "pkg/envloader/envloader.hpp"

namespace zelvorant::enginecmd {
namespace {

constexpr char kServiceName[] = "ZELVORANTEngine";
constexpr char kDisplayName[] = "ZELVORANT Local Engine";
constexpr char kDescription[] = "Headless local inference server for ZELVORANT Helm.";

constexpr char kDotEnvFile[] = ".env";

constexpr char kCmdInstall[] = "install";
constexpr char kCmdUninstall[] = "uninstall";
constexpr char kCmdStart[] = "start";
constexpr char kCmdStop[] = "stop";
constexpr char kCmdStatus[] = "status";
constexpr char kCmdRun[] = "run";
constexpr char kCmdHelpShort[] = "-h";
constexpr char kCmdHelp[] = "help";
constexpr char kCmdHelpLong[] = "--help";
constexpr char kCmdVersion[] = "version";
constexpr char kCmdVersionLong[] = "--version";
constexpr char kProgramName[] = "zelvorant-engine";

constexpr char kOutInstalled[] = "ZELVORANT Local Engine installed.";
constexpr char kOutUninstalled[] = "ZELVORANT Local Engine uninstalled.";
constexpr char kOutStarted[] = "ZELVORANT Local Engine started.";
constexpr char kOutStopped[] = "ZELVORANT Local Engine stopped.";
constexpr char kOutReplaced[] = "Replaced the outdated service definition %s.";
constexpr char kOutRemoved[] = "Removed the service definition %s.";
constexpr char kOutKept[] = "Kept the engine's data, models and logs in %s.";

constexpr char kFatalConfig[] = "config: %v";
constexpr char kFatalService[] = "service: %v";
constexpr char kFatalRunService[] = "run service: %v";
constexpr char kFatalInstall[] = "install: %v";
constexpr char kFatalUninstall[] = "uninstall: %v";
constexpr char kFatalStart[] = "start: %v";
constexpr char kFatalStop[] = "stop: %v";
constexpr char kFatalStatus[] = "status: %v";
constexpr char kFatalSupervisor[] = "supervisor: %v";
constexpr char kUnknownCommand[] = "unknown command %q\n\n";
constexpr char kLogForeground[] = "[zelvorant-engine] foreground mode api=%s";
constexpr char kLogDotEnvLine[] = "[zelvorant-engine] %s";
constexpr char kLogAlreadyRunning[] =
    "[zelvorant-engine] another engine (pid %d) already keeps the inference server for this user — not starting a "
    "second one";
constexpr char kLogWaitingForOther[] =
    "[zelvorant-engine] another engine (pid %d) runs for this user — waiting until it ends";
constexpr char kLogNoLock[] = "[zelvorant-engine] instance lock: %v";
constexpr char kLogStoppedOther[] = "[zelvorant-engine] stopped the engine running outside the service manager (pid %d)";
constexpr char kLogsSubdir[] = "logs";

constexpr char kUsage[] =
    "ZELVORANT Local Engine — headless inference server for ZELVORANT Helm.\n"
    "\n"
    "Usage:\n"
    "  zelvorant-engine install     Register background service (per-user)\n"
    "  zelvorant-engine uninstall   Remove background service\n"
    "  zelvorant-engine start       Start the service\n"
    "  zelvorant-engine stop        Stop the service\n"
    "  zelvorant-engine status      JSON health and paths\n"
    "  zelvorant-engine run         Foreground mode (development)\n"
    "\n"
    "When started by the OS service manager with no arguments, runs as a background service.\n"
    "\n"
    "Bundle layout (installer):\n"
    "  {app}/engine/zelvorant-engine.exe\n"
    "  {app}/engine/ollama.exe\n"
    "\n";

// Gives the child time to release its port before the process is gone.
constexpr auto kForegroundExitPause = std::chrono::milliseconds(300);
// How often a service instance looks whether the engine holding the lock has ended.
constexpr auto kLockRetry = std::chrono::seconds(2);

constexpr int kExitFatal = 1;
constexpr int kExitUsage = 2;

[[noreturn]] void fatal(const std::string& msg) {
  core::StdLogger().Print(msg);
  std::exit(kExitFatal);
}

void writeTo(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void printLine(const std::string& text) { writeTo(stdout, text + "\n"); }

// Variables already in the environment keep their values; a missing or unreadable file changes
// nothing. Lines that cannot be variables are skipped and logged, as the client does.
void loadDotEnv() {
  auto pairs = envloader::ReadDotenvFile(kDotEnvFile, [](const std::string& msg) { core::Logf(kLogDotEnvLine, msg); });
  if (!pairs.ok()) return;
  for (const auto& [key, value] : *pairs) {
    if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 1);
  }
}

struct Service {
  std::unique_ptr<svc::Program> program;
  std::unique_ptr<svc::ServiceManager> manager;
};

core::Result<Service> newService(const engine::Config& cfg) {
  Service s;
  s.program = std::make_unique<svc::Program>(cfg);
  svc::ManagerOptions opts;
  // The service's own output belongs with the engine's other logs, which the engine keeps bounded.
  opts.log_dir = core::JoinPath(cfg.DataDir, kLogsSubdir);
  s.manager = svc::NewServiceManager(svc::ServiceConfig{kServiceName, kDisplayName, kDescription}, opts);
  return s;
}

// The lock that makes this the user's one engine; nullptr with *holder set when another has it. A
// lock file that cannot be opened is logged and the engine runs without it.
std::unique_ptr<svc::InstanceLock> lockInstance(const engine::Config& cfg, pid_t* holder) {
  auto lock = svc::InstanceLock::TryAcquire(svc::InstanceLockPath(cfg), holder);
  if (!lock.ok()) {
    core::StdLogger().Printf(kLogNoLock, lock.error());
    *holder = 0;
    return nullptr;
  }
  return std::move(*lock);
}

// REQUIRES: no other thread runs yet (the stop signals are blocked for every thread from here).
int runForeground(const engine::Config& cfg) {
  core::StdLogger().Printf(kLogForeground, cfg.APIBase);
  pid_t holder = 0;
  auto instance = lockInstance(cfg, &holder);
  if (!instance && holder > 0) {
    // A repair that falls back to "run" while an engine already serves must not add another.
    core::StdLogger().Printf(kLogAlreadyRunning, static_cast<long long>(holder));
    return 0;
  }
  svc::BlockStopSignals();
  svc::SignalContext signals;
  engine::Supervisor supervisor(cfg);
  auto r = supervisor.Run(signals.ctx());
  if (!r.ok() && !signals.ctx()->Done()) {
    signals.Stop();
    fatal(core::Sprintf(kFatalSupervisor, r.error()));
  }
  std::this_thread::sleep_for(kForegroundExitPause);
  signals.Stop();
  return 0;
}

// REQUIRES: no other thread runs yet.
int runService(Service& service, const engine::Config& cfg) {
  svc::BlockStopSignals();
  pid_t holder = 0;
  auto instance = lockInstance(cfg, &holder);
  if (!instance && holder > 0) {
    // Exiting would only have the service manager start us again and again; wait instead.
    core::StdLogger().Printf(kLogWaitingForOther, static_cast<long long>(holder));
    svc::SignalContext signals;
    while (!instance && holder > 0) {
      if (!core::SleepFor(signals.ctx(), kLockRetry)) return 0;
      instance = lockInstance(cfg, &holder);
    }
    signals.Stop();
  }
  if (auto r = svc::RunService(*service.program); !r.ok()) fatal(core::Sprintf(kFatalRunService, r.error()));
  return 0;
}

int install(svc::ServiceManager& manager) {
  auto r = manager.Install();
  if (!r.ok()) fatal(core::Sprintf(kFatalInstall, r.error()));
  if (*r == svc::InstallOutcome::kReplaced) {
    auto path = manager.DefinitionPath();
    printLine(core::Sprintf(kOutReplaced, path.ok() ? *path : std::string()));
  }
  printLine(kOutInstalled);
  return 0;
}

// Stops the service, and an engine started outside it ("run") that holds the user's lock.
int stop(svc::ServiceManager& manager, const engine::Config& cfg) {
  auto managed = manager.Stop();
  auto other = svc::StopLockHolder(svc::InstanceLockPath(cfg));
  if (other.ok() && *other > 0) {
    core::StdLogger().Printf(kLogStoppedOther, static_cast<long long>(*other));
    printLine(kOutStopped);
    return 0;
  }
  if (!managed.ok()) fatal(core::Sprintf(kFatalStop, managed.error()));
  printLine(kOutStopped);
  return 0;
}

// Says what went: the service definition; the data folder stays for the user to remove.
int uninstall(svc::ServiceManager& manager, const engine::Config& cfg) {
  auto path = manager.DefinitionPath();
  auto r = manager.Uninstall();
  if (!r.ok()) fatal(core::Sprintf(kFatalUninstall, r.error()));
  printLine(kOutUninstalled);
  if (path.ok()) printLine(core::Sprintf(kOutRemoved, *path));
  printLine(core::Sprintf(kOutKept, cfg.DataDir));
  return 0;
}

int control(core::Result<void> r, const char* fatal_fmt, const char* done) {
  if (!r.ok()) fatal(core::Sprintf(fatal_fmt, r.error()));
  printLine(done);
  return 0;
}

int run(int argc, char** argv) {
  // Help, version and usage errors need no configuration: they answer even where no Ollama
  // program is found.
  const bool service_mode = argc < 2;
  const std::string cmd = service_mode ? std::string() : core::ToLowerUnicode(core::TrimSpace(argv[1]));
  if (cmd == kCmdHelpShort || cmd == kCmdHelp || cmd == kCmdHelpLong) {
    writeTo(stderr, kUsage);
    return 0;
  }
  if (cmd == kCmdVersion || cmd == kCmdVersionLong) {
    printLine(core::Sprintf("%s %s", kProgramName, core::kVersion));
    return 0;
  }
  if (!service_mode && cmd != kCmdInstall && cmd != kCmdUninstall && cmd != kCmdStart && cmd != kCmdStop &&
      cmd != kCmdStatus && cmd != kCmdRun) {
    writeTo(stderr, core::Sprintf(kUnknownCommand, cmd) + kUsage);
    return kExitUsage;
  }
  loadDotEnv();
  auto cfg = engine::LoadConfig();
  if (!cfg.ok()) fatal(core::Sprintf(kFatalConfig, cfg.error()));
  auto service = newService(*cfg);
  if (!service.ok()) fatal(core::Sprintf(kFatalService, service.error()));

  if (argc < 2) return runService(*service, *cfg);
  if (cmd == kCmdInstall) return install(*service->manager);
  if (cmd == kCmdUninstall) return uninstall(*service->manager, *cfg);
  if (cmd == kCmdStart) return control(service->manager->Start(), kFatalStart, kOutStarted);
  if (cmd == kCmdStop) return stop(*service->manager, *cfg);
  if (cmd == kCmdStatus) {
    auto text = svc::StatusJSON(*cfg);
    if (!text.ok()) fatal(core::Sprintf(kFatalStatus, text.error()));
    printLine(*text);
    return 0;
  }
  return runForeground(*cfg);
}

}  // namespace
}  // namespace zelvorant::enginecmd

int main(int argc, char** argv) { return zelvorant::enginecmd::run(argc, argv); }
