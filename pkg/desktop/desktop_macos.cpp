/*
 * Supplies the macOS side of start at login: the folder, file name and property list text of a
 * per-user launchd agent, and the command that opens folders. kAppID gives both the file name and
 * the Label, so the two stay in step.
 */
#include "pkg/desktop/desktop.hpp"

namespace zelvorant::desktop::internal {

namespace {
// Works on one character at a time and never rescans its output, so the "&" of an inserted entity
// is not escaped again: "A&B" gives "A&amp;B".
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

core::Result<std::string> AutostartDir() {
  auto home = core::UserHomeDir();
  if (!home.ok()) return home.error();
  return core::JoinPath(*home, "Library/LaunchAgents");
}

std::string AutostartFileName() { return std::string(kAppID) + ".plist"; }

// A login agent that opens the window once at login: no KeepAlive, so quitting the window ends it
// until the next login.
std::string AutostartEntry(const std::string& program) {
  // The program is a single array element, which launchd passes on without a shell, so a path with
  // spaces needs XML escaping but no quoting. Aqua limits the agent to graphical login sessions.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key><string>" + std::string(kAppID) + "</string>\n"
         "  <key>ProgramArguments</key><array><string>" + xmlEscape(program) + "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "  <key>ProcessType</key><string>Interactive</string>\n"
         "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
         "</dict>\n</plist>\n";
}

const char* FolderOpener() { return "open"; }

}  // namespace zelvorant::desktop::internal
