#pragma once
// The steps of a repair, with the waits and the executable folder injectable for tests. Not for
// use outside the package and its tests.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pkg/localengine/localengine.hpp"

namespace zelvorant::localengine::internal {

struct Options {
  std::optional<std::string> exe_dir;  // the client's executable folder; nullopt: the real one
  core::Duration wait_limit = std::chrono::seconds(90);           // wait after "start"
  core::Duration fallback_wait_limit = std::chrono::seconds(90);  // wait after "run"
  core::Duration probe_limit = std::chrono::seconds(8);
  core::Duration probe_pause = std::chrono::seconds(2);
  core::Logger* logger = nullptr;  // nullptr: core::StdLogger()
  // Told the process id of an engine started with "run" (tests stop it afterwards).
  std::function<void(pid_t)> on_foreground_start;
};

core::Result<std::string> resolveEngineBin(const Options& opts);
core::Result<std::string> resolveBundledOllama(const Options& opts);
core::Result<void> repairAndWait(const core::ContextPtr& ctx, const std::string& host, const Progress& progress,
                                 const Options& opts);

// True when path exists (links followed) and is not a folder.
bool fileExists(const std::string& path);
// Runs "<engine> <word>" bound to ctx, without the client's secrets in its environment; fails with
// "%s: %s (%w)" (word, trimmed combined output without the logger's date and time, run error) or
// "%s: %w" when there was no output.
core::Result<void> runEngineCommand(const core::ContextPtr& ctx, const std::string& engine, const std::string& word);
// Starts "<engine> run" detached from any context, output discarded; a background thread only
// waits for its exit.
core::Result<void> startEngineForeground(const std::string& engine, const Options& opts);
// Stops the engine the last startEngineForeground of this process started, with its process
// group: SIGTERM, then SIGKILL after grace. false when there is none, or it had already ended.
bool stopStartedEngine(core::Duration grace);
// Probes until the API answers or limit passes ("local AI engine did not respond in time").
core::Result<void> waitForAPI(const core::ContextPtr& ctx, const std::string& host, core::Duration limit,
                              const Progress& progress, const Options& opts);
// The user-facing sentence naming err's text as the cause; err is not attached.
core::Error wrapRepairError(const core::Error& err);

}  // namespace zelvorant::localengine::internal
