#pragma once
// What the client asks of the desktop besides its window: starting at login (by the user's
// consent only) and showing a folder in the file manager.
//
// Start at login is one file per user: Linux, an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.zelvorant.helm.desktop); macOS, a launchd login agent
// (~/Library/LaunchAgents/com.zelvorant.helm.plist, RunAtLoad). Removing the file turns it off.

#include <string>

#include "pkg/core/core.hpp"

namespace zelvorant::desktop {

inline constexpr char kAppID[] = "com.zelvorant.helm";

// Where the start-at-login file of this platform lives.
core::Result<std::string> AutostartPath();
// The file's text that starts program (an absolute path) at login.
std::string AutostartEntry(const std::string& program);
// Whether the file is there.
bool AutostartEnabled();
// Writes (owner-only folder, file 0644) or removes the file; removing a missing one succeeds.
core::Result<void> SetAutostart(bool on, const std::string& program);

// Opens an existing folder in the file manager (xdg-open, or open on macOS), without waiting.
core::Result<void> OpenFolder(const std::string& path);

// Platform parts (desktop_linux.cpp, desktop_macos.cpp).
namespace internal {
core::Result<std::string> AutostartDir();
std::string AutostartFileName();
std::string AutostartEntry(const std::string& program);
const char* FolderOpener();
}  // namespace internal

}  // namespace zelvorant::desktop
