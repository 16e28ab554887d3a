#pragma once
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

// "Init already exists: %s".
core::Error alreadyExists(const std::string& path);

// The absolute path of the engine program to register.
core::Result<std::string> enginePath(const ManagerOptions& opts);

// "%s/%s.%s.log" from the home folder, the service name and "out" / "err".
core::Result<std::string> logPath(const std::string& name, const std::string& stream);

}  // namespace zelvorant::svc::internal
