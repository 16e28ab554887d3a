#pragma once
// The engine's configuration and its Supervisor, which keeps one "ollama serve" child running and
// answering on its HTTP API (or adopts a server that already answers).
//
// Log lines go to a standard logger (core::StdLogger() unless the options name another); every
// message starts "[zelvorant-engine] ".

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"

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

// The supervisor's waits. The defaults are the product's; tests shorten them.
struct SupervisorOptions {
  core::Duration tick = std::chrono::seconds(15);           // health-check period
  core::Duration tick_probe = std::chrono::seconds(10);     // limit of each tick's probe
  core::Duration initial_probe = std::chrono::seconds(5);   // limit of the adopt-or-start probe
  core::Duration start_limit = std::chrono::seconds(120);   // time a new child gets to answer
  core::Duration ready_probe = std::chrono::seconds(8);     // limit of each readiness probe
  core::Duration ready_pause = std::chrono::seconds(2);     // pause between readiness probes
  core::Duration restart_pause = std::chrono::seconds(5);   // pause after a failed restart
  core::Logger* logger = nullptr;                           // nullptr: core::StdLogger()
};

// Keeps the inference API answering at cfg.APIBase. Run is called from one thread at a time;
// Healthy may be called from any thread.
class Supervisor {
 public:
  explicit Supervisor(Config cfg, SupervisorOptions opts = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs until ctx ends, then kills its child (if any) and returns ctx's error (Canceled or
  // DeadlineExceeded). Fails earlier only when the models or logs directory cannot be created.
  [[nodiscard]] core::Result<void> Run(const core::ContextPtr& ctx);
  bool Healthy(const core::ContextPtr& ctx) const;

  // Process id of the current child, or 0 (for status displays and tests).
  pid_t ChildPID() const;

 private:
  core::Result<void> ensureServing(const core::ContextPtr& ctx);
  core::Result<void> startAndWait(const core::ContextPtr& ctx);
  core::Result<void> startChild();
  void stopChild();
  core::Logger& log() const;

  const Config cfg_;                // constant after construction
  const SupervisorOptions opts_;    // constant after construction
  mutable std::mutex mu_;
  std::unique_ptr<core::Child> cmd_;  // guarded by mu_; the current child, or none
};

namespace internal {
// The per-user data folder of the platform (data_dir_linux.cpp, data_dir_macos.cpp).
core::Result<std::string> platformDataDir();
// ResolveOllamaBin with the executable path given, so tests need not move their binary.
core::Result<std::string> resolveOllamaBin(const core::Result<std::string>& exe_path);
// True when path exists (links followed) and is not a directory.
bool fileExists(const std::string& path);
// The child's environment: env without OLLAMA_HOST / OLLAMA_MODELS entries, then both appended.
std::vector<std::string> childEnv(const std::vector<std::string>& env, const Config& cfg);
}  // namespace internal

}  // namespace zelvorant::engine
