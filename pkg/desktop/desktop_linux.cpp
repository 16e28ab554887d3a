#include "pkg/desktop/desktop.hpp"

namespace zelvorant::desktop::internal {

namespace {
constexpr char kAutostartDir[] = "autostart";

// The Exec key's quoting (Desktop Entry Specification): inside double quotes, a backslash goes
// before ", `, $ and \.
std::string quoteExec(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

core::Result<std::string> AutostartDir() {
  auto base = core::UserConfigDir();
  if (!base.ok()) return base.error();
  return core::JoinPath(*base, kAutostartDir);
}

std::string AutostartFileName() { return std::string(kAppID) + ".desktop"; }

std::string AutostartEntry(const std::string& program) {
  // A desktop file's values are one line each; a path with a line break would add keys.
  std::string clean;
  for (char c : program) clean += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ZELVORANT HELM\n"
         "Comment=Started at login because \"Start ZELVORANT HELM when I log in\" is on\n"
         "Exec=" + quoteExec(clean) + "\n"
         "Icon=zelvorant-helm\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

const char* FolderOpener() { return "xdg-open"; }

}  // namespace zelvorant::desktop::internal
