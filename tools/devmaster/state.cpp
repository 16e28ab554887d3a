/*
 * Holds the in-memory state of a development server: accounts and sign-in sessions, devices,
 * workers, a task queue, fault switches and a log of recent traffic. Public methods take mu_ for
 * themselves, while helpers ending in Locked expect the caller to hold it. A task goes from Queued
 * to Assigned in GetTask and to Done in SubmitTaskResult; giving it back or having its result
 * rejected makes it Queued again. Sessions lead to accounts, and workers and devices lead to the
 * account that gets the tokens of an accepted result. The fault settings are read under the same
 * lock and bend the normal answers, and Snapshot shows nearly all of this as one JSON document.
 */
#include "tools/devmaster/state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace zelvorant::devmaster {
namespace {

constexpr char kStatusPending[] = "pending";
constexpr char kStatusCompleted[] = "completed";
constexpr char kOriginRegister[] = "register";
constexpr char kOriginLightRegister[] = "light-register";

constexpr char kErrCredentialsRequired[] = "email and password are required";
constexpr char kErrEmailTaken[] = "email already registered";
constexpr char kErrBadLogin[] = "invalid email or password";
constexpr char kErrSession[] = "session expired or invalid";
constexpr char kErrBodyObject[] = "request body must be a JSON object";
constexpr char kErrNodeIdRequired[] = "node_id is required";
constexpr char kErrUserIdRequired[] = "user_id is required";
constexpr char kErrUnknownUserId[] = "unknown user id";
// The vendor's texts carry their codes, which is how the client recognises them.
constexpr char kMlmDuplicate[] = "user already exists (1062)";
constexpr char kMlmBadReferral[] = "sponsor not found or registration not finished (1145)";
constexpr char kMlmPending[] = "registration pending: complete your profile on the portal";

constexpr char kMsgWorkerRegistered[] = "worker registered";
constexpr char kMsgWorkerIdRequired[] = "worker_id is required";
constexpr char kMsgResultAccepted[] = "result accepted";
constexpr char kMsgResultRepeated[] = "result already credited";
constexpr char kMsgTaskReleased[] = "task released";
// Joined with ids at run time, so the spaces at the ends matter: "task " + "task-000003" +
// kMsgNotHeld + "w1" reads "task task-000003 is not assigned to worker w1".
constexpr char kMsgUnknownTask[] = "unknown task ";
constexpr char kMsgNotHeld[] = " is not assigned to worker ";
constexpr char kMsgTaskDone[] = " is already complete";
constexpr char kMsgUnknownWorker[] = "unknown worker ";

// Thirty days, counted from the moment the session is made; using a session does not extend it.
constexpr auto kSessionLifetime = std::chrono::hours(24 * 30);
constexpr size_t kCreditedKeptPerRecord = 10;  // credited tasks remembered per record kept
// Limit in bytes on the output text kept with a result record; the full length is stored beside
// it.
constexpr size_t kOutputTextCap = 1024;
// Rates behind the summary's money figures (a demo has to show something).
constexpr double kTokenRateUSD = 0.000002;
// Applied per 1000 points of hardware score, so an online device scoring 500 adds 0.06 USD an
// hour.
constexpr double kHourlyUSDPerKiloScore = 0.12;

constexpr const char* kTopics[] = {
    "lighthouses",         "tide pools",        "the history of paper",
    "how bees communicate", "volcanic islands",  "the first telescopes",
    "rain in the desert",  "glaciers",          "the printing press",
    "migrating birds",     "coral reefs",       "mechanical clocks",
};

// Formats a time point as ISO 8601 in UTC. With millis set, the part below a whole second is added
// as three digits, so 1.5 seconds after the epoch gives 1970-01-01T00:00:01.500Z.
std::string formatTime(std::chrono::system_clock::time_point tp, bool millis) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(tp);
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  // gmtime_r fills a buffer owned by the caller, so threads formatting times at once do not share
  // the static result that gmtime returns.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (millis) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    out += frac;
  }
  return out + "Z";
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }
double round6(double v) { return std::round(v * 1e6) / 1e6; }

// Appends an item and drops the oldest ones until at most keep remain, so the log stays bounded
// and runs from oldest to newest. A keep of 0 leaves it empty.
template <class T>
void pushRing(std::deque<T>& ring, T item, int keep) {
  ring.push_back(std::move(item));
  while (ring.size() > static_cast<size_t>(keep)) ring.pop_front();
}

// Expects n to start at 1. The topics repeat after twelve prompts, so n = 13 is about lighthouses
// again, but the number at the end still makes each text different.
std::string generatedPrompt(int64_t n) {
  constexpr int64_t kCount = sizeof kTopics / sizeof kTopics[0];
  return "Write three short sentences about " + std::string(kTopics[(n - 1) % kCount]) +
         ". (#" + std::to_string(n) + ")";
}

Reply error(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.body["error"] = text;
  return r;
}

// Failure shape of the light registration answers: a false status, the text, and a code only when
// it is not 0. Callers pass 0 for errors that have no code of their own.
Reply mlmError(int status, int code, const std::string& text) {
  Reply r;
  r.status = status;
  r.body["status"] = false;
  if (code != 0) r.body["code"] = code;
  r.body["error"] = text;
  return r;
}

// Used by both Me and UpdateProfile, which keeps the names and order of the profile fields the
// same in the two answers.
OrderedJson profileOf(const std::string& first, const std::string& last,
                      const std::string& phone, const std::string& region) {
  OrderedJson j;
  j["first_name"] = first;
  j["last_name"] = last;
  j["phone"] = phone;
  j["region"] = region;
  return j;
}

// Serialises the body at once and leaves the reply's code at its default. A refusal such as
// accepted=false also travels this way, as a successful call whose body says no.
RpcReply rpcOk(OrderedJson body, std::string summary) {
  RpcReply r;
  r.body = body.dump();
  r.summary = std::move(summary);
  return r;
}

// The message doubles as the summary, so it is copied from r.message after the move; reading the
// parameter there would find a moved-from string.
RpcReply rpcError(int code, std::string message) {
  RpcReply r;
  r.code = code;
  r.message = std::move(message);
  r.summary = r.message;
  return r;
}

}  // namespace

State::State(FeedOptions feed, Faults faults) : feed_(std::move(feed)), faults_(std::move(faults)) {
  std::lock_guard lock(mu_);
  // A negative task count in the options is treated as 0, giving an empty queue at the start.
  enqueueGeneratedLocked(std::max(0, feed_.tasks));
}

// ---- faults ----

Faults State::CurrentFaults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::string State::UpdateFaults(const Json& patch) {
  std::lock_guard lock(mu_);
  // Requests read faults_ under the same lock, so none of them can see a patch half applied.
  return ApplyFaultsJson(faults_, patch);
}

// Uses up one planned failure for the method. With a count of 2, two calls get a failure, the
// entry is then erased, and the third call gets nullopt.
std::optional<InjectedFailure> State::TakeInjectedFailure(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = faults_.fail.find(method);
  if (it == faults_.fail.end() || it->second.count <= 0) return std::nullopt;
  // Copied before the count goes down, because the entry may be erased on the next line. The
  // returned count therefore still includes this use.
  InjectedFailure f = it->second;
  if (--it->second.count <= 0) faults_.fail.erase(it);
  ++counters_.injectedFailures;
  // The submissions counter also covers attempts that were answered with an injected failure, so
  // it can be higher than accepted and rejected together.
  if (method == "SubmitTaskResult") ++counters_.submissions;
  return f;
}

int State::DelayMs(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = faults_.delayMs.find(key);
  return it == faults_.delayMs.end() ? 0 : it->second;
}

// Counts down like TakeInjectedFailure: each true uses up one planned loss, and the entry goes
// away with the last one.
bool State::TakeLostAnswer(const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = faults_.loseAnswers.find(method);
  if (it == faults_.loseAnswers.end() || it->second <= 0) return false;
  if (--it->second <= 0) faults_.loseAnswers.erase(it);
  return true;
}

int State::AnswerDelayMs(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = faults_.answerDelayMs.find(method);
  return it == faults_.answerDelayMs.end() ? 0 : it->second;
}

// ---- accounts ----

State::Account* State::accountBySessionLocked(const std::string& token) {
  // Reuses the const lookup so the session rules live in one place. Casting const away is allowed
  // because this overload runs on a non-const State.
  return const_cast<Account*>(std::as_const(*this).accountBySessionLocked(token));
}

// Resolves a token to its account, or to null when the token is empty, unknown or expired. While
// the sessionsInvalid fault is on, no token resolves, but the sessions stay stored and work again
// once it is off.
const State::Account* State::accountBySessionLocked(const std::string& token) const {
  if (token.empty() || faults_.sessionsInvalid) return nullptr;
  auto it = sessions_.find(token);
  // A session whose expiry equals the current time already counts as expired. The entry is left in
  // the map.
  if (it == sessions_.end() || it->second.expiresAt <= Clock::now()) return nullptr;
  auto acc = accounts_.find(it->second.accountKey);
  return acc == accounts_.end() ? nullptr : &acc->second;
}

// Tries the text as an email first, ignoring case, and then as an exact user id. If a text matched
// both, the email would win.
const State::Account* State::accountByEmailOrIdLocked(const std::string& emailOrUserId) const {
  std::string needle = Trim(emailOrUserId);
  if (auto it = accounts_.find(Lower(needle)); it != accounts_.end()) return &it->second;
  if (auto it = userIds_.find(needle); it != userIds_.end()) return &accounts_.at(it->second);
  return nullptr;
}

State::Account* State::accountByEmailOrIdLocked(const std::string& emailOrUserId) {
  return const_cast<Account*>(std::as_const(*this).accountByEmailOrIdLocked(emailOrUserId));
}

// The caller must have checked, under the same lock, that the email is free, since an existing
// account with that key would be overwritten. The account starts as pending, and the returned
// reference points at the stored copy.
State::Account& State::createAccountLocked(const std::string& email, PasswordHash password,
                                           const std::string& origin) {
  Account a;
  a.userId = std::to_string(nextUserId_++);
  a.email = email;
  // The lower-case email is the map key, so sign-in ignores case while a.email keeps the spelling
  // the user typed.
  a.key = Lower(email);
  a.password = std::move(password);
  a.registrationStatus = kStatusPending;
  a.origin = origin;
  a.createdAt = Clock::now();
  // Must come before the account is moved into the map, while a.userId and a.key are still filled.
  // It keeps userIds_ and accounts_ in step, which lets other methods use accounts_.at on an id
  // they found.
  userIds_[a.userId] = a.key;
  ++counters_.registrations;
  // std::move only casts, so a.key is still intact when it picks the map slot; the contents move
  // in the assignment that follows.
  return accounts_[a.key] = std::move(a);
}

// Opens a new session on each call and leaves the account's earlier ones alone, so one account can
// be signed in from several places.
OrderedJson State::authResponseLocked(const Account& a) {
  std::string token = RandomHex(32);
  Session s{a.key, Clock::now() + kSessionLifetime};
  sessions_[token] = s;
  OrderedJson j;
  j["user_id"] = a.userId;
  j["email"] = a.email;
  j["session_id"] = token;
  j["expires_at"] = formatTime(s.expiresAt, false);
  j["registration_status"] = a.registrationStatus;
  return j;
}

PortalAccount State::portalViewOf(const Account& a) {
  // Filled by position, so the order here must match the field order of PortalAccount. The
  // password hash is not part of this view.
  return PortalAccount{a.email,    a.userId,   a.registrationStatus, a.firstName,
                       a.lastName, a.phone,    a.region};
}

// Creates an account and signs it in with the same answer. Sign-ups that lack a profile field stay
// pending until CompleteRegistration runs.
Reply State::Register(const Json& body) {
  if (!body.is_object()) return error(400, kErrBodyObject);
  std::string email = Trim(Text(body, "email"));
  std::string password = Text(body, "password");
  if (email.empty() || password.empty()) return error(400, kErrCredentialsRequired);
  // The hash is slow on purpose; it is made before taking the lock.
  PasswordHash hash = HashPassword(password);
  std::lock_guard lock(mu_);
  // Checked under the same lock that covers the insert, so of two simultaneous sign-ups with one
  // email only the first succeeds and the second gets 409.
  if (accounts_.count(Lower(email)) != 0) return error(409, kErrEmailTaken);
  Account& a = createAccountLocked(email, std::move(hash), kOriginRegister);
  a.firstName = Trim(Text(body, "first_name"));
  a.lastName = Trim(Text(body, "last_name"));
  a.phone = Trim(Text(body, "phone"));
  a.region = Trim(Text(body, "region"));
  a.referralCode = Trim(Text(body, "referral_code"));
  if (const Json* hp = Member(body, "hardware_profile"); hp != nullptr && hp->is_object())
    a.hardwareProfile = *hp;
  // A sign-up that brings every profile field has nothing left to do on the portal.
  bool full = !a.firstName.empty() && !a.lastName.empty() && !a.phone.empty() &&
              !a.region.empty();
  // Has to be set before authResponseLocked, which copies the status into the answer. The
  // registrationsCompleted counter is not raised here; it counts only completions made through
  // CompleteRegistration.
  if (full) a.registrationStatus = kStatusCompleted;
  return Reply{201, authResponseLocked(a)};
}

// Works in two locked steps with the password check between them, so other requests need not wait
// for the slow hash.
Reply State::Login(const Json& body) {
  if (!body.is_object()) return error(400, kErrBodyObject);
  std::string email = Trim(Text(body, "email"));
  std::string password = Text(body, "password");
  if (email.empty() || password.empty()) return error(400, kErrCredentialsRequired);
  std::string key = Lower(email);
  PasswordHash stored;
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(key);
    if (it == accounts_.end()) return error(401, kErrBadLogin);
    // A copy, because the stored account may change once the lock is released.
    stored = it->second.password;
  }
  if (!VerifyPassword(password, stored)) return error(401, kErrBadLogin);
  std::lock_guard lock(mu_);
  // Looked up again because the lock was given up during the check, and nothing found before that
  // can be relied on.
  auto it = accounts_.find(key);
  if (it == accounts_.end()) return error(401, kErrBadLogin);
  if (const Json* hp = Member(body, "hardware_profile"); hp != nullptr && hp->is_object())
    it->second.hardwareProfile = *hp;
  ++counters_.logins;
  return Reply{200, authResponseLocked(it->second)};
}

Reply State::Me(const std::string& token) {
  std::lock_guard lock(mu_);
  const Account* a = accountBySessionLocked(token);
  if (a == nullptr) {
    // A bad session gets the usual error plus valid=false, so the client finds the valid field in
    // both outcomes.
    Reply r = error(401, kErrSession);
    r.body["valid"] = false;
    return r;
  }
  OrderedJson j;
  j["valid"] = true;
  j["user_id"] = a->userId;
  j["email"] = a->email;
  j["registration_status"] = a->registrationStatus;
  j.update(profileOf(a->firstName, a->lastName, a->phone, a->region));
  return Reply{200, j};
}

// Replaces only the fields that are present as strings. A missing field, null or a number leaves
// the old value, while an empty string clears it. The registration status does not change, even if
// all fields end up filled.
Reply State::UpdateProfile(const std::string& token, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountBySessionLocked(token);
  // The session is checked before the body, so a caller without a valid session gets 401 even when
  // the body is malformed too.
  if (a == nullptr) return error(401, kErrSession);
  if (!body.is_object()) return error(400, kErrBodyObject);
  auto set = [&](const char* key, std::string& field) {
    if (const Json* m = Member(body, key); m != nullptr && m->is_string()) field = m->get<std::string>();
  };
  set("first_name", a->firstName);
  set("last_name", a->lastName);
  set("phone", a->phone);
  set("region", a->region);
  return Reply{200, profileOf(a->firstName, a->lastName, a->phone, a->region)};
}

// Ends only the given session; others of the same account go on. An expired or unknown token gets
// 401.
Reply State::Logout(const std::string& token) {
  std::lock_guard lock(mu_);
  if (accountBySessionLocked(token) == nullptr) return error(401, kErrSession);
  sessions_.erase(token);
  ++counters_.logouts;
  OrderedJson j;
  j["ok"] = true;
  return Reply{200, j};
}

// Notes that a node was seen, creating its device entry on first sight. Pass null for the worker
// when only the time matters. An empty node id is ignored, so devices_ has no entry without a
// name.
void State::touchNodeLocked(const std::string& nodeId, const Worker* w, Clock::time_point now) {
  if (nodeId.empty()) return;
  auto [it, fresh] = devices_.try_emplace(nodeId);
  Device& d = it->second;
  if (fresh) {
    d.nodeId = nodeId;
    d.firstSeen = now;
  }
  d.lastSeen = now;
  // Hardware data given at enrolment takes precedence: once a device is enrolled, worker
  // registrations and task calls no longer overwrite it.
  if (w != nullptr && !d.enrolled) {
    d.os = w->os;
    d.gpuModel = w->gpuModel;
    d.vramGB = w->vramGB;
    d.hardwareScore = w->hardwareScore;
  }
  // The first worker with a valid session becomes the owner's link, and later workers do not
  // change it. Only EnrollDevice can give a device that has an owner to another account.
  if (w != nullptr && d.ownerKey.empty()) {
    if (const Account* a = accountBySessionLocked(w->sessionId)) d.ownerKey = a->key;
  }
}

Reply State::EnrollDevice(const std::string& token, const Json& body) {
  std::lock_guard lock(mu_);
  const Account* a = accountBySessionLocked(token);
  if (a == nullptr) return error(401, kErrSession);
  if (!body.is_object()) return error(400, kErrBodyObject);
  std::string nodeId = Trim(Text(body, "node_id"));
  if (nodeId.empty()) return error(400, kErrNodeIdRequired);
  auto now = Clock::now();
  // Creates the entry if needed, so the at() on the next line cannot throw. This depends on the
  // empty id having been turned away above.
  touchNodeLocked(nodeId, nullptr, now);
  Device& d = devices_.at(nodeId);
  d.enrolled = true;
  // Enrolling a known node again moves it to the account of the current session.
  d.ownerKey = a->key;
  d.os = Text(body, "os");
  d.gpuModel = Text(body, "gpu_model");
  d.vramGB = Number(body, "vram_gb");
  d.hardwareScore = Integer(body, "hardware_score");
  ++counters_.enrollments;
  OrderedJson j;
  j["ok"] = true;
  j["node_id"] = nodeId;
  return Reply{200, j};
}

// Mixes two scopes: the active, registered, score and assignment figures cover the whole network,
// while the node list and the earnings cover only the caller's account.
Reply State::Summary(const std::string& token) {
  std::lock_guard lock(mu_);
  const Account* me = accountBySessionLocked(token);
  if (me == nullptr) return error(401, kErrSession);
  auto now = Clock::now();
  auto window = std::chrono::seconds(feed_.activeWindowSeconds);
  // A device last seen exactly one window ago still counts as online.
  auto online = [&](const Device& d) { return now - d.lastSeen <= window; };

  int active = 0, registered = 0;
  int64_t score = 0;
  double myHourly = 0;
  OrderedJson nodes = OrderedJson::array();
  std::vector<const Device*> mine;
  for (const auto& [id, d] : devices_) {
    ++registered;
    score += d.hardwareScore;
    if (online(d)) ++active;
    if (d.ownerKey == me->key) mine.push_back(&d);
  }
  // Lists the caller's devices by when they were first seen, oldest first. The pointers stay valid
  // because devices_ cannot change while the lock is held.
  std::sort(mine.begin(), mine.end(),
            [](const Device* a, const Device* b) { return a->firstSeen < b->firstSeen; });
  for (const Device* d : mine) {
    bool on = online(*d);
    // Offline devices earn nothing here. A single online device with a score of 1000 gives 0.12 an
    // hour and 2.88 a day.
    if (on) myHourly += static_cast<double>(d->hardwareScore) / 1000.0 * kHourlyUSDPerKiloScore;
    OrderedJson row;
    row["id"] = d->nodeId;
    row["os"] = d->os;
    row["gpu_model"] = d->gpuModel;
    row["vram_gb"] = d->vramGB;
    row["hardware_score"] = d->hardwareScore;
    row["first_seen_at"] = formatTime(d->firstSeen, false);
    row["last_seen_at"] = formatTime(d->lastSeen, false);
    row["online"] = on;
    nodes.push_back(row);
  }
  // Running totals are used because results_ and tasks_ both drop old entries, so sums taken from
  // them would shrink over time.
  const int64_t totalTokens = creditedTokensTotal_;
  const auto mine_it = creditedTokens_.find(me->key);
  const int64_t myTokens = mine_it == creditedTokens_.end() ? 0 : mine_it->second;
  int assigned = 0;
  for (const auto& [id, t] : tasks_) assigned += t.state == TaskState::Assigned ? 1 : 0;
  OrderedJson downline = OrderedJson::array();
  for (const auto& [key, a] : accounts_) {
    // Keeps only accounts whose referral code is the caller's user id.
    if (a.referralCode.empty() || a.referralCode != me->userId) continue;
    int n = 0;
    for (const auto& [id, d] : devices_) n += (d.ownerKey == key && online(d)) ? 1 : 0;
    OrderedJson row;
    row["user_id"] = a.userId;
    row["active_nodes"] = n;
    downline.push_back(row);
  }

  OrderedJson j;
  j["active_nodes"] = active;
  j["registered_nodes"] = registered;
  j["total_network_score"] = score;
  j["assignments_in_progress"] = assigned;
  // The share of known devices that are online right now, not a history: 2 of 3 gives 66.67. The
  // zero test avoids dividing by zero before any device is known.
  j["avg_uptime_pct"] = registered == 0 ? 0.0 : round2(100.0 * active / registered);
  // Computed from the unrounded hourly figure, so it can differ from 24 times the rounded one sent
  // beside it.
  j["estimated_daily_usd"] = round2(myHourly * 24);
  j["estimated_hourly_usd"] = round2(myHourly);
  j["active_window_seconds"] = static_cast<int64_t>(feed_.activeWindowSeconds);
  j["total_tokens_generated"] = totalTokens;
  j["token_rate_usd"] = kTokenRateUSD;
  // Six decimals are kept because single amounts are tiny: 1500 tokens come to 0.003 USD.
  j["token_earnings_usd"] = round6(static_cast<double>(myTokens) * kTokenRateUSD);
  j["nodes"] = nodes;
  j["downline_nodes"] = downline;
  return Reply{200, j};
}

// Creates a pending account without opening a session; the caller gets ids and a message and still
// has to sign in. The account becomes complete through CompleteRegistration.
Reply State::LightRegister(const Json& body) {
  if (!body.is_object()) return mlmError(400, 0, kErrBodyObject);
  std::string email = Trim(Text(body, "email"));
  std::string password = Text(body, "password");
  std::string referral = Trim(Text(body, "referralCode"));
  // The referral code is accepted under two spellings, and the first wins when it is not blank.
  if (referral.empty()) referral = Trim(Text(body, "referral_code"));
  PasswordHash hash = HashPassword(password);
  std::lock_guard lock(mu_);
  // The injected errors come before the input checks, so they are returned whatever the request
  // contains.
  if (faults_.mlmErrorCode == 1062) return mlmError(409, 1062, kMlmDuplicate);
  if (faults_.mlmErrorCode == 1145) return mlmError(400, 1145, kMlmBadReferral);
  if (email.empty() || password.empty()) return mlmError(400, 0, kErrCredentialsRequired);
  if (!referral.empty()) {
    Account* sponsor = accountByEmailOrIdLocked(referral);
    // A sponsor who is still pending is refused like an unknown one. This check precedes the
    // duplicate check, so a bad referral with a taken email is answered with 1145, not 1062.
    if (sponsor == nullptr || sponsor->registrationStatus != kStatusCompleted)
      return mlmError(400, 1145, kMlmBadReferral);
  }
  if (accounts_.count(Lower(email)) != 0) return mlmError(409, 1062, kMlmDuplicate);
  Account& a = createAccountLocked(email, std::move(hash), kOriginLightRegister);
  a.referralCode = referral;
  a.pendingId = nextPendingId_++;
  ++counters_.lightRegistrations;
  OrderedJson data;
  data["message"] = kMlmPending;
  data["email"] = a.email;
  data["userId"] = a.userId;
  data["pendingId"] = a.pendingId;
  OrderedJson j;
  j["status"] = true;
  j["data"] = data;
  return Reply{200, j};
}

// Reports whether the account is complete. An unknown id gets 404 but still carries complete=false
// and the id, so both answers share their basic fields.
Reply State::RegistrationComplete(const std::string& userId) {
  if (userId.empty()) return error(400, kErrUserIdRequired);
  std::lock_guard lock(mu_);
  auto it = userIds_.find(userId);
  OrderedJson j;
  j["complete"] = false;
  j["userId"] = userId;
  if (it == userIds_.end()) {
    j["error"] = kErrUnknownUserId;
    return Reply{404, j};
  }
  j["complete"] = accounts_.at(it->second).registrationStatus == kStatusCompleted;
  return Reply{200, j};
}

std::optional<PortalAccount> State::FindAccount(const std::string& emailOrUserId) const {
  std::lock_guard lock(mu_);
  const Account* a = accountByEmailOrIdLocked(emailOrUserId);
  if (a == nullptr) return std::nullopt;
  return portalViewOf(*a);
}

// Finishes a registration, found by email or user id, and marks it completed even when fields stay
// blank. Calling it again can still update the fields.
std::optional<PortalAccount> State::CompleteRegistration(const std::string& emailOrUserId,
                                                         const std::string& firstName,
                                                         const std::string& lastName,
                                                         const std::string& phone,
                                                         const std::string& region) {
  std::lock_guard lock(mu_);
  Account* a = accountByEmailOrIdLocked(emailOrUserId);
  if (a == nullptr) return std::nullopt;
  // Blank values keep what is stored, so a partly filled form cannot wipe earlier data;
  // UpdateProfile, in contrast, lets an empty string through.
  auto keep = [](std::string& field, const std::string& v) {
    if (!Trim(v).empty()) field = Trim(v);
  };
  keep(a->firstName, firstName);
  keep(a->lastName, lastName);
  keep(a->phone, phone);
  keep(a->region, region);
  // The counter goes up only on the change from pending to completed, so repeated calls count
  // once.
  if (a->registrationStatus != kStatusCompleted) {
    a->registrationStatus = kStatusCompleted;
    ++counters_.registrationsCompleted;
  }
  return portalViewOf(*a);
}

// ---- task service ----

void State::enqueueGeneratedLocked(int count) {
  for (int i = 0; i < count; ++i) {
    // promptsIssued_ runs on for the life of the state, so later batches continue the rotation:
    // with 3 configured prompts, the 4th task gets the first one again.
    int64_t n = ++promptsIssued_;
    std::string prompt = feed_.prompts.empty()
                             ? generatedPrompt(n)
                             : feed_.prompts[(n - 1) % feed_.prompts.size()];
    char id[32];
    // The number is padded to six digits, as in task-000007, and simply grows wider beyond that.
    std::snprintf(id, sizeof id, "task-%06lld", static_cast<long long>(nextTask_++));
    tasks_[id] = Task{id, prompt, TaskState::Queued, {}, {}};
    // Each id in queue_ must have a Queued entry in tasks_, because GetTask and Snapshot look it
    // up with at(), which throws when it is missing.
    queue_.push_back(id);
  }
}

// Tops an endless queue back up to its configured length. With feed_.tasks at 5 and 4 still
// queued, one task is added.
void State::refillLocked() {
  if (feed_.endless && queuedLocked() < feed_.tasks) enqueueGeneratedLocked(feed_.tasks - queuedLocked());
}

// Decides whether the requester may act for the worker a task is assigned to. If w1 registered
// with a node and session and w2 later registers with the same pair, w2 may finish the task of w1.
bool State::sameHolderLocked(const std::string& assignee, const std::string& requester,
                             const std::string& requestNode,
                             const std::string& requestSession) const {
  if (assignee == requester) return true;
  // A worker that lost its connection registers again under a new id with the same node
  // and session, and finishes (submits or gives back) the task of its former id.
  auto held = workers_.find(assignee);
  // An assignee that never registered, or that gave no node, can be matched only by its exact id.
  if (held == workers_.end() || held->second.nodeId.empty()) return false;
  std::string node = requestNode, session = requestSession;
  // For a registered requester the stored node and session replace the ones in the request, so the
  // request's values count only for an unregistered one.
  if (auto w = workers_.find(requester); w != workers_.end()) {
    node = w->second.nodeId;
    session = w->second.sessionId;
  }
  return held->second.nodeId == node && held->second.sessionId == session;
}

// Finds the account to credit, most direct evidence first: the worker's live session, then the
// owner of the device, then the user id read as an email, then as an id. Returns an empty key when
// nothing matches.
std::string State::accountForWorkerLocked(const std::string& workerId, const std::string& nodeId,
                                          const std::string& userId) const {
  if (auto w = workers_.find(workerId); w != workers_.end()) {
    if (const Account* a = accountBySessionLocked(w->second.sessionId)) return a->key;
  }
  if (auto d = devices_.find(nodeId); d != devices_.end() && !d->second.ownerKey.empty())
    return d->second.ownerKey;
  if (auto a = accounts_.find(Lower(Trim(userId))); a != accounts_.end()) return a->first;
  if (auto u = userIds_.find(Trim(userId)); u != userIds_.end()) return u->second;
  return {};
}

RpcReply State::RegisterWorker(const Json& request) {
  std::string workerId = Text(request, "worker_id");
  std::lock_guard lock(mu_);
  OrderedJson j;
  // An empty worker id is refused with its own message even when the reject fault is on. Either
  // way the call itself succeeds and the body carries accepted=false.
  if (faults_.rejectRegistrations || workerId.empty()) {
    ++counters_.workerRegistrationsRejected;
    j["accepted"] = false;
    j["message"] = workerId.empty() ? kMsgWorkerIdRequired : faults_.rejectRegistrationMessage;
    return rpcOk(j, "accepted=false");
  }
  auto now = Clock::now();
  Worker w;
  w.workerId = workerId;
  w.userId = Text(request, "user_id");
  w.sessionId = Trim(Text(request, "session_id"));
  w.nodeId = Trim(Text(request, "node_id"));
  w.os = Text(request, "os");
  w.gpuModel = Text(request, "gpu_model");
  w.vramGB = Number(request, "vram_gb");
  w.hardwareScore = Integer(request, "hardware_score");
  w.registeredAt = w.lastSeen = now;
  // Registering an id again replaces the whole record, including its session and registration
  // time. Tasks assigned to that id are not touched.
  Worker& stored = workers_[workerId] = std::move(w);
  touchNodeLocked(stored.nodeId, &stored, now);
  ++counters_.workerRegistrations;
  j["accepted"] = true;
  j["message"] = kMsgWorkerRegistered;
  return rpcOk(j, "accepted=true");
}

// Hands a worker its current task or the next queued one. Unless the unknownWorkers fault is on, a
// worker that never registered is served as well.
RpcReply State::GetTask(const Json& request) {
  std::string workerId = Text(request, "worker_id");
  if (workerId.empty()) return rpcError(3, kMsgWorkerIdRequired);
  std::lock_guard lock(mu_);
  ++counters_.getTaskCalls;
  if (faults_.unknownWorkers && !workers_.contains(workerId)) return rpcError(5, kMsgUnknownWorker + workerId);
  auto now = Clock::now();
  std::string nodeId = Trim(Text(request, "node_id"));
  const Worker* w = nullptr;
  if (auto it = workers_.find(workerId); it != workers_.end()) {
    it->second.lastSeen = now;
    w = &it->second;
    // A request without a node id falls back on the one from the registration, so the device still
    // counts as seen.
    if (nodeId.empty()) nodeId = w->nodeId;
  }
  touchNodeLocked(nodeId, w, now);

  // Returns before any real task is chosen, so the malformed answer neither takes a task from the
  // queue nor assigns one.
  if (faults_.malformedTasks > 0) {
    --faults_.malformedTasks;
    OrderedJson bad;
    bad["has_task"] = true;
    bad["prompt"] = "a task without an id";
    bad["queue_size"] = queuedLocked();
    return rpcOk(bad, "malformed task");
  }

  // One task per worker: a worker that asks again gets the task it already holds.
  Task* task = nullptr;
  // Matches the exact worker id. A worker that came back under a new id is given a queued task
  // here, while its former task stays assigned to the old id.
  for (auto& [id, t] : tasks_) {
    if (t.state == TaskState::Assigned && t.assignee == workerId) {
      task = &t;
      break;
    }
  }
  if (task == nullptr && !queue_.empty()) {
    // The pointer is used after refillLocked has added tasks, so tasks_ must be a container whose
    // inserts leave existing elements in place, as the standard maps do.
    task = &tasks_.at(queue_.front());
    queue_.pop_front();
    task->state = TaskState::Assigned;
    task->assignee = workerId;
    task->assignedAt = now;
    ++counters_.tasksAssigned;
    refillLocked();
  }
  OrderedJson j;
  j["has_task"] = task != nullptr;
  if (task != nullptr) {
    j["task_id"] = task->id;
    j["prompt"] = task->prompt;
    j["assigned_at_utc"] = formatTime(task->assignedAt, true);
  } else if (faults_.waitHintMs > 0) {
    j["wait_hint_ms"] = faults_.waitHintMs;
  }
  if (faults_.getTaskWrongType) {
    // Sends the number as a string, "4" instead of 4, to give the client a field of the wrong
    // type.
    j["queue_size"] = std::to_string(queuedLocked());
  } else {
    j["queue_size"] = queuedLocked();
  }
  return rpcOk(j, task != nullptr ? "task=" + task->id : "no task");
}

// Takes a result from the worker holding the task, credits its tokens and marks the task Done.
// Refusals are answered with accepted=false and logged as well, so the results log shows both
// outcomes.
RpcReply State::SubmitTaskResult(const Json& request) {
  std::string workerId = Text(request, "worker_id");
  std::string taskId = Text(request, "task_id");
  std::string nodeId = Trim(Text(request, "node_id"));
  std::string session = Trim(Text(request, "session_id"));
  std::string output = Text(request, "output_text");
  std::lock_guard lock(mu_);
  ++counters_.submissions;
  if (faults_.unknownWorkers && !workers_.contains(workerId)) return rpcError(5, kMsgUnknownWorker + workerId);
  auto now = Clock::now();
  if (auto it = workers_.find(workerId); it != workers_.end()) it->second.lastSeen = now;
  // Null is passed because only the sighting matters here; a node first seen this way has no
  // hardware data or owner yet.
  touchNodeLocked(nodeId, nullptr, now);

  ResultRecord rec;
  rec.taskId = taskId;
  rec.workerId = workerId;
  rec.nodeId = nodeId;
  if (auto it = workers_.find(workerId); it != workers_.end()) rec.userId = it->second.userId;
  // Worked out now and stored with the record, so a later change of session or device owner does
  // not move the credit.
  rec.accountKey = accountForWorkerLocked(workerId, nodeId, rec.userId);
  rec.promptTokens = Integer(request, "prompt_tokens");
  rec.completionTokens = Integer(request, "completion_tokens");
  rec.computeMillis = Integer(request, "compute_millis");
  rec.outputBytes = output.size();
  rec.outputText = output.substr(0, kOutputTextCap);
  rec.at = now;

  OrderedJson j;
  // The common end of every first-time outcome: it counts, credits, logs and builds the answer.
  // The counter is raised first, so tasks_complete already includes this result.
  auto finish = [&](bool accepted, const std::string& message) {
    if (accepted) {
      ++counters_.submissionsAccepted;
    } else {
      ++counters_.submissionsRejected;
    }
    rec.accepted = accepted;
    rec.message = message;
    if (accepted) {
      // A result with 120 prompt and 30 completion tokens adds 150. When no account was found the
      // amount goes under the empty key, so it appears in the network total but in nobody's
      // earnings.
      creditedTokens_[rec.accountKey] += rec.promptTokens + rec.completionTokens;
      creditedTokensTotal_ += rec.promptTokens + rec.completionTokens;
    }
    pushRing(results_, rec, feed_.keep);
    j["accepted"] = accepted;
    j["message"] = message;
    j["tasks_complete"] = counters_.submissionsAccepted;
    return rpcOk(j, std::string("accepted=") + (accepted ? "true" : "false") + " task=" + taskId);
  };

  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) return finish(false, kMsgUnknownTask + taskId);
  Task& t = it->second;
  // A Queued task has no holder, so a late result for a task that was given back is refused.
  bool holder = t.state != TaskState::Queued && sameHolderLocked(t.assignee, workerId, nodeId, session);
  if (t.state == TaskState::Done) {
    // A retry whose first attempt was credited but whose answer was lost.
    if (!holder) return finish(false, "task " + taskId + kMsgTaskDone);
    // Answers without finish, so the retry adds no tokens, no log entry and no accepted count.
    j["accepted"] = true;
    j["message"] = kMsgResultRepeated;
    j["tasks_complete"] = counters_.submissionsAccepted;
    return rpcOk(j, "accepted=true (repeat) task=" + taskId);
  }
  if (!holder) return finish(false, "task " + taskId + kMsgNotHeld + workerId);
  if (faults_.rejectResults) {
    // The rejected task goes to the back of the queue, so other waiting tasks are handed out
    // before it comes round again.
    t.state = TaskState::Queued;
    t.assignee.clear();
    queue_.push_back(t.id);
    return finish(false, faults_.rejectMessage);
  }
  // With feed_.keep at 0 this erases the task straight away, so t must not be used afterwards;
  // finish works from the copies in rec and taskId.
  creditLocked(t, workerId);
  return finish(true, kMsgResultAccepted);
}

// Lets the holder give a task back. A refusal is not a call error: the reply carries ok=false with
// the reason, and both outcomes are logged.
RpcReply State::AbandonTask(const Json& request) {
  std::string workerId = Text(request, "worker_id");
  std::string taskId = Text(request, "task_id");
  std::string session = Trim(Text(request, "session_id"));
  std::lock_guard lock(mu_);
  if (faults_.unknownWorkers && !workers_.contains(workerId)) return rpcError(5, kMsgUnknownWorker + workerId);
  AbandonRecord rec{taskId, workerId, false, {}, Clock::now()};
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) {
    rec.message = kMsgUnknownTask + taskId;
  } else if (it->second.state != TaskState::Assigned ||
             !sameHolderLocked(it->second.assignee, workerId, std::string(), session)) {
    rec.message = "task " + taskId + kMsgNotHeld + workerId;
  } else {
    Task& t = it->second;
    t.state = TaskState::Queued;
    t.assignee.clear();
    // Put at the front, unlike a rejected result, so the released task is the next one handed out.
    queue_.push_front(t.id);
    rec.ok = true;
    rec.message = kMsgTaskReleased;
    ++counters_.abandons;
  }
  pushRing(abandons_, rec, feed_.keep);
  OrderedJson j;
  j["ok"] = rec.ok;
  j["message"] = rec.message;
  return rpcOk(j, std::string("ok=") + (rec.ok ? "true" : "false") + " task=" + taskId);
}

// Removes a task outright instead of queueing it again, and only while it is assigned to exactly
// this worker. A later result for it is answered as an unknown task, though tasks_total still
// counts it.
void State::CloseRefusedTask(const Json& request) {
  std::string workerId = Text(request, "worker_id");
  std::string taskId = Text(request, "task_id");
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskId);
  if (it != tasks_.end() && it->second.state == TaskState::Assigned && it->second.assignee == workerId) tasks_.erase(it);
}

// Marks the task Done and keeps it for a while so that a repeated submission can be recognised.
// Once it is dropped, a repeat is answered as an unknown task.
void State::creditLocked(Task& t, const std::string& workerId) {
  t.state = TaskState::Done;
  // Records who submitted, which may be a new id of the original worker, so a retry under that id
  // matches directly.
  t.assignee = workerId;
  creditedOrder_.push_back(t.id);
  // With keep at 50, the last 500 credited tasks are remembered and the oldest beyond that are
  // erased, which stops tasks_ from growing with finished work.
  const size_t kept = kCreditedKeptPerRecord * static_cast<size_t>(feed_.keep);
  while (creditedOrder_.size() > kept) {
    tasks_.erase(creditedOrder_.front());
    creditedOrder_.pop_front();
  }
}

// ---- admin ----

std::vector<std::string> State::AddTasks(int count, const std::vector<std::string>& prompts) {
  // Queues the given prompts first and then count tasks from the normal rotation, returning the
  // ids in queue order. Given prompts do not advance promptsIssued_, so the rotation carries on
  // where it stopped.
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  auto add = [&](const std::string& prompt) {
    char id[32];
    std::snprintf(id, sizeof id, "task-%06lld", static_cast<long long>(nextTask_++));
    tasks_[id] = Task{id, prompt, TaskState::Queued, {}, {}};
    queue_.push_back(id);
    ids.push_back(id);
  };
  for (const std::string& p : prompts) add(p);
  for (int i = 0; i < count; ++i) {
    int64_t n = ++promptsIssued_;
    add(feed_.prompts.empty() ? generatedPrompt(n) : feed_.prompts[(n - 1) % feed_.prompts.size()]);
  }
  return ids;
}

int State::QueueSize() const {
  std::lock_guard lock(mu_);
  return queuedLocked();
}

void State::RecordCall(CallRecord call) {
  std::lock_guard lock(mu_);
  pushRing(calls_, std::move(call), feed_.keep);
}

void State::RecordWire(WireRequest wire) {
  std::lock_guard lock(mu_);
  // The flag starts as false, meaning that no call has claimed this request yet.
  pushRing(wire_, std::make_pair(std::move(wire), false), feed_.keep);
}

// Pairs a call with the oldest unclaimed request for the same path, so two calls to one path get
// two different requests. Returns nullopt if none is left, for example when the ring has already
// dropped it.
std::optional<WireRequest> State::ClaimWire(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& [w, claimed] : wire_) {
    if (!claimed && w.path == path) {
      // Marked rather than removed, so the request still appears in the snapshot.
      claimed = true;
      return w;
    }
  }
  return std::nullopt;
}

void State::RecordHttp(HttpRecord rec) {
  std::lock_guard lock(mu_);
  pushRing(http_, std::move(rec), feed_.keep);
}

// Builds the whole picture under one lock, so its sections agree with each other. Nothing is
// changed, and expired sessions are left out of the counts, not deleted.
OrderedJson State::Snapshot() const {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  auto window = std::chrono::seconds(feed_.activeWindowSeconds);
  auto sessionAccount = [&](const std::string& token) {
    // Follows the normal session rules, so the email is empty once the session has expired or
    // while the sessionsInvalid fault is on.
    const Account* a = accountBySessionLocked(token);
    return a == nullptr ? std::string() : a->email;
  };
  auto keyEmail = [&](const std::string& key) {
    auto it = accounts_.find(key);
    return it == accounts_.end() ? std::string() : it->second.email;
  };
  OrderedJson j;

  OrderedJson c;
  c["registrations"] = counters_.registrations;
  c["light_registrations"] = counters_.lightRegistrations;
  c["registrations_completed"] = counters_.registrationsCompleted;
  c["logins"] = counters_.logins;
  c["logouts"] = counters_.logouts;
  c["enrollments"] = counters_.enrollments;
  c["worker_registrations"] = counters_.workerRegistrations;
  c["worker_registrations_rejected"] = counters_.workerRegistrationsRejected;
  c["get_task_calls"] = counters_.getTaskCalls;
  c["tasks_assigned"] = counters_.tasksAssigned;
  c["submissions"] = counters_.submissions;
  c["submissions_accepted"] = counters_.submissionsAccepted;
  c["submissions_rejected"] = counters_.submissionsRejected;
  c["injected_failures"] = counters_.injectedFailures;
  c["abandons"] = counters_.abandons;
  j["counters"] = c;

  int assigned = 0;
  for (const auto& [id, t] : tasks_) assigned += t.state == TaskState::Assigned ? 1 : 0;
  // Every task ever made; each accepted result credits one task once.
  j["tasks_total"] = nextTask_ - 1;
  j["tasks_queued"] = queue_.size();
  j["tasks_assigned"] = assigned;
  // Taken from the counter because credited tasks are erased from tasks_ after a while, and
  // counting Done entries would come out too low.
  j["tasks_complete"] = counters_.submissionsAccepted;

  OrderedJson accounts = OrderedJson::array();
  for (const auto& [key, a] : accounts_) {
    OrderedJson row;
    row["user_id"] = a.userId;
    row["email"] = a.email;
    row["registration_status"] = a.registrationStatus;
    row["origin"] = a.origin;
    row["pending_id"] = a.pendingId;
    row["first_name"] = a.firstName;
    row["last_name"] = a.lastName;
    row["phone"] = a.phone;
    row["region"] = a.region;
    row["referral_code"] = a.referralCode;
    int sessions = 0;
    // Looks only at the expiry time, so the sessionsInvalid fault does not lower this number.
    for (const auto& [tok, s] : sessions_) sessions += (s.accountKey == key && s.expiresAt > now) ? 1 : 0;
    row["sessions"] = sessions;
    // The profile is stored as Json while the snapshot is OrderedJson, so it is converted by
    // writing it out and parsing it again; an unset profile becomes null.
    row["hardware_profile"] = a.hardwareProfile.is_null() ? OrderedJson(nullptr)
                                                          : OrderedJson::parse(a.hardwareProfile.dump());
    row["created_at"] = formatTime(a.createdAt, false);
    accounts.push_back(row);
  }
  j["accounts"] = accounts;

  OrderedJson devices = OrderedJson::array();
  for (const auto& [id, d] : devices_) {
    OrderedJson row;
    row["node_id"] = d.nodeId;
    row["enrolled"] = d.enrolled;
    row["owner_email"] = keyEmail(d.ownerKey);
    row["os"] = d.os;
    row["gpu_model"] = d.gpuModel;
    row["vram_gb"] = d.vramGB;
    row["hardware_score"] = d.hardwareScore;
    row["first_seen_at"] = formatTime(d.firstSeen, true);
    row["last_seen_at"] = formatTime(d.lastSeen, true);
    row["online"] = now - d.lastSeen <= window;
    devices.push_back(row);
  }
  j["devices"] = devices;

  OrderedJson workers = OrderedJson::array();
  for (const auto& [id, w] : workers_) {
    OrderedJson row;
    row["worker_id"] = w.workerId;
    row["user_id"] = w.userId;
    // Says only that a session id was sent. The next field shows whether it leads to an account,
    // so true with an empty account means an invalid or expired session.
    row["has_session"] = !w.sessionId.empty();
    row["session_account"] = sessionAccount(w.sessionId);
    row["node_id"] = w.nodeId;
    row["os"] = w.os;
    row["gpu_model"] = w.gpuModel;
    row["vram_gb"] = w.vramGB;
    row["hardware_score"] = w.hardwareScore;
    row["registered_at"] = formatTime(w.registeredAt, true);
    row["last_seen_at"] = formatTime(w.lastSeen, true);
    std::string current;
    // Scans the tasks because a worker record does not store its task; the string stays empty for
    // an idle worker.
    for (const auto& [tid, t] : tasks_) {
      if (t.state == TaskState::Assigned && t.assignee == id) current = tid;
    }
    row["current_task"] = current;
    workers.push_back(row);
  }
  j["workers"] = workers;

  OrderedJson queue = OrderedJson::array();
  for (const std::string& id : queue_) {
    OrderedJson row;
    row["task_id"] = id;
    row["prompt"] = tasks_.at(id).prompt;
    queue.push_back(row);
  }
  j["queue"] = queue;

  OrderedJson assignments = OrderedJson::array();
  for (const auto& [id, t] : tasks_) {
    if (t.state != TaskState::Assigned) continue;
    OrderedJson row;
    row["task_id"] = id;
    row["worker_id"] = t.assignee;
    row["assigned_at"] = formatTime(t.assignedAt, true);
    assignments.push_back(row);
  }
  j["assignments"] = assignments;

  OrderedJson results = OrderedJson::array();
  for (const ResultRecord& r : results_) {
    OrderedJson row;
    row["task_id"] = r.taskId;
    row["worker_id"] = r.workerId;
    row["node_id"] = r.nodeId;
    row["user_id"] = r.userId;
    row["account_email"] = keyEmail(r.accountKey);
    row["accepted"] = r.accepted;
    row["message"] = r.message;
    row["prompt_tokens"] = r.promptTokens;
    row["completion_tokens"] = r.completionTokens;
    row["compute_millis"] = r.computeMillis;
    row["output_bytes"] = r.outputBytes;
    row["output_text"] = r.outputText;
    row["at"] = formatTime(r.at, true);
    results.push_back(row);
  }
  j["results"] = results;

  OrderedJson abandons = OrderedJson::array();
  for (const AbandonRecord& a : abandons_) {
    OrderedJson row;
    row["task_id"] = a.taskId;
    row["worker_id"] = a.workerId;
    row["ok"] = a.ok;
    row["message"] = a.message;
    row["at"] = formatTime(a.at, true);
    abandons.push_back(row);
  }
  j["abandons"] = abandons;

  OrderedJson calls = OrderedJson::array();
  for (const CallRecord& r : calls_) {
    OrderedJson row;
    row["method"] = r.method;
    row["code"] = r.code;
    row["message"] = r.message;
    row["deadline_ms"] = r.deadlineMs;
    row["user_agent"] = r.userAgent;
    // A call may have no wire request paired with it, in which case these fields are empty and the
    // connection is 0.
    row["content_type"] = r.wire ? r.wire->contentType : std::string();
    row["te"] = r.wire ? r.wire->te : std::string();
    row["grpc_timeout"] = r.wire ? r.wire->grpcTimeout : std::string();
    row["connection"] = r.wire ? r.wire->connection : 0;
    row["worker_id"] = r.workerId;
    row["task_id"] = r.taskId;
    calls.push_back(row);
  }
  j["calls"] = calls;

  // Every request as it crossed the wire, independent of how it was paired with a call.
  OrderedJson wire = OrderedJson::array();
  for (const auto& [w, claimed] : wire_) {
    OrderedJson row;
    row["connection"] = w.connection;
    row["stream"] = w.stream;
    row["path"] = w.path;
    row["content_type"] = w.contentType;
    row["te"] = w.te;
    row["grpc_timeout"] = w.grpcTimeout;
    row["user_agent"] = w.userAgent;
    wire.push_back(row);
  }
  j["wire_requests"] = wire;

  OrderedJson http = OrderedJson::array();
  for (const HttpRecord& r : http_) {
    OrderedJson row;
    row["method"] = r.method;
    row["path"] = r.path;
    row["status"] = r.status;
    row["content_type"] = r.contentType;
    row["has_authorization"] = r.hasAuthorization;
    http.push_back(row);
  }
  j["http_requests"] = http;
  j["faults"] = FaultsToJson(faults_);
  return j;
}

}  // namespace zelvorant::devmaster
