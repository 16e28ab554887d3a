#pragma once
#ifndef ZV_ENGINE_INTERNAL
#error "engine/internal is private to zelvorant-engine: only the engine's own targets include it"
#endif
// The engine's adapter to the operating system: the Program the service manager runs, the status
// report, the per-user service managers (launchd agent, systemd user unit) and stop signals.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/internal/engine/engine.hpp"
#include "pkg/core/core.hpp"
#include "pkg/core/sync.hpp"

namespace zelvorant::svc {

// What the service manager runs: Start launches Supervisor.Run on its own thread, Stop cancels it.
// Stop waits until Run has returned, so the Ollama child is always killed and reaped before the
// service process can exit: the child never outlives the service.
// Start and Stop are called from one thread (the service wrapper's), once each per run.
class Program {
 public:
  explicit Program(engine::Config cfg, engine::SupervisorOptions opts = {});
  ~Program();  // Stop()
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the supervisor under a fresh cancellable context and returns at once. Never fails.
  [[nodiscard]] core::Result<void> Start();
  // Cancels the supervisor and waits for it to stop its child. Never fails.
  [[nodiscard]] core::Result<void> Stop();

 private:
  core::Logger& log() const;

  const engine::Config cfg_;                // constant after construction
  const engine::SupervisorOptions opts_;    // constant after construction
  engine::Supervisor supervisor_;
  core::ContextPtr run_ctx_;  // set by Start; its Cancel is the cancel function
  core::JoiningThread worker_;      // runs Supervisor.Run between Start and Stop
};

// The record printed by "status".
struct Status {
  bool Healthy = false;
  std::string APIBase;
  std::string OllamaHost;
  std::string ModelsDir;
  std::string OllamaBin;
  std::string DataDir;
  std::string Error;  // the probe's message when not healthy; left out of the JSON when empty
};

// Probes cfg.APIBase (10 s from a fresh root context) and copies the paths.
Status CollectStatus(const engine::Config& cfg);
// CollectStatus as JSON: keys "healthy", "api_base", "ollama_host", "models_dir", "ollama_bin",
// "data_dir", "error"; two blanks of indent per level; "<", ">", "&" escaped as \u003c \u003e \u0026.
// No trailing newline.
[[nodiscard]] core::Result<std::string> StatusJSON(const engine::Config& cfg);
std::string StatusText(const Status& st);

// Identity of the service handed to a service manager. Both backends are per-user only.
struct ServiceConfig {
  std::string Name;         // file names and labels ("ZELVORANTEngine")
  std::string DisplayName;  // in failure texts ("ZELVORANT Local Engine")
  std::string Description;
};

struct ManagerOptions {
  std::string exe_path;  // absolute path of the engine program; empty: the running executable
  // Folder of the service's own output files (created 0700 by Install); empty: the home folder.
  std::string log_dir;
  core::Duration tool_timeout = std::chrono::seconds(30);  // limit for each launchctl/systemctl run
};

// What Install did with the definition file.
enum class InstallOutcome {
  kCreated,    // there was none
  kUnchanged,  // the same definition was there already
  kReplaced,   // a different one (an older path or layout) was overwritten
};

// Install writes the definition so that the service starts at login (a systemd unit is also
// enabled; a launchd agent is loaded by launchd itself at login) without starting it now; an
// existing definition that differs is replaced in one step. Uninstall runs Stop (its failure
// ignored) and deletes the definition; Start and Stop control the service and fail with
// "Failed to %s %v: %v" (word, display name, cause).
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  [[nodiscard]] virtual core::Result<InstallOutcome> Install() = 0;
  [[nodiscard]] virtual core::Result<void> Uninstall() = 0;
  [[nodiscard]] virtual core::Result<void> Start() = 0;
  [[nodiscard]] virtual core::Result<void> Stop() = 0;
  // Where the definition file lives.
  [[nodiscard]] virtual core::Result<std::string> DefinitionPath() const = 0;
};

// launchd agent: ~/Library/LaunchAgents/<Name>.plist (folder 0700), KeepAlive and RunAtLoad,
// "launchctl load|unload <path>".
std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceConfig cfg, ManagerOptions opts = {});
// systemd user unit: <Name>.service in $XDG_CONFIG_HOME/systemd/user (else ~/.config/systemd/user);
// Install runs "systemctl --user daemon-reload" + "enable" (without a reachable user manager it
// fails with a text that says what to run instead), Start "daemon-reload" + "start", Stop "stop".
std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig cfg, ManagerOptions opts = {});
// The platform's manager: launchd on macOS, systemd elsewhere.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceConfig cfg, ManagerOptions opts = {});

// Stop signals (SIGINT, SIGTERM). BlockStopSignals must run on the main thread before any other
// thread starts, so that every thread inherits the mask and only the waiters below take them.
void BlockStopSignals();
// Blocks until SIGINT or SIGTERM arrives; returns its number.
int WaitStopSignal();

// A context that ends when SIGINT or SIGTERM arrives (REQUIRES: BlockStopSignals). Stop ends the
// listening; the signals then stay blocked, so a late one is ignored while the process finishes.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();  // Stop()
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const core::ContextPtr& ctx() const { return ctx_; }
  void Stop();

 private:
  core::ContextPtr ctx_;
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

// One engine per user: the engine that supervises holds an advisory lock on a file in the data
// folder, which also names its process id. The lock goes with the process, however it ends.
class InstanceLock {
 public:
  // Takes the lock without waiting. When another process holds it: nullptr, and *holder is its
  // process id (0 when unknown). Fails only when the file cannot be opened.
  [[nodiscard]] static core::Result<std::unique_ptr<InstanceLock>> TryAcquire(const std::string& path,
                                                                             pid_t* holder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// "<DataDir>/engine.lock".
std::string InstanceLockPath(const engine::Config& cfg);

// Stops the engine that holds the lock at path, if any: SIGTERM, then SIGKILL when the lock is
// still held after `grace`. Returns the process id it stopped, or 0 when no engine held the lock.
[[nodiscard]] core::Result<pid_t> StopLockHolder(const std::string& path,
                                                 core::Duration grace = std::chrono::seconds(20));

// The service wrapper's run: Program.Start, wait for SIGINT or SIGTERM, Program.Stop.
[[nodiscard]] core::Result<void> RunService(Program& program);

}  // namespace zelvorant::svc
