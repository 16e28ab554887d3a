/*
 * Registers a program as a per-user launchd agent: it renders a property list, writes it to the
 * agents folder under the home folder, and drives launchctl with that file's path. Install only
 * writes the file, while Start and Stop share one helper that runs launchctl and words its
 * failures. Every operation derives the path afresh from the home folder and the service name, so
 * they all meet at the same file without keeping state between calls.
 */
#include "engine/internal/svc/manager_common.hpp"

namespace zelvorant::svc {

namespace {

constexpr char kAgentsSubdir[] = "Library/LaunchAgents";
constexpr char kPlistExt[] = ".plist";
constexpr unsigned kAgentsDirMode = 0700;
constexpr unsigned kPlistMode = 0644;
constexpr char kLaunchctl[] = "launchctl";
constexpr char kLoad[] = "load";
constexpr char kUnload[] = "unload";
constexpr char kWordStart[] = "start";
constexpr char kWordStop[] = "stop";
constexpr char kKeyLabel[] = "Label";
constexpr char kKeyProgramArguments[] = "ProgramArguments";
constexpr char kKeyKeepAlive[] = "KeepAlive";
constexpr char kKeyRunAtLoad[] = "RunAtLoad";
constexpr char kKeySessionCreate[] = "SessionCreate";
constexpr char kKeyDisabled[] = "Disabled";
constexpr char kKeyStandardOutPath[] = "StandardOutPath";
constexpr char kKeyStandardErrorPath[] = "StandardErrorPath";
constexpr char kOut[] = "out";
constexpr char kErr[] = "err";

constexpr char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n";
constexpr char kPlistTail[] =
    "</dict>\n"
    "</plist>\n";

// One pass over the input, so the ampersands that the replacements bring in are not escaped a
// second time. Bytes of multi-byte UTF-8 characters match no case and are copied as they are.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

class LaunchdManager final : public ServiceManager {
 public:
  LaunchdManager(ServiceConfig cfg, ManagerOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}

  core::Result<std::string> DefinitionPath() const override {
    auto home = core::UserHomeDir();
    if (!home.ok()) return home.error();
    return core::JoinPath(core::JoinPath(*home, kAgentsSubdir), cfg_.Name + kPlistExt);
  }

  // launchd loads every agent of the folder at login; RunAtLoad starts it then.
  core::Result<InstallOutcome> Install() override {
    // The path and the whole text are worked out before anything is written, so a failed lookup
    // leaves an installed agent as it was.
    auto path = DefinitionPath();
    if (!path.ok()) return path.error();
    auto text = plist();
    if (!text.ok()) return text.error();
    if (auto r = internal::makeLogDir(opts_); !r.ok()) return r.error();
    return internal::writeDefinition(*path, *text, kAgentsDirMode, kPlistMode);
  }

  // The stop comes while the file still exists, because launchctl is given its path. Its result is
  // dropped, since an agent that is not loaded must not keep the file from being removed. A file
  // that is already gone is still an error.
  core::Result<void> Uninstall() override {
    (void)Stop();
    auto path = DefinitionPath();
    if (!path.ok()) return path.error();
    return core::RemoveFile(*path);
  }

  core::Result<void> Start() override { return control(kWordStart, kLoad); }
  core::Result<void> Stop() override { return control(kWordStop, kUnload); }

 private:
  // word is for the message and verb is for launchctl: Stop passes "stop" and "unload", so it runs
  // "launchctl unload <path>" and fails with "Failed to stop ...". A failed home lookup is worded
  // the same way, before any program runs.
  core::Result<void> control(const char* word, const char* verb) {
    auto path = DefinitionPath();
    if (!path.ok()) return internal::controlError(word, cfg_.DisplayName, path.error());
    auto r = internal::runTool({kLaunchctl, verb, *path}, opts_.tool_timeout, internal::ToolRule::kLaunchctl);
    if (!r.ok()) return internal::controlError(word, cfg_.DisplayName, r.error());
    return core::Ok();
  }

  core::Result<std::string> plist() const {
    auto exe = internal::enginePath(opts_);
    if (!exe.ok()) return exe.error();
    auto out_log = internal::logPath(opts_, cfg_.Name, kOut);
    if (!out_log.ok()) return out_log.error();
    auto err_log = internal::logPath(opts_, cfg_.Name, kErr);
    if (!err_log.ok()) return err_log.error();
    auto key = [](std::string& s, const char* k) { s += "  <key>" + std::string(k) + "</key>\n"; };
    // Values are escaped here, but key() writes its text raw, so it must be given only plain
    // constants.
    auto str = [](std::string& s, const std::string& v) { s += "  <string>" + xmlEscape(v) + "</string>\n"; };
    auto boolean = [](std::string& s, bool v) { s += v ? "  <true/>\n" : "  <false/>\n"; };
    std::string s = kPlistHead;
    key(s, kKeyLabel);
    // The label and the file name both come from cfg_.Name, so they stay equal apart from the
    // extension.
    str(s, cfg_.Name);
    key(s, kKeyProgramArguments);
    // The array has a single element, the program path, so spaces in it do not split it into
    // several arguments.
    s += "  <array>\n    <string>" + xmlEscape(*exe) + "</string>\n  </array>\n";
    // Started when loaded (also at login) and started again whenever it exits.
    key(s, kKeyKeepAlive);
    boolean(s, true);
    key(s, kKeyRunAtLoad);
    boolean(s, true);
    key(s, kKeySessionCreate);
    boolean(s, false);
    key(s, kKeyDisabled);
    boolean(s, false);
    key(s, kKeyStandardOutPath);
    str(s, *out_log);
    key(s, kKeyStandardErrorPath);
    str(s, *err_log);
    s += kPlistTail;
    return s;
  }

  const ServiceConfig cfg_;
  const ManagerOptions opts_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewLaunchdManager(ServiceConfig cfg, ManagerOptions opts) {
  return std::make_unique<LaunchdManager>(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
