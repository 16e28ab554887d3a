#pragma once
#ifndef ZV_ENGINE_INTERNAL
#error "engine/internal is private to zelvorant-engine: only the engine's own targets include it"
#endif
// Pieces both service managers share. Private to the package.

#include <string>
#include <vector>

#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc::internal {

// How a control program's run is judged.
enum class ToolRule {
  kExitStatus,  // fails on a non-zero exit status
  kLaunchctl,   // also fails on any standard error text not ending "Operation now in progress\n"
};

// Runs argv under a context limited to `limit`. The failure's cause carries the program's
// standard error text (trimmed) and, for a non-zero exit, the exit status.
core::Result<void> runTool(const std::vector<std::string>& argv, core::Duration limit, ToolRule rule);

// "Failed to %s %v: %v".
core::Error controlError(const std::string& word, const std::string& display_name, const core::Error& cause);

// Writes text to path unless it already holds exactly that; a different file is replaced in one
// step. The folder is created with dir_mode when missing.
core::Result<InstallOutcome> writeDefinition(const std::string& path, const std::string& text, unsigned dir_mode,
                                             unsigned file_mode);

// Whether process pid runs the same program file as this process (a recycled pid runs another).
bool runsOurProgram(pid_t pid);

// The absolute path of the engine program to register.
core::Result<std::string> enginePath(const ManagerOptions& opts);

// "%s/%s.%s.log" from the log folder (the home folder when none is given), the service name and
// "out" / "err".
core::Result<std::string> logPath(const ManagerOptions& opts, const std::string& name, const std::string& stream);
// Creates the log folder (0700) when one is given.
core::Result<void> makeLogDir(const ManagerOptions& opts);

}  // namespace zelvorant::svc::internal
