#pragma once
// The in-memory Master Node: accounts, sessions, devices, workers, the task queue and
// the records the admin state shows. One mutex guards all of it; every method holds it
// only to read or change these fields, never while logging or doing I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/devmaster/devmaster.hpp"
#include "tools/devmaster/json_read.hpp"
#include "tools/devmaster/secrets.hpp"

namespace zelvorant::devmaster {

// An HTTP answer: status and JSON body.
struct Reply {
  int status = 200;
  OrderedJson body;
};

// A task-service answer: a gRPC status and, when it is OK, the JSON text of the response.
struct RpcReply {
  int code = 0;
  std::string message;
  std::string body;
  std::string summary;  // a few words for the request log
};

// The headers of one gRPC request as they crossed the wire.
struct WireRequest {
  uint64_t connection = 0;
  uint32_t stream = 0;
  std::string path;
  std::string contentType;
  std::string te;
  std::string grpcTimeout;
  std::string userAgent;
};

struct CallRecord {
  std::string method;
  int code = 0;
  std::string message;
  int64_t deadlineMs = -1;  // time left when the call arrived; -1 without a deadline
  std::string userAgent;
  std::optional<WireRequest> wire;
  std::string workerId;
  std::string taskId;
};

struct HttpRecord {
  std::string method;
  std::string path;
  int status = 0;
  std::string contentType;
  bool hasAuthorization = false;
};

struct PortalAccount {
  std::string email;
  std::string userId;
  std::string registrationStatus;
  std::string firstName, lastName, phone, region;
};

struct FeedOptions {
  int tasks = 10;
  bool endless = false;
  std::vector<std::string> prompts;
  int activeWindowSeconds = 300;
  int keep = 500;  // records of each kind kept; credited tasks remembered: 10 times as many
};

class State {
 public:
  State(FeedOptions feed, Faults faults);

  // Fault switches.
  Faults CurrentFaults() const;
  [[nodiscard]] std::string UpdateFaults(const Json& patch);
  // Takes one injected failure of `method` if any is left.
  std::optional<InjectedFailure> TakeInjectedFailure(const std::string& method);
  int DelayMs(const std::string& key) const;
  int AnswerDelayMs(const std::string& method) const;
  // Takes one lost answer of `method` if any is left.
  bool TakeLostAnswer(const std::string& method);

  // HTTP API. `token` is the bearer token, already trimmed (may be empty).
  Reply Register(const Json& body);
  Reply Login(const Json& body);
  Reply Me(const std::string& token);
  Reply UpdateProfile(const std::string& token, const Json& body);
  Reply Logout(const std::string& token);
  Reply EnrollDevice(const std::string& token, const Json& body);
  Reply Summary(const std::string& token);
  Reply LightRegister(const Json& body);
  Reply RegistrationComplete(const std::string& userId);

  // Portal and admin: find an account by email (any case) or user id.
  std::optional<PortalAccount> FindAccount(const std::string& emailOrUserId) const;
  // Marks the registration complete; non-empty name fields replace the stored ones.
  std::optional<PortalAccount> CompleteRegistration(const std::string& emailOrUserId,
                                                    const std::string& firstName,
                                                    const std::string& lastName,
                                                    const std::string& phone,
                                                    const std::string& region);

  // Task service; `request` is the decoded JSON object.
  RpcReply RegisterWorker(const Json& request);
  RpcReply GetTask(const Json& request);
  RpcReply SubmitTaskResult(const Json& request);
  RpcReply AbandonTask(const Json& request);
  // A submission refused for good closes the task its sender holds: it is not handed out again.
  void CloseRefusedTask(const Json& request);

  // Admin.
  std::vector<std::string> AddTasks(int count, const std::vector<std::string>& prompts);
  int QueueSize() const;
  OrderedJson Snapshot() const;
  void RecordCall(CallRecord call);
  void RecordWire(WireRequest wire);
  // The oldest wire record for `path` not yet matched to a call.
  std::optional<WireRequest> ClaimWire(const std::string& path);
  void RecordHttp(HttpRecord rec);

 private:
  using Clock = std::chrono::system_clock;

  struct Account {
    std::string userId;
    std::string email;  // as first given, trimmed
    std::string key;    // lower-case email
    PasswordHash password;
    std::string registrationStatus;  // "pending" or "completed"
    std::string firstName, lastName, phone, region;
    std::string referralCode;
    std::string origin;  // "register" or "light-register"
    int64_t pendingId = 0;
    Clock::time_point createdAt;
    Json hardwareProfile;  // last one sent with register or login
  };

  struct Session {
    std::string accountKey;
    Clock::time_point expiresAt;
  };

  struct Device {
    std::string nodeId;
    std::string ownerKey;  // account key, empty when no session named one
    bool enrolled = false;
    std::string os, gpuModel;
    double vramGB = 0;
    int64_t hardwareScore = 0;
    Clock::time_point firstSeen, lastSeen;
  };

  struct Worker {
    std::string workerId;
    std::string userId;
    std::string sessionId;  // never shown; the snapshot names the session's account
    std::string nodeId;
    std::string os, gpuModel;
    double vramGB = 0;
    int64_t hardwareScore = 0;
    Clock::time_point registeredAt, lastSeen;
  };

  enum class TaskState { Queued, Assigned, Done };

  struct Task {
    std::string id;
    std::string prompt;
    TaskState state = TaskState::Queued;
    std::string assignee;  // worker id while assigned; the crediting worker when done
    Clock::time_point assignedAt;
  };

  struct ResultRecord {
    std::string taskId, workerId, nodeId, userId, accountKey;
    int64_t promptTokens = 0, completionTokens = 0, computeMillis = 0;
    size_t outputBytes = 0;
    std::string outputText;  // capped
    bool accepted = false;
    std::string message;
    Clock::time_point at;
  };

  struct AbandonRecord {
    std::string taskId, workerId;
    bool ok = false;
    std::string message;
    Clock::time_point at;
  };

  struct Counters {
    int64_t registrations = 0, lightRegistrations = 0, logins = 0, logouts = 0,
            enrollments = 0, registrationsCompleted = 0;
    int64_t workerRegistrations = 0, workerRegistrationsRejected = 0, getTaskCalls = 0,
            tasksAssigned = 0, submissions = 0, submissionsAccepted = 0,
            submissionsRejected = 0, injectedFailures = 0, abandons = 0;
  };

  // All below: guarded by mu_.
  Account* accountBySessionLocked(const std::string& token);
  const Account* accountBySessionLocked(const std::string& token) const;
  Account* accountByEmailOrIdLocked(const std::string& emailOrUserId);
  const Account* accountByEmailOrIdLocked(const std::string& emailOrUserId) const;
  Account& createAccountLocked(const std::string& email, PasswordHash password,
                               const std::string& origin);
  OrderedJson authResponseLocked(const Account& a);
  void touchNodeLocked(const std::string& nodeId, const Worker* w, Clock::time_point now);
  bool sameHolderLocked(const std::string& assignee, const std::string& requester,
                        const std::string& requestNode, const std::string& requestSession) const;
  std::string accountForWorkerLocked(const std::string& workerId, const std::string& nodeId,
                                     const std::string& userId) const;
  void enqueueGeneratedLocked(int count);
  // Marks t credited and forgets the oldest credited tasks beyond the window kept for repeats.
  void creditLocked(Task& t, const std::string& workerId);
  void refillLocked();
  int queuedLocked() const { return static_cast<int>(queue_.size()); }
  static PortalAccount portalViewOf(const Account& a);

  mutable std::mutex mu_;
  const FeedOptions feed_;
  Faults faults_;
  std::map<std::string, Account> accounts_;  // by key
  std::map<std::string, std::string> userIds_;  // user id -> key
  std::map<std::string, Session> sessions_;   // by token
  std::map<std::string, Device> devices_;     // by node id
  std::map<std::string, Worker> workers_;     // by worker id
  // Queued and assigned tasks, and the credited ones still remembered (creditedOrder_).
  std::map<std::string, Task> tasks_;         // by task id
  std::deque<std::string> queue_;             // waiting task ids, head first
  std::deque<std::string> creditedOrder_;     // credited task ids still in tasks_, oldest first
  // Rings of the last feed_.keep records each; the totals below count everything.
  std::deque<ResultRecord> results_;
  std::deque<AbandonRecord> abandons_;
  std::deque<CallRecord> calls_;
  std::deque<std::pair<WireRequest, bool>> wire_;  // record, matched to a call
  std::deque<HttpRecord> http_;
  Counters counters_;
  std::map<std::string, int64_t> creditedTokens_;  // by account key: tokens of accepted results
  int64_t creditedTokensTotal_ = 0;
  int64_t nextUserId_ = 100001;
  int64_t nextPendingId_ = 1;
  int64_t nextTask_ = 1;
  int64_t promptsIssued_ = 0;
};

}  // namespace zelvorant::devmaster
