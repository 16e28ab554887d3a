// zelvorant-devmaster: see tools/devmaster/devmaster.hpp and the usage text below.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/devmaster/devmaster.hpp"
#include "tools/devmaster/json_read.hpp"
#include "tools/devmaster/log.hpp"

namespace {

using zelvorant::devmaster::ApplyFaultsJson;
using zelvorant::devmaster::Json;
using zelvorant::devmaster::Options;

constexpr char kSignupTokenEnv[] = "ZELVORANT_DEVMASTER_SIGNUP_TOKEN";

// The defaults quoted here are plain text that nothing in main enforces, so a change to the
// defaults in Options has to be repeated here by hand.
constexpr char kUsage[] = R"(usage: zelvorant-devmaster [flags]

A local Master Node: the HTTP account/network/registration API with the portal page,
and the gRPC task service with JSON messages. State is kept in memory.

  --grpc ADDR               task service address (default 127.0.0.1:8080; port 0 = any)
  --http ADDR               HTTP API address (default 127.0.0.1:8081; port 0 = any)
  --tasks N                 tasks queued at start (default 10)
  --endless                 keep N tasks waiting: refill after every assignment
  --prompts FILE            prompts, one per line, used in turn (default: generated)
  --wait-hint-ms MS         GetTask's wait_hint_ms when there is no task (default 1000)
  --active-window SECONDS   a node is online this long after its last contact (default 300)
  --keep N                  records of each kind kept for /_dev/state (default 500; at least 1);
                            credited tasks are remembered for repeats 10 times as long
  --signup-token TOKEN      register and light-register need "Authorization: Bearer TOKEN"
                            (or set ZELVORANT_DEVMASTER_SIGNUP_TOKEN)
  --portal-url-base URL     base of the portal page address (default http://<http address>)
  --strict-pings            keep gRPC's default ping policy (GOAWAY too_many_pings)
  --grpc-tls-cert FILE      serve the task service over TLS with this PEM certificate chain
  --grpc-tls-key FILE       and this PEM key (both needed; the ready line shows https://)
fault switches (also at run time: POST /_dev/faults on the HTTP port):
  --faults JSON             any switches in the JSON form of /_dev/faults
  --delay NAME=MS           delay a task-service method (GetTask) or an HTTP path
  --fail METHOD=CODE:COUNT  fail the next COUNT calls of METHOD with gRPC status CODE
  --reject-results          SubmitTaskResult answers accepted false
  --reject-registrations    RegisterWorker answers accepted false
  --get-task-wrong-type     GetTask writes queue_size as a string
  --no-auth-api             404 on /v1/auth/*
  --sessions-401            every session token is refused with 401
  --no-mlm-proxy            light-register answers 503
  --mlm-error CODE          light-register answers vendor error 1062 or 1145

Prints "devmaster ready grpc=ADDR http=ADDR portal=URL" on standard output once both
listen; stops on SIGINT or SIGTERM with exit status 0.
)";

// Returns the exit status for a bad command line, so that main can print and leave in one
// statement. Status 1 is kept for a server that fails to start.
int usageError(const std::string& message) {
  std::fprintf(stderr, "zelvorant-devmaster: %s\n(run with --help for the flags)\n", message.c_str());
  return 2;
}

// Accepts 0 to 1000000000, which fits an int; out is left untouched on failure. Zero passes, so a
// flag that needs at least 1 has to check that itself.
bool parseInt(const std::string& text, int& out) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    // stol stops at the first character that is no digit, so "10x" would read as 10; comparing
    // used with the length refuses it.
    if (used != text.size() || v < 0 || v > 1000000000) return false;
    out = static_cast<int>(v);
    return true;
  } catch (...) {
    // stol throws both for text without a number and for one too large for a long; either counts
    // as a bad number.
    return false;
  }
}

// nullopt means the file could not be opened, while an empty vector means it held blank lines at
// most. The caller reports the two differently.
std::optional<std::vector<std::string>> readPrompts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<std::string> prompts;
  std::string line;
  while (std::getline(in, line)) {
    // Trimming also removes the CR that getline leaves on lines ending in CR LF.
    std::string p = zelvorant::devmaster::Trim(line);
    if (!p.empty()) prompts.push_back(p);
  }
  return prompts;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  // Read before the flags, so that --signup-token replaces the value from the environment.
  if (const char* env = std::getenv(kSignupTokenEnv)) opts.signupToken = zelvorant::devmaster::Trim(env);

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so "--delay=GetTask=1500" becomes the flag "--delay" with the value
    // "GetTask=1500".
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Takes the part after '=' if there was one, otherwise the next argument whatever it looks
    // like. It moves i forward in that case, so call it at most once per flag.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // Runs a flag's value through the same JSON route as --faults, so the checks sit in one place.
    // The error is already printed when this returns false; the caller only has to return 2.
    auto faultPatch = [&](const Json& patch) -> bool {
      std::string err = ApplyFaultsJson(opts.faults, patch);
      if (!err.empty()) {
        usageError(flag + ": " + err);
        return false;
      }
      return true;
    };

    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (flag == "--http" || flag == "--grpc" || flag == "--portal-url-base" ||
               flag == "--signup-token" || flag == "--grpc-tls-cert" || flag == "--grpc-tls-key") {
      auto v = value();
      if (!v) return usageError(flag + " needs a value");
      if (flag == "--grpc-tls-cert") opts.grpcTlsCertFile = *v;
      if (flag == "--grpc-tls-key") opts.grpcTlsKeyFile = *v;
      if (flag == "--http") opts.httpAddr = *v;
      if (flag == "--grpc") opts.grpcAddr = *v;
      if (flag == "--portal-url-base") opts.portalUrlBase = *v;
      if (flag == "--signup-token") opts.signupToken = zelvorant::devmaster::Trim(*v);
    } else if (flag == "--tasks" || flag == "--wait-hint-ms" || flag == "--active-window" || flag == "--keep") {
      auto v = value();
      int n = 0;
      if (!v || !parseInt(*v, n)) return usageError(flag + " needs a whole number");
      if (flag == "--tasks") opts.tasks = n;
      if (flag == "--wait-hint-ms") opts.faults.waitHintMs = n;
      if (flag == "--active-window") opts.activeWindowSeconds = n;
      if (flag == "--keep") {
        // parseInt lets 0 through, so the lower bound is checked here.
        if (n < 1) return usageError("--keep needs at least 1");
        opts.keep = n;
      }
    } else if (flag == "--endless") {
      opts.endless = true;
    } else if (flag == "--strict-pings") {
      opts.strictPings = true;
    } else if (flag == "--prompts") {
      auto v = value();
      if (!v) return usageError("--prompts needs a file");
      auto prompts = readPrompts(*v);
      if (!prompts) return usageError("cannot read " + *v);
      if (prompts->empty()) return usageError(*v + " holds no prompt");
      opts.prompts = std::move(*prompts);
    } else if (flag == "--faults") {
      auto v = value();
      if (!v) return usageError("--faults needs a JSON object");
      // With exceptions switched off, malformed text gives a discarded value instead of a throw,
      // which the next line tests.
      Json patch = Json::parse(*v, nullptr, false);
      if (patch.is_discarded()) return usageError("--faults: not JSON");
      if (!faultPatch(patch)) return 2;
    } else if (flag == "--delay") {
      auto v = value();
      // The last '=' separates name and number, so an HTTP path may itself contain one. A missing
      // value also ends up as npos, which keeps v from being dereferenced below.
      auto eq = v ? v->rfind('=') : std::string::npos;
      int ms = 0;
      if (eq == std::string::npos || !parseInt(v->substr(eq + 1), ms))
        return usageError("--delay needs NAME=MS");
      // "GetTask=1500" becomes {"delay_ms": {"GetTask": 1500}}.
      if (!faultPatch(Json{{"delay_ms", {{v->substr(0, eq), ms}}}})) return 2;
    } else if (flag == "--fail") {
      auto v = value();
      auto eq = v ? v->find('=') : std::string::npos;
      // The search for ':' starts at the '=', so the colon always lies behind it and the length
      // computed for the code cannot go negative. For "GetTask=14:3" eq is 7 and colon is 10,
      // which gives code "14" and count 3.
      auto colon = v ? v->find(':', eq == std::string::npos ? 0 : eq) : std::string::npos;
      int count = 0;
      if (eq == std::string::npos || colon == std::string::npos ||
          !parseInt(v->substr(colon + 1), count))
        return usageError("--fail needs METHOD=CODE:COUNT");
      std::string code = v->substr(eq + 1, colon - eq - 1);
      int numeric = 0;
      // A code made of digits is passed on as a JSON number, anything else as a string, so both 14
      // and a status name reach ApplyFaultsJson in their own type.
      Json codeJson = parseInt(code, numeric) ? Json(numeric) : Json(code);
      if (!faultPatch(Json{{"fail", {{v->substr(0, eq), {{"code", codeJson}, {"count", count}}}}}}))
        return 2;
    } else if (flag == "--reject-results") {
      opts.faults.rejectResults = true;
    } else if (flag == "--reject-registrations") {
      opts.faults.rejectRegistrations = true;
    } else if (flag == "--get-task-wrong-type") {
      opts.faults.getTaskWrongType = true;
    } else if (flag == "--no-auth-api") {
      opts.faults.authApiAbsent = true;
    } else if (flag == "--sessions-401") {
      opts.faults.sessionsInvalid = true;
    } else if (flag == "--no-mlm-proxy") {
      opts.faults.mlmProxy = false;
    } else if (flag == "--mlm-error") {
      auto v = value();
      int code = 0;
      if (!v || !parseInt(*v, code)) return usageError("--mlm-error needs 1062 or 1145");
      if (!faultPatch(Json{{"mlm_error_code", code}})) return 2;
    } else {
      // args[i] is the argument as typed, including any "=value" that was cut from flag.
      return usageError("unknown flag " + args[i]);
    }
  }
  // Checked after the loop because the two flags may come in either order. Refilling up to zero
  // waiting tasks would never queue one.
  if (opts.endless && opts.tasks <= 0) return usageError("--endless needs --tasks of at least 1");

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before Start: a thread created with these signals unblocked could receive one, and
  // its default action would end the process without reaching Stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed would otherwise kill the process; ignored, it
  // shows up as a failed write.
  std::signal(SIGPIPE, SIG_IGN);

  zelvorant::devmaster::Server server;
  // Start reports failure through the returned Outcome, so nothing has been printed on standard
  // output when the process leaves with status 1.
  if (auto started = server.Start(opts); !started.ok()) {
    std::fprintf(stderr, "zelvorant-devmaster: %s\n", started.error.c_str());
    return 1;
  }
  // The addresses come from the server and not from opts, so a requested port 0 shows up here as
  // the port really bound.
  std::printf("devmaster ready grpc=%s http=%s portal=%s\n", server.GrpcAddress().c_str(),
              server.HttpAddress().c_str(), server.PortalUrl().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a script waiting for
  // the ready line would not see it while the server runs.
  std::fflush(stdout);
  // Says only that a signup token is required and leaves its value out of the log.
  zelvorant::devmaster::LogLine("listening grpc=" + server.GrpcAddress() + " http=" +
                                server.HttpAddress() + " tasks=" + std::to_string(opts.tasks) +
                                (opts.endless ? " endless" : "") +
                                (opts.signupToken.empty() ? "" : " signup-token=required"));

  int sig = 0;
  // The main thread sleeps here while the server's threads work. sigwait takes the pending signal
  // itself, so no handler is involved and Stop runs as ordinary code.
  sigwait(&stopSignals, &sig);
  zelvorant::devmaster::LogLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  server.Stop();
  return 0;
}
