#pragma once
// Brings the local inference server back when it does not answer: finds the engine program and
// the Ollama program beside the client, drives the engine's command line (stop, install, start),
// waits for the Ollama API, and falls back to running the engine in the foreground.
//
// A repair runs on the caller's thread; the only thing that outlives it is an engine started with
// "run", which keeps running on its own (a detached waiter collects its exit) until the next
// repair or StopStartedEngine.

#include <functional>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::localengine {

// Receives each progress text; called on the caller's thread.
using Progress = std::function<void(const std::string& text)>;

// "engine/zelvorant-engine", else "zelvorant-engine", in the client's executable folder.
// Fails with "the bundled AI engine was not found — please reinstall ZELVORANT HELM", or with the
// platform's error when the executable's own path is unknown.
[[nodiscard]] core::Result<std::string> ResolveEngineBin();
// "engine/ollama", else "ollama". Fails with
// "the local inference runtime was not found — please reinstall ZELVORANT HELM".
[[nodiscard]] core::Result<std::string> ResolveBundledOllama();

// Success means the Ollama API at host answered GET /api/version with 200. Failures are the two
// "not found" messages above (before anything runs) or one of the two fixed sentences of a repair
// that did not bring the server up. progress may be empty. Blocks for up to about three minutes.
[[nodiscard]] core::Result<void> RepairAndWait(const core::ContextPtr& ctx, const std::string& host,
                                               const Progress& progress);

// Stops the engine a repair of this process started in the foreground (the service manager being
// unavailable), with what it started: SIGTERM to its process group, SIGKILL after grace. Does
// nothing, and returns false, when no such engine is running. For the client's shutdown.
bool StopStartedEngine(core::Duration grace);

// The engine's data folder as the engine itself chooses it: `configured` (the client's
// ZELVORANT_ENGINE_DATA, trimmed, which the engine inherits) when not empty, else the per-user
// folder + "/ZELVORANT/engine" (macOS: ~/Library/Application Support).
[[nodiscard]] core::Result<std::string> EngineDataDir(const std::string& configured);

// The last lines of the inference server's error log that the engine keeps in its data folder
// (EngineDataDir of configured_data_dir): at most max_lines, read from at most the last max_bytes
// of the file, and the file's path. A log that does not exist yet gives no lines and no error.
struct LogTail {
  std::string path;
  std::vector<std::string> lines;
};
[[nodiscard]] core::Result<LogTail> EngineLogTail(const std::string& configured_data_dir, size_t max_lines,
                                                  size_t max_bytes);

}  // namespace zelvorant::localengine
