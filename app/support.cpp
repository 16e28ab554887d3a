// The support methods: what the About entry, the Logs view and "Save diagnostics" show, and the
// start at login. Nothing here leaves the machine; the bundle is a file the user sends themselves.

#include <sys/utsname.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "app/app.hpp"
#include "pkg/clientlog/clientlog.hpp"
#include "pkg/core/version.hpp"
#include "pkg/desktop/desktop.hpp"
#include "pkg/diagbundle/diagbundle.hpp"
#include "pkg/localengine/localengine.hpp"

namespace zelvorant::app {

namespace {

constexpr size_t kViewLines = 500;
constexpr size_t kBundleLines = 2000;
// 2,000 lines of up to a few hundred bytes; a longer tail is cut at a whole line.
constexpr size_t kTailBytes = size_t{4} << 20;
// Applies to each program: three version calls of up to 5 s and one engine status of up to 20 s
// let SaveDiagnostics spend about 35 s on programs that do not answer.
constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr auto kEngineStatusTimeout = std::chrono::seconds(20);
constexpr char kDiagnosticsDir[] = "diagnostics";
constexpr char kEngineLogsDir[] = "logs";
constexpr char kHidden[] = "[hidden]";
constexpr const char* kPrograms[] = {"zelvorant-helm", "zelvorant-node", "zelvorant-engine"};

constexpr char kErrAutostartValue[] = "start at login must be \"true\" or \"false\", not %q";
constexpr char kErrNoLogsFolder[] = "the logs folder is not known: %v";
constexpr char kLogDiagnostics[] = "[ZELVORANT] diagnostics saved to %s";
constexpr char kLogAutostart[] = "[ZELVORANT] start at login turned %s";

// Lists the entries that SaveDiagnostics adds, and its 2,000 lines are kBundleLines. Renaming an
// entry or changing that limit means changing this text too.
constexpr char kReadme[] =
    "ZELVORANT HELM diagnostics\n"
    "\n"
    "Made on request, to go with a problem report. Passwords, session tokens and other secrets are\n"
    "left out; e-mail addresses and the signup token appear only as \"sha256:\" tags (the first 12 hex\n"
    "digits of the SHA-256 of the lowered text), so a support team can match them to an account they\n"
    "already know without reading them here.\n"
    "\n"
    "versions.txt        the three programs' versions\n"
    "system.txt          operating system and hardware profile\n"
    "settings.json       when to mine\n"
    "config.txt          the configuration read at start\n"
    "status.json         sign-in, mining status and the results waiting for the Master Node\n"
    "engine-service.txt  the local engine's status and service definition\n"
    "logs/               the last 2,000 lines of the client's and the engine's logs\n";

// The result has to fit in 31 characters plus the terminator; beyond that strftime leaves the
// buffer's contents undefined. The stamp used below takes 16.
std::string utcStamp(std::time_t t, const char* format) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Runs program with args; its output, or a line saying why there is none.
std::string runFor(const std::string& program, std::vector<std::string> args, core::Duration limit) {
  core::ProcessOptions launch;
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.combine_output = true;
  // Built on the background context, so only the limit ends the program, not the App's own
  // context.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), limit);
  auto r = core::RunProcess(ctx, launch);
  // A program that could not be run becomes a line in brackets. One that ran and failed keeps its
  // output and gets such a line after it, so neither case stops the bundle.
  if (!r.ok()) return "(" + r.error().message() + ")\n";
  std::string out = r->out;
  if (!r->exit_error.ok()) out += "(" + r->exit_error.message() + ")\n";
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Every *.log of the engine's logs folder.
std::vector<std::string> engineLogFiles(const std::string& configured) {
  std::vector<std::string> out;
  auto dir = localengine::EngineDataDir(configured);
  // An unknown folder gives an empty list, and the bundle is then made without engine logs.
  if (!dir.ok()) return out;
  const std::string logs = core::JoinPath(*dir, kEngineLogsDir);
  std::error_code ec;
  // With the error code, opening a missing folder gives an empty range instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
    if (e.is_regular_file(ec) && e.path().extension() == ".log") out.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting gives the bundle's entries a steady order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string AboutDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("version", Version).Member("logsFolder", LogsFolder).Member("autostart", Autostart).EndObject();
  return w.Take();
}

std::string LogsDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject();
  // One loop writes both logs so that they keep the same shape; comparing addresses tells which
  // key is due.
  for (const auto* part : {&Client, &Engine}) {
    w.Key(part == &Client ? "client" : "engine").BeginObject().Member("path", part->Path).Key("lines").BeginArray();
    for (const auto& l : part->Lines) w.String(l);
    w.EndArray().EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::string DiagnosticsDTO::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("path", Path).EndObject();
  return w.Take();
}

// Has no error to return: if the logs folder is not known, LogsFolder just stays empty.
AboutDTO App::GetAbout() {
  AboutDTO out;
  out.Version = core::kVersion;
  if (auto dir = clientlog::LogsDir(); dir.ok()) out.LogsFolder = *dir;
  out.Autostart = desktop::AutostartEnabled();
  return out;
}

// Accepts exactly "true" or "false"; "True" or "1" is an error. An empty program stands for this
// executable.
core::Result<AboutDTO> App::SetAutostart(const std::string& on, const std::string& program) {
  if (on != "true" && on != "false") return core::Errorf(kErrAutostartValue, on);
  std::string self = program;
  // The path is needed only for turning the start on, so turning it off still works when the
  // executable's path cannot be found.
  if (self.empty() && on == "true") {
    auto exe = core::ExecutablePath();
    if (!exe.ok()) return exe.error();
    self = *exe;
  }
  if (auto r = desktop::SetAutostart(on == "true", self); !r.ok()) return r.error();
  core::Logf(kLogAutostart, on == "true" ? "on" : "off");
  // Reads the setting back, so the caller sees the state now in force and not merely the one asked
  // for.
  return GetAbout();
}

LogsDTO App::GetLogs() {
  LogsDTO out;
  if (auto dir = clientlog::LogsDir(); dir.ok()) {
    // Set before the file is read, so a log that is missing or unreadable still shows where it
    // belongs, with no lines. The engine's log below is handled alike.
    out.Client.Path = core::JoinPath(*dir, clientlog::kFileName);
    if (auto lines = core::TailLines(out.Client.Path, kViewLines, kTailBytes); lines.ok()) {
      out.Client.Lines = std::move(*lines);
    }
  }
  auto engine = GetEngineLog();
  out.Engine.Path = engine.Path;
  if (auto lines = core::TailLines(engine.Path, kViewLines, kTailBytes); lines.ok()) out.Engine.Lines = std::move(*lines);
  return out;
}

core::Result<void> App::OpenLogsFolder() {
  auto dir = clientlog::LogsDir();
  if (!dir.ok()) return core::Errorf(kErrNoLogsFolder, dir.error());
  // The folder may not exist before the first log is written, and the desktop needs something to
  // open.
  if (auto r = core::MkdirAll(*dir, 0700); !r.ok()) return r.error();
  return desktop::OpenFolder(*dir);
}

// Collects every section in memory and writes the archive at the end. Trouble within a section
// becomes text in it or leaves an entry out; only an unknown logs folder, a folder that cannot be
// made or a failed write ends the call with an error. A path given by the caller is used as it is,
// without creating its folder.
core::Result<DiagnosticsDTO> App::SaveDiagnostics(const std::string& out_path) {
  // Read once, so the default file name and the name inside the archive carry the same stamp.
  const std::time_t now = std::time(nullptr);
  std::string path = out_path;
  if (path.empty()) {
    auto dir = clientlog::LogsDir();
    if (!dir.ok()) return core::Errorf(kErrNoLogsFolder, dir.error());
    // Takes the parent of the logs folder, so the bundles lie beside the logs and not among them.
    const std::string folder = core::JoinPath(core::DirName(*dir), kDiagnosticsDir);
    if (auto r = core::MkdirAll(folder, 0700); !r.ok()) return r.error();
    path = core::JoinPath(folder, "zelvorant-diagnostics-" + utcStamp(now, "%Y%m%dT%H%M%SZ") + ".tar.gz");
  }

  std::string token;
  {
    // The token is copied so that mu_ is free during the slow work below, where programs are run
    // and other App methods are called.
    core::MutexLock lock(mu_);
    token = sessionToken_;
  }
  // Secrets by pattern, then e-mail addresses, then the session token wherever it still appears.
  auto clean = [&token](std::string text) {
    text = diagbundle::HideEmails(clientlog::Scrub(text));
    // Needed for more than tidiness: an empty token would match at every position and the
    // replacing would never end, and one of two or three characters would blot out ordinary words.
    if (core::TrimSpace(token).size() >= 4) {
      for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), kHidden);
      }
    }
    return text;
  };

  diagbundle::Bundle bundle("zelvorant-diagnostics-" + utcStamp(now, "%Y%m%dT%H%M%SZ"), now);
  bundle.Add("README.txt", kReadme);

  std::string versions = "this program: " + std::string(core::kVersion) + "\n";
  auto exe = core::ExecutablePath();
  auto engine_bin = localengine::ResolveEngineBin();
  for (const char* program : kPrograms) {
    // The engine has its own lookup; the other programs are expected in the same folder as this
    // executable.
    std::string bin = std::string(program) == "zelvorant-engine" && engine_bin.ok()
                          ? *engine_bin
                          : (exe.ok() ? core::JoinPath(core::DirName(*exe), program) : std::string(program));
    versions += std::string(program) + ": " +
                (core::IsFile(bin) ? runFor(bin, {"--version"}, kVersionTimeout) : "not found at " + bin + "\n");
  }
  bundle.Add("versions.txt", clean(versions));

  std::string system;
  struct utsname u {};
  // If uname fails, only the kernel line is missing.
  if (uname(&u) == 0) {
    system += std::string("kernel: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine + "\n";
  }
  auto hw = GetHardwareProfile();
  // A failed hardware probe puts its error message where the profile would be.
  system += "hardware: " + (hw.ok() ? hw->ToJSON() : hw.error().message()) + "\n";
  bundle.Add("system.txt", clean(system));
  bundle.Add("settings.json", clean(GetMiningSettings().ToJSON() + "\n"));

  const config::Config& c = cfg();
  // Shows whether a value is set without showing the value. "(empty)" is kept apart because a tag
  // of the empty text would look like a real one.
  auto tagged = [](const std::string& v) { return v.empty() ? std::string("(empty)") : "set, " + diagbundle::HashTag(v); };
  std::string conf;
  conf += "master_api = " + c.MasterAPIBase + "\n";
  conf += "master_grpc = " + c.MasterGRPCAddr + "\n";
  conf += "signup_token = " + tagged(c.SignupToken) + "\n";
  conf += "complete_registration_url = " + c.CompleteRegistrationURL + "\n";
  conf += "registration_poll_off = " + std::string(c.RegistrationPollOff ? "true" : "false") + "\n";
  conf += "skip_light_register = " + std::string(c.SkipLightRegister ? "true" : "false") + "\n";
  conf += "ollama_host = " + c.OllamaHost + "\n";
  conf += "ollama_model = " + c.OllamaModel + "\n";
  conf += "ollama_pull_timeout = " + core::FormatDuration(c.OllamaPullTimeout) + "\n";
  conf += "inference_timeout = " + core::FormatDuration(c.InferenceTimeout) + "\n";
  conf += "inference_mock = " + std::string(c.InferenceMock ? "true" : "false") + "\n";
  conf += "engine_data = " + c.EngineData + "\n";
  conf += "power_supply_dir = " + c.PowerSupplyDir + "\n";
  conf += "ui_addr = " + c.UIAddr + "\n";
  conf += "webview_gpu = " + c.WebviewGPU + "\n";
  bundle.Add("config.txt", clean(conf));

  // The account goes in as a tag, and as an empty string when nobody is signed in. The mining
  // status is already JSON, so it is added raw; as a string it would be quoted a second time.
  SessionDTO s = Session();
  core::JsonWriter w;
  w.BeginObject()
      .Member("loggedIn", s.LoggedIn)
      .Member("account", s.Email.empty() ? std::string() : diagbundle::HashTag(s.Email))
      .Member("verification", s.Verification)
      .Member("restoreError", s.RestoreError)
      .Key("mining")
      .Raw(GetMiningStatus().ToJSON())
      .EndObject();
  bundle.Add("status.json", clean(w.Take() + "\n"));

  std::string service;
  // Reuses the lookup made for the versions. Without an engine, the reason it was not found is
  // recorded instead.
  if (engine_bin.ok()) {
    service += "engine: " + *engine_bin + "\n\n$ zelvorant-engine status\n" +
               runFor(*engine_bin, {"status"}, kEngineStatusTimeout);
  } else {
    service += "engine: " + engine_bin.error().message() + "\n";
  }
  if (auto def = desktop::AutostartPath(); def.ok()) {
    service += "\nstart at login: " + std::string(core::IsFile(*def) ? "on (" + *def + ")" : "off") + "\n";
  }
  bundle.Add("engine-service.txt", clean(service));

  if (auto dir = clientlog::LogsDir(); dir.ok()) {
    // A log that cannot be read leaves its entry out, rather than adding an empty file.
    auto lines = core::TailLines(core::JoinPath(*dir, clientlog::kFileName), kBundleLines, kTailBytes);
    if (lines.ok()) bundle.Add("logs/client.log", clean(joinLines(*lines)));
  }
  for (const auto& file : engineLogFiles(cfg().EngineData)) {
    auto lines = core::TailLines(file, kBundleLines, kTailBytes);
    if (lines.ok()) {
      // Only the file's name goes into the archive, not the folder it came from. The files share
      // one folder, so their names cannot clash.
      bundle.Add("logs/engine/" + std::filesystem::path(file).filename().string(), clean(joinLines(*lines)));
    }
  }

  // Nothing is written to path before this, so the steps above cannot leave a partial archive
  // there.
  if (auto r = bundle.WriteTo(path); !r.ok()) return r.error();
  core::Logf(kLogDiagnostics, path);
  DiagnosticsDTO out;
  out.Path = path;
  return out;
}

}  // namespace zelvorant::app
