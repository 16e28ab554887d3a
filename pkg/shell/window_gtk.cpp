#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {

constexpr char kScheme[] = "zv";
constexpr char kStartURL[] = "zv://app/index.html";
constexpr char kHandler[] = "zv";
constexpr char kLogRefusedLink[] = "link not opened: %s";
// The token stays in the page file: never in a log line.
constexpr char kMsgBridge[] = "Browser bridge: %s (it opens with the token through %s)\n";
// With Config::trace, the steps of the first paint go to standard error (the page posts its own
// to kTraceHandler).
constexpr char kTraceHandler[] = "zvtrace";
constexpr char kTraceLine[] = "ui trace: %s %lld\n";
// The web process drops caches as its memory nears this limit; it is never killed for it.
constexpr guint kWebMemoryLimitMiB = 256;
constexpr char kTransportJS[] = R"JS(
function zvTransport(method, argsJSON) {
  return window.webkit.messageHandlers.zv.postMessage(JSON.stringify({m: method, a: argsJSON}));
}
)JS";
constexpr char kCalmMotionJS[] = "\nwindow.zvCalmMotion = true;\n";
// Hands fn to the GTK thread.
void onMain(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Set once at the start of Run, before any thread that traces exists.
bool g_tracing = false;
bool tracing() { return g_tracing; }

void trace(const char* step) {
  if (!tracing()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, kTraceLine, step, static_cast<long long>(ms.count()));
  std::fflush(stderr);
}

void onTraceMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string step = raw ? raw : "";
  g_free(raw);
  // Only short names reach the log.
  if (step.empty() || step.size() > 32) return;
  for (char c : step) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return;
  }
  trace(step.c_str());
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) trace("committed");
  if (event == WEBKIT_LOAD_FINISHED) trace("loaded");
}

// The view's own menu offers Back, Forward and Reload, which mean nothing here: only the
// editing entries of text fields and selections are kept, and no menu at all elsewhere.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  const bool editable = webkit_hit_test_result_context_is_editable(hit);
  const bool selection = webkit_hit_test_result_context_is_selection(hit);
  if (!editable && !selection) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        // Select all inside a field only; over the page it would select the whole interface.
        if (editable) break;
        [[fallthrough]];
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

WebKitHardwareAccelerationPolicy webkitPolicy(GPUPolicy p) {
  switch (p) {
    case GPUPolicy::kNever:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    case GPUPolicy::kOnDemand:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    default:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  }
}

struct WindowState {
  const Config* cfg = nullptr;
  WebKitWebView* view = nullptr;  // touched on the GTK thread only
  CallRunner* calls = nullptr;
  GdkRGBA bg{};
};

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer user) {
  auto* st = static_cast<WindowState*>(user);
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  auto asset = st->cfg->assets ? st->cfg->assets(path) : std::nullopt;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer user) {
  auto* st = static_cast<WindowState*>(user);
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  webkit_script_message_reply_ref(reply);
  JSCContext* jsctx = jsc_value_get_context(value);
  g_object_ref(jsctx);
  auto call = DecodeScriptMessage(text);
  auto answer = [reply, jsctx](const core::Result<std::string>& out) {
    std::string encoded = EncodeReply(out);
    onMain([reply, jsctx, encoded] {
      JSCValue* v = jsc_value_new_string(jsctx, encoded.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsctx);
    });
  };
  if (!call.ok()) {
    answer(call.error());
  } else {
    st->calls->Post(std::move(call->method), std::move(call->args), answer);
  }
  return TRUE;
}

constexpr char kEmitArgName[] = "name";
constexpr char kEmitArgPayload[] = "payload";
constexpr char kEmitJS[] = "if (window.__zvEmit) window.__zvEmit(name, JSON.parse(payload));";

// The page's answer is not needed, but finishing the call frees it.
void onEmitted(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
}

class MultiHost : public Host {
 public:
  WindowState* window = nullptr;   // set before the window shows; GTK thread only through onMain
  BrowserBridge* bridge = nullptr;
  void Emit(const std::string& name, const std::string& payload_json) override {
    if (bridge) bridge->Emit(name, payload_json);
    if (window) {
      WindowState* w = window;
      onMain([w, name, payload_json] {
        if (!w->view) return;
        // One fixed function with the event as its arguments: a script text of its own per event
        // would be kept by the page's engine, about 0.7 KiB each, for as long as the page lives.
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", kEmitArgName, g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", kEmitArgPayload, g_variant_new_string(payload_json.c_str()));
        GVariant* packed = g_variant_ref_sink(g_variant_builder_end(&args));
        webkit_web_view_call_async_javascript_function(w->view, kEmitJS, -1, packed, nullptr, nullptr, nullptr,
                                                       &onEmitted, nullptr);
        g_variant_unref(packed);
      });
    }
  }
  core::Result<void> OpenURL(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "cannot open browser";
      if (err) g_error_free(err);
      // Without a browser to hand the page to, the user still gets the address.
      std::fprintf(stderr, "Open this address in a browser: %s\n", url.c_str());
      return core::Error::New(msg);
    }
    return core::Ok();
  }
};

// The window shows the interface and nothing else: links elsewhere go to the system's handler.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = raw ? raw : "";
  LinkTarget target = ClassifyLink(uri);
  if (target == LinkTarget::kView && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (target == LinkTarget::kExternal) {
    if (auto r = OpenExternal(uri); !r.ok()) core::Logf("%v", r.error());
  } else if (target == LinkTarget::kRefuse) {
    core::Logf(kLogRefusedLink, core::Quote(uri));
  }
  return TRUE;
}

std::string userDir(const char* kind) {
  auto base = core::UserConfigDir();
  std::string root = base.ok() ? *base : "/tmp";
  return core::JoinPath(root, std::string("zelvorant-helm/webview/") + kind);
}

void waitForSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
}


// The view's website data and caches live under the user's configuration folder; the page's
// own files come from the zv scheme.
WebKitWebContext* newWebContext(WindowState* state) {
  std::string data_dir = userDir("data"), cache_dir = userDir("cache");
  (void)core::MkdirAll(data_dir, 0700);
  (void)core::MkdirAll(cache_dir, 0700);
  WebKitWebsiteDataManager* dm = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                 "base-cache-directory", cache_dir.c_str(), nullptr);
  // A small memory limit makes the web process drop caches early; it only ever shows our page.
  WebKitMemoryPressureSettings* mem = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(mem, kWebMemoryLimitMiB);
  auto* wctx = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", dm, "memory-pressure-settings", mem, nullptr));
  webkit_memory_pressure_settings_free(mem);
  webkit_web_context_set_cache_model(wctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(wctx, kScheme, &onSchemeRequest, state, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(wctx), kScheme);
  return wctx;
}

// The bridge script runs before the page's own, and its calls come back through the zv handler.
WebKitUserContentManager* newContentManager(const Config& cfg, GPUPolicy gpu, WindowState* state) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string js = BridgeScript(cfg.methods, kTransportJS);
  // Painted in software, every moving pixel costs the CPU: the page keeps its motion to the
  // minimum, as it does for a system that asks for less motion.
  if (gpu == GPUPolicy::kNever) js += kCalmMotionJS;
  WebKitUserScript* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::zv", G_CALLBACK(&onScriptMessage), state);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  if (tracing()) {
    g_signal_connect(ucm, "script-message-received::zvtrace", G_CALLBACK(&onTraceMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, kTraceHandler);
  }
  return ucm;
}

WebKitWebView* newWebView(WebKitWebContext* wctx, WebKitUserContentManager* ucm, GPUPolicy gpu, WindowState* state) {
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  state->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, webkitPolicy(gpu));
  webkit_web_view_set_background_color(view, &state->bg);
  // A crashed web process would leave a blank window; load the page again instead.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) { webkit_web_view_reload(v); }),
                   nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&onDecidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(&onContextMenu), nullptr);
  if (tracing()) g_signal_connect(view, "load-changed", G_CALLBACK(&onLoadChanged), nullptr);
  return view;
}

// Builds the top-level window around view and shows it; closing it ends the main loop.
void showWindow(const Config& cfg, WebKitWebView* view, WindowState* state) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window shows the interface's background from its first frame, before the page paints.
  char* css = g_strdup_printf("window { background-color: rgb(%d,%d,%d); }", cfg.bg_r, cfg.bg_g, cfg.bg_b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  g_free(css);
  // GTK leaves the X window without a background until its first draw, which waits for the web
  // view: the server fills the window with this colour from the moment it maps.
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer user) {
                           G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                           gdk_window_set_background_rgba(gtk_widget_get_window(w), static_cast<const GdkRGBA*>(user));
                           G_GNUC_END_IGNORE_DEPRECATIONS
                         }),
                         &state->bg);
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry geo{};
  geo.min_width = cfg.min_width;
  geo.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (!cfg.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(cfg.icon_png.data()), cfg.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
    }
    g_object_unref(loader);
  }
  if (tracing()) {
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                       trace("mapped");
                       return FALSE;
                     }),
                     nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(window);
}

// Ends the application's work once the window is closed or a signal came: every call runs under
// root, and the runner waits for them. state is null when there was no window.
void shutDown(const Config& cfg, const core::ContextPtr& root, std::thread& startup, CallRunner& calls,
              BrowserBridge* bridge, WindowState* state, MultiHost& host) {
  if (cfg.shutdown) cfg.shutdown();
  root->Cancel();
  if (state) state->view = nullptr;
  startup.join();
  if (state) host.window = nullptr;
  calls.Close();
  if (bridge) bridge->Stop();
}

}  // namespace

core::Result<void> Run(const Config& cfg) {
  g_tracing = cfg.trace;
  trace("shell");
  auto root = core::Context::WithCancel(core::Context::Background());
  MultiHost host;
  CallRunner calls(cfg.call);
  // Both transports go through the runner: calls wait for the start-up hook and end with the shell.
  Config bridged = cfg;
  bridged.call = [&calls](const std::string& method, const core::Json& args) { return calls.Call(method, args); };
  auto runStartup = [&] {
    if (cfg.startup) cfg.startup(root, &host);
    calls.Open();
  };
  std::unique_ptr<BrowserBridge> bridge;
  // The address with its token, for a browser beside the window; removed when the shell ends.
  std::string bridge_page;
  struct PageRemover {
    std::string* path;
    ~PageRemover() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } remove_page{&bridge_page};
  if (!cfg.ui_addr.empty()) {
    bridge = std::make_unique<BrowserBridge>(bridged, RandomToken());
    auto started = bridge->Start(cfg.ui_addr);
    if (!started.ok()) return started.error();
    host.bridge = bridge.get();
    const std::string base = "http://127.0.0.1:" + std::to_string(bridge->port()) + "/";
    auto page = WriteOpenerPage(UserRuntimeDir(), base + "?token=" + bridge->token());
    if (!page.ok()) return page.error();
    bridge_page = *page;
    std::fprintf(stderr, kMsgBridge, base.c_str(), page->c_str());
    std::fflush(stderr);
  }
  if (!cfg.program_name.empty()) g_set_prgname(cfg.program_name.c_str());
  bool display = gtk_init_check(nullptr, nullptr);
  if (!display) {
    if (!bridge) return core::Error::New("cannot open a display (set DISPLAY, or ZELVORANT_UI_ADDR to serve the interface in a browser)");
    std::fprintf(stderr, "No display: serving the interface only, through the browser bridge.\n");
    std::thread startup(runStartup);
    waitForSignal();
    shutDown(cfg, root, startup, calls, bridge.get(), nullptr, host);
    return core::Ok();
  }

  trace("display");
  WindowState state;
  state.cfg = &cfg;
  state.bg = GdkRGBA{cfg.bg_r / 255.0, cfg.bg_g / 255.0, cfg.bg_b / 255.0, cfg.bg_a / 255.0};
  state.calls = &calls;
  // The saved session is restored while WebKit starts: the page's first question waits for it.
  // Events go to the window once its view exists (onMain runs them after the view is set).
  host.window = &state;
  std::thread startup(runStartup);
  const GPUPolicy gpu = cfg.gpu;
  WebKitWebContext* wctx = newWebContext(&state);
  WebKitUserContentManager* ucm = newContentManager(cfg, gpu, &state);
  WebKitWebView* view = newWebView(wctx, ucm, gpu, &state);
  // The page starts loading before the window is built.
  webkit_web_view_load_uri(view, kStartURL);
  showWindow(cfg, view, &state);

  gtk_main();
  shutDown(cfg, root, startup, calls, bridge.get(), &state, host);
  return core::Ok();
}

}  // namespace zelvorant::shell
