#pragma once
// zelvorant-devmaster: a local Master Node for development, tests and the demo.
//
// It serves the account, network and express-registration HTTP API plus the portal's
// complete-registration page (cpp-httplib), and the task service
// zelvorant.master.v1.MasterNodeService with JSON message bodies (gRPC C++ generic
// callback service). All state lives in memory. Fault switches, settable at start and at
// run time through the loopback-only admin API (/_dev/..., also /admin/...), make the
// server misbehave on purpose for the client's tests.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorant::devmaster {

// The next `count` calls of a task-service method fail with gRPC status `code`.
struct InjectedFailure {
  int code = 14;  // UNAVAILABLE
  int count = 0;
  std::string message;  // empty: a default text naming the injection
  bool reset = false;   // reset the stream with RST_STREAM CANCEL instead of answering a status
};

// Switches that change the server's behaviour; JSON form in FaultsToJson.
struct Faults {
  std::map<std::string, int> delayMs;  // gRPC method name ("GetTask") or HTTP path
  // gRPC method name: the call does its work at once (GetTask assigns), then holds the answer.
  std::map<std::string, int> answerDelayMs;
  // GetTask, SubmitTaskResult and AbandonTask from a worker id this server has not registered
  // fail with NOT_FOUND "unknown worker <id>" (a master that restarted with its state forgotten).
  bool unknownWorkers = false;
  std::map<std::string, InjectedFailure> fail;  // gRPC method name
  bool rejectResults = false;                   // SubmitTaskResult answers accepted false
  std::string rejectMessage = "result rejected by devmaster";
  bool rejectRegistrations = false;  // RegisterWorker answers accepted false
  std::string rejectRegistrationMessage = "worker registration refused by devmaster";
  bool getTaskWrongType = false;  // GetTask writes queue_size as a JSON string
  bool authApiAbsent = false;     // 404 on /v1/auth/*
  bool sessionsInvalid = false;   // every session token is refused with 401
  bool mlmProxy = true;           // false: light-register answers 503
  int mlmErrorCode = 0;           // 1062 or 1145: light-register answers that vendor error
  bool freezeGrpc = false;        // the task-service port stops passing bytes both ways
  int waitHintMs = 1000;          // GetTask's wait_hint_ms when no task is given
  // The next N GetTask answers break the protocol: has_task true without a task_id (nothing is
  // assigned).
  int malformedTasks = 0;
  // gRPC method name -> N: the next N calls do their work (a result is credited), then the stream
  // is reset instead of answering, as an answer lost on the way.
  std::map<std::string, int> loseAnswers;
};

nlohmann::ordered_json FaultsToJson(const Faults& f);

// Applies the members present in `patch` to `f` ("reset": true first restores the
// defaults). Returns an empty text on success, else what is wrong; `f` is then unchanged.
[[nodiscard]] std::string ApplyFaultsJson(Faults& f, const nlohmann::json& patch);

struct Options {
  std::string httpAddr = "127.0.0.1:8081";  // host:port; port 0 picks a free one
  std::string grpcAddr = "127.0.0.1:8080";
  int tasks = 10;        // tasks queued at start; with `endless` the depth kept waiting
  bool endless = false;  // refill the queue after every assignment
  std::vector<std::string> prompts;  // used in turn; empty: generated prompts
  int activeWindowSeconds = 300;     // a node counts as online this long after contact
  // The state keeps the last `keep` records of each kind (calls, wire requests, HTTP requests,
  // results, abandons) and forgets credited tasks beyond the last 10 * keep; counters count all.
  int keep = 500;
  std::string signupToken;    // not empty: register and light-register need this bearer
  std::string portalUrlBase;  // empty: http://<bound HTTP address>
  bool strictPings = false;   // gRPC's default ping policy (GOAWAY too_many_pings)
  // Both set: the task service speaks TLS (ALPN h2) with this PEM certificate chain and key,
  // and GrpcAddress() reads "https://host:port".
  std::string grpcTlsCertFile;
  std::string grpcTlsKeyFile;
  Faults faults;
};

// Outcome of a start: an empty `error` means success.
struct [[nodiscard]] Outcome {
  std::string error;
  bool ok() const { return error.empty(); }
};

// The running server. Start once, Stop once (the destructor stops too).
// Thread-safe after Start; the address getters are valid after a successful Start.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Outcome Start(const Options& options);
  void Stop();

  std::string HttpAddress() const;  // host:port bound
  std::string GrpcAddress() const;  // host:port, or https://host:port with TLS
  std::string PortalUrl() const;  // address of the complete-registration page

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvorant::devmaster
