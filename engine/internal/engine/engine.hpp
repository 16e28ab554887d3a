#pragma once
#ifndef ZV_ENGINE_INTERNAL
#error "engine/internal is private to zelvorant-engine: only the engine's own targets include it"
#endif
// The engine's configuration and its Supervisor, which keeps one "ollama serve" child running and
// answering on its HTTP API (or adopts a server that already answers).
//
// Log lines go to a standard logger (core::StdLogger() unless the options name another); every
// message starts "[zelvorant-engine] ".

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/mutex.hpp"

namespace zelvorant::engine {

// A plain value, copied into every holder and never changed after LoadConfig.
struct Config {
  std::string APIBase;     // probed base URL, never ends in "/"
  std::string OllamaHost;  // the child's OLLAMA_HOST
  std::string ModelsDir;   // the child's OLLAMA_MODELS
  std::string OllamaBin;   // program started as "<OllamaBin> serve"
  std::string DataDir;     // logs and default models
};

// Reads ZELVORANT_ENGINE_DATA, OLLAMA_MODELS, ZELVORANT_OLLAMA_BIN, ZELVORANT_OLLAMA_HOST and
// OLLAMA_HOST (trimmed; blank counts as unset). Fails with the error of DefaultDataDir or
// ResolveOllamaBin.
[[nodiscard]] core::Result<Config> LoadConfig();

// ZELVORANT_ENGINE_DATA when set; otherwise the per-user directory + "/ZELVORANT/engine"
// (Linux: core::UserConfigDir(); macOS: ~/Library/Application Support).
[[nodiscard]] core::Result<std::string> DefaultDataDir();

// ZELVORANT_OLLAMA_BIN when set (it must name an existing file: no search then), else "ollama" then "engine/ollama" next to
// the running executable, else "ollama" on PATH.
[[nodiscard]] core::Result<std::string> ResolveOllamaBin();

// Success when GET base + "/api/version" answers 200 (body ignored), within ctx and at most 10 s.
// Failures: "cannot reach inference API at %s (%w)", "inference API at %s returned HTTP %d".
[[nodiscard]] core::Result<void> ProbeAPI(const core::ContextPtr& ctx, const std::string& base);

// The supervisor's waits and limits. The defaults are the product's; tests shorten them.
struct SupervisorOptions {
  core::Duration tick = std::chrono::seconds(15);           // health-check period
  core::Duration tick_probe = std::chrono::seconds(10);     // limit of each tick's probe
  core::Duration initial_probe = std::chrono::seconds(5);   // limit of the adopt-or-start probe
  core::Duration start_limit = std::chrono::seconds(120);   // time a new child gets to answer
  core::Duration ready_probe = std::chrono::seconds(8);     // limit of each readiness probe
  core::Duration ready_pause = std::chrono::seconds(2);     // pause between readiness probes
  core::Duration restart_pause = std::chrono::seconds(5);   // pause after a failed restart
  // A child that exits is restarted after a delay that starts here and doubles per exit up to
  // backoff_max; it starts over once a child has served backoff_reset.
  core::Duration backoff_initial = std::chrono::seconds(1);
  core::Duration backoff_max = std::chrono::minutes(5);
  core::Duration backoff_reset = std::chrono::minutes(10);
  // Stop: SIGTERM to the child's process group, then SIGKILL after this long.
  core::Duration stop_grace = std::chrono::seconds(10);
  // Every "*.log" in the logs folder is rotated when it reaches log_cap bytes, keeping log_keep
  // older copies (".1" newest); checked at each child start and each tick.
  std::int64_t log_cap = 10 * 1024 * 1024;
  int log_keep = 3;
  core::Logger* logger = nullptr;                           // nullptr: core::StdLogger()
};

// Keeps the inference API answering at cfg.APIBase. Run is called from one thread at a time;
// Healthy and ChildPID may be called from any thread.
//
// The child runs in its own process group and, on Linux, dies with the thread that runs Run. A
// child that exits is noticed at once (a watcher thread per child waits for it) and restarted
// after a growing delay; a child that hangs is found by the periodic probe and replaced.
class Supervisor {
 public:
  explicit Supervisor(Config cfg, SupervisorOptions opts = {});
  ~Supervisor();  // stops a child still running (Run normally has)
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until ctx ends, then stops its child (if any) and returns ctx's error (Canceled or
  // DeadlineExceeded). Fails earlier only when the models or logs directory cannot be created.
  [[nodiscard]] core::Result<void> Run(const core::ContextPtr& ctx);
  bool Healthy(const core::ContextPtr& ctx) const;

  // Process id of the current child, or 0 (for status displays and tests).
  pid_t ChildPID() const;

 private:
  struct Running;
  enum class Wake { kDone, kChildExit, kTime };

  core::Result<void> ensureServing(const core::ContextPtr& ctx);
  core::Result<void> startAndWait(const core::ContextPtr& ctx);
  core::Result<void> startChild();
  void stopChild() EXCLUDES(mu_);
  // After the current child exited: reaps it, says why and waits the back-off delay.
  // False when ctx ended.
  bool restartAfterExit(const core::ContextPtr& ctx);
  // startAndWait under the start limit; logs and pauses after a failure. False when ctx ended.
  bool restart(const core::ContextPtr& ctx);
  // Why an exited child could not serve when the address belongs to someone else; "" otherwise.
  std::string portTakenReason(const core::ContextPtr& ctx, const Running& ended);
  Wake waitUntil(const core::ContextPtr& ctx, core::Clock::time_point until) EXCLUDES(mu_);
  bool childExited() const EXCLUDES(mu_);
  void rotateLogs() const;
  core::Logger& log() const;

  const Config cfg_;                // constant after construction
  const SupervisorOptions opts_;    // constant after construction
  core::Duration next_delay_;       // used by Run's thread only
  mutable core::Mutex mu_;
  std::condition_variable cv_;      // with mu_: a child exited, or a context ended
  std::unique_ptr<Running> cmd_ GUARDED_BY(mu_);  // the current child, or none
};

namespace internal {
// The per-user data folder of the platform (data_dir_linux.cpp, data_dir_macos.cpp).
core::Result<std::string> platformDataDir();
// ResolveOllamaBin with the executable path given, so tests need not move their binary.
core::Result<std::string> resolveOllamaBin(const core::Result<std::string>& exe_path);
// True when path exists (links followed) and is not a directory.
bool fileExists(const std::string& path);
// The child's environment: env without OLLAMA_HOST / OLLAMA_MODELS entries and without the
// client's secrets (ZELVORANT_PASSWORD), then the two Ollama keys appended.
std::vector<std::string> childEnv(const std::vector<std::string>& env, const Config& cfg);
// The HTTP status GET base + "/api/version" answered with; fails like ProbeAPI when nothing answered.
[[nodiscard]] core::Result<int> versionStatus(const core::ContextPtr& ctx, const std::string& base);
// Copies path to path.1 (older copies shifted up to path.<keep>) and empties it, once it holds
// cap bytes or more. The copy-and-truncate keeps a writer's O_APPEND descriptor valid.
void rotateIfLarge(const std::string& path, std::int64_t cap, int keep);
}  // namespace internal

}  // namespace zelvorant::engine
