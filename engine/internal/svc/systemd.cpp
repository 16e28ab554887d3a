#include "engine/internal/svc/manager_common.hpp"

namespace zelvorant::svc {

namespace {

constexpr char kUnitSubdir[] = "systemd/user";
constexpr char kUnitExt[] = ".service";
constexpr unsigned kUnitDirMode = 0700;
constexpr unsigned kUnitMode = 0644;
constexpr char kSystemctl[] = "systemctl";
constexpr char kUserFlag[] = "--user";
constexpr char kDaemonReload[] = "daemon-reload";
constexpr char kStartVerb[] = "start";
constexpr char kStopVerb[] = "stop";
constexpr char kEnableVerb[] = "enable";
constexpr char kWordStart[] = "start";
constexpr char kWordStop[] = "stop";
constexpr char kOut[] = "out";
constexpr char kErr[] = "err";
constexpr char kMsgBadPath[] = "path %q cannot be written into a systemd unit";
constexpr char kMsgNoUserManager[] =
    "the service is written to %s but the user service manager cannot be reached (%v): run \"zelvorant-engine "
    "run\" to keep the engine running in this session, or \"systemctl --user enable --now %s\" once a user "
    "session is available";

// A line break would end the directive and let the rest of a path act as a new one.
bool unitSafe(std::string_view s) { return s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos; }

// Specifiers start with "%" in every unit setting.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart takes a quoted word: backslash and quote escaped, "$" doubled so it is not expanded.
std::string quoteExecWord(std::string_view s) {
  std::string out = "\"";
  for (char c : escapeSpecifiers(s)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(ServiceConfig cfg, ManagerOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}

  core::Result<std::string> DefinitionPath() const override {
    auto base = core::UserConfigDir();
    if (!base.ok()) return base.error();
    return core::JoinPath(core::JoinPath(*base, kUnitSubdir), unitName());
  }

  // Enabled, so that the user manager starts the engine at every login (WantedBy=default.target).
  core::Result<InstallOutcome> Install() override {
    auto path = DefinitionPath();
    if (!path.ok()) return path.error();
    auto text = unit();
    if (!text.ok()) return text.error();
    if (auto r = internal::makeLogDir(opts_); !r.ok()) return r.error();
    auto outcome = internal::writeDefinition(*path, *text, kUnitDirMode, kUnitMode);
    if (!outcome.ok()) return outcome;
    auto managed = systemctl({kDaemonReload});
    if (managed.ok()) managed = systemctl({kEnableVerb, unitName()});
    if (!managed.ok()) return core::Errorf(kMsgNoUserManager, *path, managed.error(), unitName());
    return outcome;
  }

  core::Result<void> Uninstall() override {
    (void)Stop();
    auto path = DefinitionPath();
    if (!path.ok()) return path.error();
    if (auto r = core::RemoveFile(*path); !r.ok()) return r;
    // Lets the manager forget the unit; without a user manager there is nothing to forget.
    (void)systemctl({kDaemonReload});
    return core::Ok();
  }

  core::Result<void> Start() override {
    // The unit file may be new or changed since the manager last read it.
    if (auto r = systemctl({kDaemonReload}); !r.ok()) return internal::controlError(kWordStart, cfg_.DisplayName, r.error());
    if (auto r = systemctl({kStartVerb, unitName()}); !r.ok()) {
      return internal::controlError(kWordStart, cfg_.DisplayName, r.error());
    }
    return core::Ok();
  }

  core::Result<void> Stop() override {
    if (auto r = systemctl({kStopVerb, unitName()}); !r.ok()) {
      return internal::controlError(kWordStop, cfg_.DisplayName, r.error());
    }
    return core::Ok();
  }

 private:
  std::string unitName() const { return cfg_.Name + kUnitExt; }

  core::Result<void> systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {kSystemctl, kUserFlag};
    argv.insert(argv.end(), args.begin(), args.end());
    return internal::runTool(argv, opts_.tool_timeout, internal::ToolRule::kExitStatus);
  }

  core::Result<std::string> unit() const {
    auto exe = internal::enginePath(opts_);
    if (!exe.ok()) return exe.error();
    auto out_log = internal::logPath(opts_, cfg_.Name, kOut);
    if (!out_log.ok()) return out_log.error();
    auto err_log = internal::logPath(opts_, cfg_.Name, kErr);
    if (!err_log.ok()) return err_log.error();
    for (const std::string* p : {&*exe, &*out_log, &*err_log}) {
      if (!unitSafe(*p)) return core::Errorf(kMsgBadPath, *p);
    }
    std::string s;
    s += "[Unit]\n";
    s += "Description=" + escapeSpecifiers(cfg_.Description) + "\n";
    // Never give up restarting, as launchd's KeepAlive never does.
    s += "StartLimitIntervalSec=0\n";
    s += "\n[Service]\n";
    s += "Type=simple\n";
    s += "ExecStart=" + quoteExecWord(*exe) + "\n";
    s += "Restart=always\n";
    // launchd waits 10 s between restarts of a failing agent; the same pace here.
    s += "RestartSec=10\n";
    s += "StandardOutput=append:" + escapeSpecifiers(*out_log) + "\n";
    s += "StandardError=append:" + escapeSpecifiers(*err_log) + "\n";
    s += "\n[Install]\n";
    s += "WantedBy=default.target\n";
    return s;
  }

  const ServiceConfig cfg_;
  const ManagerOptions opts_;
};

}  // namespace

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig cfg, ManagerOptions opts) {
  return std::make_unique<SystemdManager>(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
