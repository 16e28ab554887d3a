#pragma once
// Records of the support methods of App (app/support.cpp): the version and the start at login,
// the client's and the engine's logs, and a diagnostics bundle.

#include <string>
#include <vector>

namespace zelvorant::app {

struct AboutDTO {
  std::string Version;
  std::string LogsFolder;  // the client's logs
  bool Autostart = false;  // "Start ZELVORANT HELM when I log in"
  std::string ToJSON() const;
};

struct LogLinesDTO {
  std::string Path;
  std::vector<std::string> Lines;
};

// The last lines of the client's log and the engine's logs, for the Logs view.
struct LogsDTO {
  LogLinesDTO Client;
  LogLinesDTO Engine;
  std::string ToJSON() const;
};

struct DiagnosticsDTO {
  std::string Path;
  std::string ToJSON() const;
};

}  // namespace zelvorant::app
