// ollama-stub: a stand-in for the Ollama server, so the client and the engine can be run and
// tested end to end on machines without Ollama.
//
//   ollama-stub serve     serve until SIGTERM or SIGINT, then exit 0
//   ollama-stub runner    sleep until killed (the grandchild of OLLAMA_STUB_RUNNER)
//   anything else         print usage, exit 2
//
// It prints "ollama-stub listening on HOST:PORT" to standard error once connections are
// accepted, then one line per answered request ("ollama-stub: GET /api/version 200").
// Exit status 1: bad environment value, cannot listen, or OLLAMA_STUB_FAIL_START.
//
// Environment. Values are trimmed; an empty or all-blank value counts as unset. A value that
// cannot be read ends the program with status 1 and a message, so a mistyped switch is never
// silently ignored.
//
//   OLLAMA_HOST    listen address: "host:port", ":port" (host 127.0.0.1), "host" (port
//                  11434), "[v6addr]:port", each optionally after "http://". Default
//                  127.0.0.1:11434. Port 0 picks a free port; the ready line shows it.
//   OLLAMA_MODELS  folder of pulled models, created when missing; each model is one small
//                  JSON file under OLLAMA_MODELS/manifests. Default $HOME/.ollama-stub/models
//                  (not Ollama's own folder, so a real installation is never touched).
//
//   OLLAMA_STUB_DELAY_VERSION_MS    wait before answering GET /api/version
//   OLLAMA_STUB_DELAY_TAGS_MS       wait before answering GET /api/tags
//   OLLAMA_STUB_DELAY_PULL_MS       wait before every line of the POST /api/pull stream
//   OLLAMA_STUB_DELAY_GENERATE_MS   generation time: wait before answering POST /api/generate
//                                   (other requests are served meanwhile)
//
//   OLLAMA_STUB_STATUS_VERSION, _TAGS, _PULL, _GENERATE = HTTP status (100..599)
//                  the endpoint answers exactly this status and body (after its delay) and
//                  does nothing else; 200 with a body of your own gives any odd answer.
//   OLLAMA_STUB_STATUS_<ENDPOINT>_BODY = body for the above; default
//                  {"error":"ollama-stub: forced HTTP <status>"}
//
//   OLLAMA_STUB_GENERATE_SHAPE = object | ndjson | nocounts | stringcounts | fractioncounts
//                  object: one JSON object; ndjson: one line per word then a last line with
//                  "done" true and the counts; nocounts: object without the two counts;
//                  stringcounts: counts as strings ("12"); fractioncounts: counts as numbers
//                  with a fraction (12.0). Unset: "stream": false gives object, else ndjson.
//
//   OLLAMA_STUB_PULL_ERROR=text     the pull stream sends half of its "downloading" lines,
//                                   then {"error":"text"}, and ends; nothing is stored
//   OLLAMA_STUB_PULL_NO_SUCCESS=1   the pull stream ends after "writing manifest"; nothing
//                                   is stored
//   OLLAMA_STUB_PULL_STEPS=n        number of "downloading" lines (default 4, at least 1)
//   OLLAMA_STUB_PULL_SIZE=bytes     "total" of the download and "size" in /api/tags
//                                   (default 1073741824)
//   OLLAMA_STUB_MODELS=a:b,c:d      models installed at start (names without a tag get
//                                   ":latest", as in Ollama)
//
//   OLLAMA_STUB_FAIL_START=1        exit 1 at once, before listening
//   OLLAMA_STUB_FAIL_START_FILE=p   exit 1 at once when path p exists
//   OLLAMA_STUB_HANG=1              accept connections but never answer GET /api/version
//   OLLAMA_STUB_HANG_FILE=p         never answer GET /api/version while path p exists
//                                   (checked per request; the engine passes one
//                                   environment to every child it restarts, a file can
//                                   change between them)
//
// Process behaviour, for the engine's supervision tests:
//
//   OLLAMA_STUB_EXIT_AFTER_MS=n     serve n ms, then exit with status 3 (a server that crashes)
//   OLLAMA_STUB_IGNORE_SIGTERM=1    SIGTERM is reported and ignored; SIGINT still stops it
//   OLLAMA_STUB_RUNNER=1            start a grandchild "ollama-stub runner" that sleeps until
//                                   killed (as Ollama starts model runners) and print
//                                   "ollama-stub: runner pid=N"
//
// When the address cannot be bound the line says why, as Ollama does ("cannot listen on
// 127.0.0.1:11434: address already in use").
//
// Booleans accept 1/true/yes and 0/false/no. Delays are whole milliseconds.
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "tools/ollama-stub/stub_server.hpp"

namespace zelvorant::ollamastub {
namespace {

constexpr const char* kUsage =
    "usage: ollama-stub serve\n"
    "\n"
    "A stand-in for the Ollama server. Listens on OLLAMA_HOST (default 127.0.0.1:11434)\n"
    "and keeps pulled models under OLLAMA_MODELS. Test switches: OLLAMA_STUB_* (see README.md).\n";
constexpr const char* kListening = "ollama-stub listening on ";
constexpr const char* kStopping = "ollama-stub: stopping on signal ";
constexpr const char* kFailStart = "ollama-stub: failing at start as asked by ";
constexpr const char* kPrefix = "ollama-stub: ";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 11434;
constexpr const char* kDefaultModelsSubdir = ".ollama-stub/models";
// Long generations and hung probes each hold a thread; keep plenty for the rest.
constexpr size_t kThreads = 64;
// Bounds how long an idle kept-alive connection delays the exit after a signal.
constexpr time_t kKeepAliveSeconds = 2;

std::string envValue(const char* key) {
  const char* v = std::getenv(key);
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string quoteText(const std::string& s) { return "\"" + s + "\""; }

Result<std::int64_t> envInt(const char* key, std::int64_t def, std::int64_t min, std::int64_t max) {
  const std::string v = envValue(key);
  if (v.empty()) return def;
  std::int64_t n = 0;
  bool ok = !v.empty() && v.size() <= 18;
  for (char c : v) {
    if (c < '0' || c > '9') ok = false;
    if (ok) n = n * 10 + (c - '0');
  }
  if (!ok || n < min || n > max) {
    return Result<std::int64_t>::Fail(std::string(key) + "=" + quoteText(v) + ": want a whole number from " +
                                      std::to_string(min) + " to " + std::to_string(max));
  }
  return n;
}

Result<bool> envBool(const char* key) {
  const std::string v = envValue(key);
  if (v.empty() || v == "0" || v == "false" || v == "no") return false;
  if (v == "1" || v == "true" || v == "yes") return true;
  return Result<bool>::Fail(std::string(key) + "=" + quoteText(v) + ": want 1/true/yes or 0/false/no");
}

struct ListenAddress {
  std::string host;
  int port = 0;
};

// Ollama's OLLAMA_HOST forms: "host:port", ":port", "host", optionally after "http://".
Result<ListenAddress> parseListenAddress(std::string text) {
  constexpr std::string_view kScheme = "http://";
  if (text.size() >= kScheme.size() &&
      strncasecmp(text.c_str(), kScheme.data(), kScheme.size()) == 0) {
    text.erase(0, kScheme.size());
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  ListenAddress out{kDefaultHost, kDefaultPort};
  if (text.empty()) return out;
  std::string portText;
  bool hasPort = false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return Result<ListenAddress>::Fail("OLLAMA_HOST=" + quoteText(text) + ": missing ]");
    out.host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Result<ListenAddress>::Fail("OLLAMA_HOST=" + quoteText(text) + ": bad address");
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      hasPort = true;
      portText = text.substr(colon + 1);
      text.resize(colon);
    }
    if (!text.empty()) out.host = text;
  }
  if (hasPort) {
    int port = 0;
    bool ok = !portText.empty() && portText.size() <= 5;
    for (char c : portText) {
      if (c < '0' || c > '9') ok = false;
      if (ok) port = port * 10 + (c - '0');
    }
    if (!ok || port > 65535) return Result<ListenAddress>::Fail("OLLAMA_HOST: bad port " + quoteText(portText));
    out.port = port;
  }
  if (out.host.empty()) out.host = kDefaultHost;
  return out;
}

std::string showAddress(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<EndpointSwitches> loadEndpoint(const std::string& name) {
  EndpointSwitches sw;
  const std::string delayKey = "OLLAMA_STUB_DELAY_" + name + "_MS";
  auto delay = envInt(delayKey.c_str(), 0, 0, 24LL * 3600 * 1000);
  if (!delay.ok()) return Result<EndpointSwitches>::Fail(delay.error());
  sw.delay = std::chrono::milliseconds(delay.value());
  const std::string statusKey = "OLLAMA_STUB_STATUS_" + name;
  if (!envValue(statusKey.c_str()).empty()) {
    auto status = envInt(statusKey.c_str(), 0, 100, 599);
    if (!status.ok()) return Result<EndpointSwitches>::Fail(status.error());
    sw.forcedStatus = static_cast<int>(status.value());
    const char* body = std::getenv((statusKey + "_BODY").c_str());
    // The body is used as given, blanks included: odd answers are the point.
    sw.forcedBody = body && *body ? std::string(body)
                                  : "{\"error\":\"ollama-stub: forced HTTP " +
                                        std::to_string(*sw.forcedStatus) + "\"}";
  }
  return sw;
}

Result<Options> loadOptions() {
  using R = Result<Options>;
  Options o;
  auto addr = parseListenAddress(envValue("OLLAMA_HOST"));
  if (!addr.ok()) return R::Fail(addr.error());
  o.host = addr.value().host;
  o.port = addr.value().port;

  o.modelsDir = envValue("OLLAMA_MODELS");
  if (o.modelsDir.empty()) {
    const std::string home = envValue("HOME");
    if (home.empty()) return R::Fail("HOME is not set; set OLLAMA_MODELS");
    o.modelsDir = std::filesystem::path(home) / kDefaultModelsSubdir;
  }

  const std::pair<const char*, EndpointSwitches*> endpoints[] = {
      {"VERSION", &o.version}, {"TAGS", &o.tags}, {"PULL", &o.pull}, {"GENERATE", &o.generate}};
  for (const auto& [name, sw] : endpoints) {
    auto r = loadEndpoint(name);
    if (!r.ok()) return R::Fail(r.error());
    *sw = r.value();
  }

  const std::string shape = envValue("OLLAMA_STUB_GENERATE_SHAPE");
  const std::pair<const char*, GenerateShape> shapes[] = {
      {"object", GenerateShape::kObject},
      {"ndjson", GenerateShape::kNdjson},
      {"nocounts", GenerateShape::kNoCounts},
      {"stringcounts", GenerateShape::kStringCounts},
      {"fractioncounts", GenerateShape::kFractionCounts}};
  if (!shape.empty()) {
    bool found = false;
    for (const auto& [text, value] : shapes) {
      if (shape == text) {
        o.shape = value;
        found = true;
      }
    }
    if (!found) {
      return R::Fail("OLLAMA_STUB_GENERATE_SHAPE=" + quoteText(shape) +
                     ": want object, ndjson, nocounts, stringcounts or fractioncounts");
    }
  }

  o.pullError = envValue("OLLAMA_STUB_PULL_ERROR");
  auto noSuccess = envBool("OLLAMA_STUB_PULL_NO_SUCCESS");
  if (!noSuccess.ok()) return R::Fail(noSuccess.error());
  o.pullNoSuccess = noSuccess.value();
  auto steps = envInt("OLLAMA_STUB_PULL_STEPS", 4, 1, 10'000'000);
  if (!steps.ok()) return R::Fail(steps.error());
  o.pullSteps = static_cast<int>(steps.value());
  auto size = envInt("OLLAMA_STUB_PULL_SIZE", 1073741824, 0, 1LL << 50);
  if (!size.ok()) return R::Fail(size.error());
  o.pullSize = size.value();

  const std::string models = envValue("OLLAMA_STUB_MODELS");
  size_t start = 0;
  while (start <= models.size()) {
    size_t comma = models.find(',', start);
    if (comma == std::string::npos) comma = models.size();
    std::string item = models.substr(start, comma - start);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.erase(0, 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
    if (!item.empty()) {
      auto name = NormalizeModelName(item);
      if (!name) return R::Fail("OLLAMA_STUB_MODELS: invalid model name " + quoteText(item));
      o.preinstalled.push_back(*name);
    }
    start = comma + 1;
  }

  auto hang = envBool("OLLAMA_STUB_HANG");
  if (!hang.ok()) return R::Fail(hang.error());
  o.hangVersion = hang.value();
  o.hangVersionFile = envValue("OLLAMA_STUB_HANG_FILE");
  return o;
}

// The fail-to-start switches, checked before anything else is read or opened.
Result<bool> shouldFailStart(std::string& why) {
  auto fail = envBool("OLLAMA_STUB_FAIL_START");
  if (!fail.ok()) return fail;
  if (fail.value()) {
    why = "OLLAMA_STUB_FAIL_START";
    return true;
  }
  const std::string file = envValue("OLLAMA_STUB_FAIL_START_FILE");
  std::error_code ec;
  if (!file.empty() && std::filesystem::exists(file, ec)) {
    why = "OLLAMA_STUB_FAIL_START_FILE";
    return true;
  }
  return false;
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

struct ProcessSwitches {
  std::int64_t exitAfterMs = 0;  // 0: serve until stopped
  bool ignoreTerm = false;
  bool runner = false;
};

Result<ProcessSwitches> loadProcessSwitches() {
  using R = Result<ProcessSwitches>;
  ProcessSwitches p;
  auto exitAfter = envInt("OLLAMA_STUB_EXIT_AFTER_MS", 0, 0, 24LL * 3600 * 1000);
  if (!exitAfter.ok()) return R::Fail(exitAfter.error());
  p.exitAfterMs = exitAfter.value();
  auto ignore = envBool("OLLAMA_STUB_IGNORE_SIGTERM");
  if (!ignore.ok()) return R::Fail(ignore.error());
  p.ignoreTerm = ignore.value();
  auto runner = envBool("OLLAMA_STUB_RUNNER");
  if (!runner.ok()) return R::Fail(runner.error());
  p.runner = runner.value();
  return p;
}

// Starts "<self> runner" as a child of this process (before any thread exists).
Result<pid_t> startRunner(const char* self) {
  const pid_t pid = ::fork();
  if (pid < 0) return Result<pid_t>::Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::execl(self, self, "runner", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// httplib does not say why a bind failed; the same bind on a socket of our own does.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) {
    return "cannot resolve host";
  }
  std::string why = "unknown reason";
  const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd >= 0) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) why = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

int serve(const char* self) {
  std::string why;
  auto fail = shouldFailStart(why);
  if (!fail.ok()) {
    say(kPrefix + fail.error());
    return 1;
  }
  if (fail.value()) {
    say(kFailStart + why);
    return 1;
  }
  auto loaded = loadOptions();
  if (!loaded.ok()) {
    say(kPrefix + loaded.error());
    return 1;
  }
  const Options opts = std::move(loaded).value();
  auto switches = loadProcessSwitches();
  if (!switches.ok()) {
    say(kPrefix + switches.error());
    return 1;
  }
  const ProcessSwitches proc = switches.value();
  if (proc.runner) {
    auto runner = startRunner(self);
    if (!runner.ok()) {
      say(kPrefix + runner.error());
      return 1;
    }
    say(kPrefix + std::string("runner pid=") + std::to_string(runner.value()));
  }

  // Signals are taken by sigwait on one thread, never by a handler, so stopping the server
  // runs as ordinary code. The mask is set before any thread exists, so all inherit it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  std::filesystem::create_directories(opts.modelsDir, ec);
  if (ec) {
    say(kPrefix + std::string("create ") + opts.modelsDir.string() + ": " + ec.message());
    return 1;
  }
  const ModelStore store(opts.modelsDir);
  for (const auto& name : opts.preinstalled) {
    if (store.Has(name)) continue;
    if (auto r = store.Install(name, opts.pullSize); !r.ok()) {
      say(kPrefix + r.error());
      return 1;
    }
  }

  StopSignal stop;
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // Small answers on kept-alive connections: no Nagle wait for the client's delayed ACK.
  server.set_tcp_nodelay(true);
  // Like Ollama: an address another program holds cannot be shared (httplib would also set
  // SO_REUSEPORT, and two servers would then split the connections between them).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  RegisterHandlers(server, opts, store, stop);

  int port = opts.port;
  if (port == 0) {
    port = server.bind_to_any_port(opts.host);
  } else if (!server.bind_to_port(opts.host, port)) {
    port = -1;
  }
  if (port < 0) {
    say(kPrefix + std::string("cannot listen on ") + showAddress(opts.host, opts.port) + ": " +
        bindFailure(opts.host, opts.port));
    return 1;
  }
  say(kListening + showAddress(opts.host, port));

  std::atomic<int> caught{0};
  std::atomic<bool> exitedAsAsked{false};
  const auto exitAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(proc.exitAfterMs);
  std::jthread watcher([&](std::stop_token token) {
    const timespec tick{0, proc.exitAfterMs > 0 ? 10'000'000 : 100'000'000};
    while (!token.stop_requested()) {
      const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (proc.exitAfterMs > 0 && std::chrono::steady_clock::now() >= exitAt) {
        say(kPrefix + std::string("exiting as asked by OLLAMA_STUB_EXIT_AFTER_MS"));
        exitedAsAsked = true;
        stop.Stop();
        while (!server.is_running() && !token.stop_requested()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        server.stop();
        return;
      }
      if (sig != SIGINT && sig != SIGTERM) continue;
      if (sig == SIGTERM && proc.ignoreTerm) {
        say(kPrefix + std::string("ignoring SIGTERM as asked by OLLAMA_STUB_IGNORE_SIGTERM"));
        continue;
      }
      caught = sig;
      say(kStopping + std::string(sig == SIGINT ? "SIGINT" : "SIGTERM"));
      stop.Stop();
      // stop() is a no-op until the accept loop runs; a signal can come just before it.
      while (!server.is_running() && !token.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      server.stop();
      return;
    }
  });
  server.listen_after_bind();
  watcher.request_stop();
  watcher.join();
  if (exitedAsAsked) return 3;
  if (caught == 0) {
    say(kPrefix + std::string("listener ended unexpectedly"));
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zelvorant::ollamastub

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "runner") {
    for (;;) ::pause();
  }
  if (argc != 2 || std::string_view(argv[1]) != "serve") {
    std::fputs(zelvorant::ollamastub::kUsage, stderr);
    return 2;
  }
  return zelvorant::ollamastub::serve(argv[0]);
}
