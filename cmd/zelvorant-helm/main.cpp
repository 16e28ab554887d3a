// zelvorant-helm: the desktop client. Loads the configuration into the environment and reads it
// once, creates the application object and runs the desktop shell until the window closes. With --browser (and
// wherever no native window is built in) the interface opens in the system browser instead.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "pkg/clientlog/clientlog.hpp"
#include "pkg/config/config.hpp"
#include "pkg/core/core.hpp"
#include "pkg/core/version.hpp"
#include "pkg/envloader/envloader.hpp"
#include "pkg/shell/event_coalescer.hpp"
#include "pkg/shell/shell.hpp"
#include "cmd/zelvorant-helm/assets.hpp"

namespace {

namespace core = zelvorant::core;
namespace shell = zelvorant::shell;

constexpr char kTitle[] = "HELM · ZELVORANT";
constexpr char kProgramName[] = "zelvorant-helm";
constexpr char kIconPath[] = "appicon.png";
constexpr std::string_view kFlagBrowser = "--browser";

// The mining status reaches the window and the browser bridge at most this often; every report
// costs the page a render and the window a software repaint, while only the latest one is shown.
// A second keeps a long task's once-a-second progress and a first report after a quiet spell is
// sent at once.
constexpr auto kStatusEventGap = std::chrono::seconds(1);

constexpr char kUsage[] =
    "zelvorant-helm — the ZELVORANT HELM desktop client\n"
    "\n"
    "Usage:\n"
    "  zelvorant-helm             open the window\n"
    "  zelvorant-helm --browser   open the interface in the system browser instead\n"
    "  zelvorant-helm --version   print the version (also: version)\n"
    "  zelvorant-helm --help      print this text (also: -h, help)\n"
    "\n"
    "The headless node is zelvorant-node; the local AI engine is zelvorant-engine.\n";
constexpr char kErrUnknownArgument[] = "unknown argument %q\n\n";
constexpr int kExitUsage = 2;

// The application's view of the shell: events to the interface and the browser.
class ShellRuntime : public zelvorant::app::Runtime {
 public:
  explicit ShellRuntime(shell::Host* host)
      : host_(host),
        events_({zelvorant::app::kEventMiningUpdate}, kStatusEventGap,
                [host](const std::string& name, const std::string& payload) { host->Emit(name, payload); }) {}
  void EmitEvent(const std::string& name, const std::string& payload_json) override { events_.Emit(name, payload_json); }
  core::Result<void> OpenURL(const std::string& url) override { return host_->OpenURL(url); }
  // Hands on the status still waiting; later events go through at once.
  void Flush() { events_.Stop(); }

 private:
  shell::Host* host_;
  shell::EventCoalescer events_;
};

// Set by the start-up hook, read when the window closes; the application owns the runtime, so it
// ends with it as before.
std::weak_ptr<ShellRuntime> g_runtime;
std::mutex g_runtime_mu;

}  // namespace

int main(int argc, char** argv) {
  bool browser = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kFlagBrowser) {
      browser = true;
    } else if (arg == "-h" || arg == "--help" || arg == "help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version" || arg == "version") {
      std::printf("%s %s\n", kProgramName, core::kVersion);
      return 0;
    } else {
      std::fputs((core::Sprintf(kErrUnknownArgument, arg) + kUsage).c_str(), stderr);
      return kExitUsage;
    }
  }
  if (auto r = zelvorant::envloader::Init(); !r.ok()) core::Logf("envloader: %v", r.error());

  const zelvorant::config::Config config = zelvorant::config::FromEnvironment();
  // Every line also goes to the client's own log file; the worker's lines stay on standard output.
  auto client_log = zelvorant::clientlog::Start(config.LogLevel);
  auto worker_log = core::NewWorkerLogger();
  worker_log->SetLevel(config.LogLevel);
  if (client_log) zelvorant::clientlog::Attach(client_log, *worker_log, core::Logger::FdSink(STDOUT_FILENO));
  static zelvorant::app::App app([&config, &worker_log] {
    zelvorant::app::AppOptions options;
    options.Config = config;
    options.WorkerLogger = worker_log;
    return options;
  }());

  std::string icon;
  if (auto asset = zelvorant::helm::FindAsset(kIconPath)) {
    icon.assign(asset->data);
  } else {
    std::fprintf(stderr, "Warning: Linux icon not in embed FS: open frontend/dist/%s: file does not exist\n", kIconPath);
  }

  shell::Config cfg;
  cfg.title = kTitle;
  cfg.width = 1100;
  cfg.height = 780;
  cfg.min_width = 900;
  cfg.min_height = 640;
  // The interface's own background, opaque: the window never shows black (or the desktop) while
  // the page loads.
  cfg.bg_r = 5;
  cfg.bg_g = 5;
  cfg.bg_b = 7;
  cfg.bg_a = 255;
  cfg.icon_png = icon;
  cfg.translucent = false;
  // Only the window composites; browser mode has no GPU policy to choose.
  if (!browser) cfg.gpu = shell::ChooseGPUPolicyHere(config.WebviewGPU);
  cfg.trace = config.UITrace;
  cfg.program_name = kProgramName;
  cfg.assets = &zelvorant::helm::FindAsset;
  cfg.methods = zelvorant::app::BoundMethodNames();
  cfg.call = [](const std::string& method, const core::Json& args) { return zelvorant::app::CallBound(app, method, args); };
  cfg.startup = [](core::ContextPtr ctx, shell::Host* host) {
    auto runtime = std::make_shared<ShellRuntime>(host);
    {
      std::lock_guard lock(g_runtime_mu);
      g_runtime = runtime;
    }
    app.startup(std::move(ctx), runtime);
  };
  cfg.ui_addr = config.UIAddr;

  // The window is gone: a task in progress goes back to the Master Node before the calls end.
  // The worker's last status is then handed on, while the window and the bridge still exist.
  cfg.shutdown = [] {
    app.Shutdown();
    std::shared_ptr<ShellRuntime> runtime;
    {
      std::lock_guard lock(g_runtime_mu);
      runtime = g_runtime.lock();
    }
    if (runtime) runtime->Flush();
  };

  if (auto r = browser ? shell::RunBrowser(cfg) : shell::Run(cfg); !r.ok()) std::fprintf(stderr, "Error: %s\n", r.error().message().c_str());
  return 0;
}
