// Tests start the real zelvorant-devmaster and talk to it over loopback: the HTTP API
// with httplib, the task service with the gRPC C++ generic stub (application/grpc) and
// with libcurl over h2c (application/grpc+json), the ping policy with raw HTTP/2 frames.

// First, so abseil (through gRPC, a system header) finds the thread-safety macros defined and
// redefines them quietly with the same meaning.
#include "tests/support/peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace zelvorant::devmaster {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The slashes at both ends let a bare method name complete the path: kService + "GetTask" is what
// the generic stub calls, what curlCall appends to host and port, and what the recorded calls are
// compared with.
constexpr char kService[] = "/zelvorant.master.v1.MasterNodeService/";
// Handed to the server with --signup-token and sent back as the bearer, so the refusal checks can
// also search the answers for this exact text.
constexpr char kSignupToken[] = "signup-secret-42";

// ---- the child process ----

class Devmaster {
 public:
  // Starts the program with `args` (ports are always 0) and waits for its ready line.
  explicit Devmaster(std::vector<std::string> args)
      : peer_(std::move(args)), http(peer_.HttpAddr()), grpc(peer_.GrpcAddr()), portal(peer_.PortalURL()) {}

  // Sends `sig` and returns the exit status (or 128 + signal).
  int Stop(int sig = SIGTERM) { return peer_.Stop(sig); }

  // The tests assert this right after construction, before they use the addresses below, which
  // come from the started program.
  bool ok() const { return peer_.ok(); }
  std::string readyLine() const { return peer_.ReadyLine(); }

 private:
  // Must stay declared before http, grpc and portal: members are initialised in declaration order,
  // and those three read their values from peer_.
  testsupport::DevMaster peer_;

 public:
  std::string http, grpc, portal;
};

// ---- HTTP helpers ----

struct HttpAnswer {
  // Stays 0 when no HTTP answer arrived, so a status check then fails with 0 instead of a
  // misleading code.
  int status = 0;
  std::string body;
  // Exceptions are switched off for the parse: text that is not JSON gives a discarded value, and
  // the failure shows up where a test reads a member from it.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Sends one request over a client of its own, so no connection is shared between calls. POST and
// PATCH bodies are labelled application/json; GET and DELETE ignore `body`.
HttpAnswer send(const std::string& addr, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& bearer = "") {
  httplib::Client cli("http://" + addr);
  cli.set_read_timeout(10, 0);
  httplib::Headers headers;
  // An empty bearer sends no Authorization header at all, which is how the "no token" and "without
  // session" cases are made.
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  // Starts as a result without a response. A method name that none of the four lines below matches
  // leaves it so, and the caller gets status 0.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (method == "GET") res = cli.Get(path, headers);
  if (method == "POST") res = cli.Post(path, headers, body, "application/json");
  if (method == "PATCH") res = cli.Patch(path, headers, body, "application/json");
  if (method == "DELETE") res = cli.Delete(path, headers);
  if (!res) return {};
  return {res->status, res->body};
}

// Fetches a fresh snapshot on each call. Tests that compare several members with one another keep
// one result rather than calling again.
Json state(const Devmaster& dm) { return send(dm.http, "GET", "/_dev/state").json(); }

// Returns void because ASSERT_EQ leaves a function with a plain return; it ends this helper, not
// the calling test. Switches missing from `patch` keep their values, so callers add "reset": true
// when they need a known start.
void setFaults(const Devmaster& dm, const Json& patch) {
  HttpAnswer a = send(dm.http, "POST", "/_dev/faults", patch.dump());
  ASSERT_EQ(a.status, 200) << a.body;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. If the answer object has
// no session_id the result is empty, which send then treats as "no token".
std::string login(const Devmaster& dm, const std::string& email, const std::string& password) {
  HttpAnswer a = send(dm.http, "POST", "/v1/auth/login",
                      Json{{"email", email}, {"password", password}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json().value("session_id", "");
}

// ---- gRPC helpers ----

struct RpcAnswer {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  // Filled only when the status is OK. After a failed call it is empty, so json() gives a
  // discarded value.
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Sends JSON text as raw message bytes through gRPC's generic stub, so no generated message
// classes are needed. Calls on one object share its channel and so can reuse one connection, which
// the connection tests below depend on.
class TaskClient {
 public:
  // Insecure credentials mean HTTP/2 without TLS. Creating the channel does not wait for a
  // connection; that is made when a call needs it.
  explicit TaskClient(const std::string& target, grpc::ChannelArguments args = {})
      : channel_(grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args)),
        stub_(channel_) {}

  // Turns the callback call into a blocking one. The context, both buffers and the promise are
  // locals that gRPC uses until the callback runs, so the function must not return before the
  // future is ready. The deadline guarantees that this happens even when the server holds its
  // answer or passes no bytes.
  RpcAnswer CallRaw(const std::string& method, const std::string& body,
                    std::chrono::milliseconds deadline = 10s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1), response;
    std::promise<grpc::Status> done;
    stub_.UnaryCall(&ctx, kService + method, grpc::StubOptions(), &request, &response,
                    [&](grpc::Status s) { done.set_value(std::move(s)); });
    grpc::Status s = done.get_future().get();
    RpcAnswer a{s.error_code(), s.error_message(), {}};
    std::vector<grpc::Slice> slices;
    if (s.ok() && response.Dump(&slices).ok()) {
      // A received message may be split over several slices, so they are joined in order before
      // anything parses the text.
      for (const grpc::Slice& sl : slices) a.body.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    return a;
  }
  // For well-formed requests with the default deadline of 10 s. Tests that need broken text or a
  // shorter deadline use CallRaw.
  RpcAnswer Call(const std::string& method, const Json& body) { return CallRaw(method, body.dump()); }

 private:
  // Declared before stub_, which is built from it in the constructor's initialiser list.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
};

// Body for RegisterWorker. An empty session registers a worker that is tied to no account. The
// score of 870 is a fixed value that the network summary test adds to its total.
Json registration(const std::string& worker, const std::string& node, const std::string& session = "") {
  return {{"worker_id", worker}, {"user_id", "user@example.com"}, {"session_id", session},
          {"node_id", node},     {"os", "linux"},                 {"gpu_model", "RTX 4090"},
          {"vram_gb", 24},       {"hardware_score", 870}};
}

// Body for SubmitTaskResult. The token counts are fixed at 120 + 380 = 500 for one result, and the
// summary checks multiply that 500 by the number of credited tasks.
Json submission(const std::string& worker, const std::string& task, const std::string& node = "",
                const std::string& session = "") {
  return {{"worker_id", worker}, {"session_id", session}, {"node_id", node},
          {"task_id", task},     {"output_text", "out"},  {"compute_millis", 1200},
          {"prompt_tokens", 120}, {"completion_tokens", 380}};
}

// A unary call over h2c with libcurl, which (unlike the gRPC C++ client) can send any
// content-type.
struct CurlAnswer {
  // Stays 0 when the transfer itself fails, because the response code is read only after curl
  // reports success.
  long httpStatus = 0;
  std::string grpcStatus;
  std::string grpcMessage;
  std::string message;  // the response message without its frame header
};

// Makes the gRPC call by hand: it frames the JSON, posts it over HTTP/2, then collects the body
// through one callback and the gRPC status through the other. A fresh curl handle per call means a
// fresh connection per call.
CurlAnswer curlCall(const std::string& addr, const std::string& method, const std::string& json,
                    const std::string& contentType) {
  CurlAnswer out;
  // A gRPC message starts with five bytes: a compression flag, then the length as a 32-bit
  // big-endian number. The flag stays 0 for "not compressed". For the text {} the frame is 00 00
  // 00 00 02 followed by the two characters.
  std::string frame(5, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(json.size()));
  memcpy(&frame[1], &n, 4);
  frame += json;
  std::string raw;
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  // Replaces the form content type that curl would otherwise put on a POST.
  h = curl_slist_append(h, ("content-type: " + contentType).c_str());
  h = curl_slist_append(h, "te: trailers");
  // Five seconds in gRPC's notation. It is shorter than curl's own limit of 10 s below, and one
  // test reads this exact text back from the server's call record.
  h = curl_slist_append(h, "grpc-timeout: 5S");
  std::string url = "http://" + addr + kService + method;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Starts with HTTP/2 at once on a plain connection, without first asking for an upgrade from
  // HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  // curl keeps this pointer and does not copy the data, so `frame` must live until the transfer
  // ends. The explicit size on the next line is needed because the frame begins with a zero byte
  // and would otherwise be measured as an empty string.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, frame.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(frame.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  using Sink = size_t (*)(char*, size_t, size_t, void*);
  // Assigning to Sink turns the lambda into a plain function pointer. curl_easy_setopt takes
  // variable arguments and would not convert it, and the conversion works only for lambdas without
  // captures, hence the user pointer `u`. The body may arrive in several pieces, so each is
  // appended.
  Sink body = [](char* p, size_t s, size_t k, void* u) {
    static_cast<std::string*>(u)->append(p, s * k);
    return s * k;
  };
  // Called once per header line, trailers included. That matters because gRPC sends its status in
  // the trailers, after the message.
  Sink header = [](char* p, size_t s, size_t k, void* u) {
    auto* o = static_cast<CurlAnswer*>(u);
    std::string line(p, s * k);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The prefix "grpc-status: " is 13 characters long, so substr(13) leaves just the number as
    // text; "grpc-message: " has 14.
    if (line.rfind("grpc-status: ", 0) == 0) o->grpcStatus = line.substr(13);
    if (line.rfind("grpc-message: ", 0) == 0) o->grpcMessage = line.substr(14);
    // Any return value other than the number of bytes received makes curl abort the transfer, so
    // lines of no interest must be reported as consumed too.
    return s * k;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &raw);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.httpStatus);
  // Freed only after the transfer, because curl refers to the list and does not copy it.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  // Cuts off the five-byte frame header. An error answer may carry no message at all; the size
  // check then leaves `message` empty where substr would throw.
  if (raw.size() >= 5) out.message = raw.substr(5);
  return out;
}

// ---- tests ----

TEST(DevmasterTest, ReadyLineNamesListenersAndSignalsExitZero) {
  // Each signal needs a server of its own, since stopping it ends the process.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Devmaster dm({});
    ASSERT_TRUE(dm.ok()) << dm.readyLine();
    // rfind with start position 0 is a "starts with" test. The check stops before the port, which
    // differs from run to run.
    EXPECT_EQ(dm.readyLine().rfind("devmaster ready grpc=127.0.0.1:", 0), 0u) << dm.readyLine();
    EXPECT_EQ(dm.portal, "http://" + dm.http + "/complete-registration");
    EXPECT_EQ(send(dm.http, "GET", "/_dev/state").status, 200);
    // A process killed by the signal would give 128 plus its number, 143 for SIGTERM, so 0 shows
    // that the program handled the signal and ended by itself.
    EXPECT_EQ(dm.Stop(sig), 0);
  }
}

// Follows one account from sign-up through the portal form to login. The steps build on each
// other: the account is created once, is pending until the form is accepted, and keeps its user id
// throughout.
TEST(DevmasterTest, ExpressSignupCompletesOnPortalPageThenLogsIn) {
  Devmaster dm({"--signup-token", kSignupToken});
  ASSERT_TRUE(dm.ok());
  // The blanks around the address and its mixed case are deliberate. The checks below expect the
  // blanks removed, the spelling kept for display, and the letter case ignored when the account is
  // looked up.
  const std::string body = Json{{"email", "  New.User@Example.com "}, {"password", "correct horse"}}.dump();

  struct Case {
    const char* name;
    std::string bearer;
    int status;
  };
  // Both refusals must happen before an account is made. If either created one, the real sign-up
  // with the same body further down would fail as a duplicate.
  for (const Case& c : {Case{"no token", "", 401}, Case{"wrong token", "nope", 401}}) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = send(dm.http, "POST", "/v1/mlm/light-register", body, c.bearer);
    EXPECT_EQ(a.status, c.status);
    // The refusal must not reveal the token the server expected.
    EXPECT_EQ(a.body.find(kSignupToken), std::string::npos);
    EXPECT_EQ(send(dm.http, "POST", "/v1/auth/register", body, c.bearer).status, c.status);
  }

  HttpAnswer reg = send(dm.http, "POST", "/v1/mlm/light-register", body, kSignupToken);
  ASSERT_EQ(reg.status, 200) << reg.body;
  Json env = reg.json();
  EXPECT_EQ(env["status"], true);
  EXPECT_EQ(env["data"]["email"], "New.User@Example.com");
  // Asserted, not just expected, because the conversion to std::string below throws for any other
  // JSON type.
  ASSERT_TRUE(env["data"]["userId"].is_string());
  EXPECT_TRUE(env["data"]["pendingId"].is_number_integer());
  EXPECT_TRUE(env["data"]["message"].is_string());
  const std::string userId = env["data"]["userId"];

  // A second sign-up with the same address in other letter case: vendor code 1062.
  HttpAnswer dup = send(dm.http, "POST", "/v1/mlm/light-register",
                        Json{{"email", "new.user@example.COM"}, {"password", "x12345678"}}.dump(),
                        kSignupToken);
  // The mlm_error_code switch gives the same pair, status 409 with code 1062, without needing an
  // existing account.
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json()["code"], 1062);
  EXPECT_NE(dup.json()["error"].get<std::string>().find("already exists"), std::string::npos);

  // Asks the status endpoint afresh on each call. It is used before the form, after a refused form
  // and after an accepted one. A missing member compares unequal to true and so counts as not
  // complete.
  auto complete = [&] {
    HttpAnswer a = send(dm.http, "GET", "/v1/mlm/registration-complete?user_id=" + userId);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["userId"], userId);
    return a.json()["complete"] == true;
  };
  EXPECT_FALSE(complete());
  // Pending accounts may sign in; the status tells the client to finish on the portal.
  std::string pendingSession = login(dm, "new.user@example.com", "correct horse");
  EXPECT_EQ(send(dm.http, "GET", "/v1/auth/me", "", pendingSession).json()["registration_status"],
            "pending");

  httplib::Client portal("http://" + dm.http);
  auto page = portal.Get("/complete-registration?email=new.user%40example.com");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The query used lower case, so finding the original spelling shows that the page took the
  // address from the stored account and did not just echo the parameter.
  EXPECT_NE(page->body.find("New.User@Example.com"), std::string::npos);
  EXPECT_NE(page->body.find("<form method=\"post\""), std::string::npos);

  // httplib sends Params as a form body. The first name is empty and the last name is absent; the
  // page must refuse the form with 400 and leave the account pending.
  auto missingNames = portal.Post("/complete-registration",
                                  httplib::Params{{"email", "new.user@example.com"}, {"first_name", ""}});
  ASSERT_TRUE(missingNames);
  EXPECT_EQ(missingNames->status, 400);
  EXPECT_FALSE(complete());

  auto submitted = portal.Post("/complete-registration",
                               httplib::Params{{"email", "new.user@example.com"},
                                               {"first_name", "Ada"},
                                               {"last_name", "Lovelace"},
                                               {"phone", "+44 1"},
                                               {"region", "EU"}});
  ASSERT_TRUE(submitted);
  EXPECT_EQ(submitted->status, 200);
  EXPECT_TRUE(complete());

  // A third spelling of the address still reaches the same account, as the user_id check below
  // confirms.
  HttpAnswer in = send(dm.http, "POST", "/v1/auth/login",
                       Json{{"email", "NEW.USER@example.com"}, {"password", "correct horse"}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  Json auth = in.json();
  std::vector<std::string> keys;
  for (auto it = auth.begin(); it != auth.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(auth["user_id"], userId);
  EXPECT_EQ(auth["registration_status"], "completed");
  EXPECT_EQ(auth["session_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(auth.contains("expires_at"));
  // The names and region typed into the portal form must come back through the session.
  Json me = send(dm.http, "GET", "/v1/auth/me", "", auth["session_id"]).json();
  EXPECT_EQ(me["valid"], true);
  EXPECT_EQ(me["first_name"], "Ada");
  EXPECT_EQ(me["region"], "EU");

  // Letter case is ignored for the address only; the password must match, and a wrong one gives
  // 401.
  EXPECT_EQ(send(dm.http, "POST", "/v1/auth/login",
                 Json{{"email", "new.user@example.com"}, {"password", "wrong horse"}}.dump())
                .status,
            401);

  // The state shows the account but never a password, hash or session token.
  std::string st = send(dm.http, "GET", "/_dev/state").body;
  EXPECT_EQ(st.find("correct horse"), std::string::npos);
  EXPECT_EQ(st.find(auth["session_id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(st.find(pendingSession), std::string::npos);
  // The refused form must not be counted, so one accepted form gives exactly 1.
  EXPECT_EQ(state(dm)["counters"]["registrations_completed"], 1);
}

// Sign-up accepts an address that contains markup, so the portal page has to escape it when it
// builds HTML.
TEST(DevmasterTest, PortalPageEscapesWhatItEchoes) {
  Devmaster dm({});
  ASSERT_TRUE(dm.ok());
  ASSERT_EQ(send(dm.http, "POST", "/v1/mlm/light-register",
                 Json{{"email", "<script>x</script>@a.io"}, {"password", "p4ssword!"}}.dump())
                .status,
            200);
  httplib::Client cli("http://" + dm.http);
  // Two sources of text are tried: the first address belongs to the account just created, the
  // second decodes to <b>nobody, matches no account and comes only from the query.
  for (const char* path : {"/complete-registration?email=%3Cscript%3Ex%3C%2Fscript%3E%40a.io",
                           "/complete-registration?email=%3Cb%3Enobody"}) {
    SCOPED_TRACE(path);
    auto page = cli.Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("<script>x"), std::string::npos);
    EXPECT_EQ(page->body.find("<b>nobody"), std::string::npos);
  }
}

// A registration with the whole profile is complete at once, one without it is pending until the
// admin call. The table that follows then reuses the first account and its session.
TEST(DevmasterTest, RegisterWithFullProfileIsCompleteAndAccountErrorsFollowTheContract) {
  Devmaster dm({});
  ASSERT_TRUE(dm.ok());
  Json full = {{"email", "leader@example.com"}, {"password", "pw-123456"}, {"first_name", "L"},
               {"last_name", "D"},  {"phone", "1"}, {"region", "US"}};
  HttpAnswer reg = send(dm.http, "POST", "/v1/auth/register", full.dump());
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.json()["registration_status"], "completed");
  const std::string session = reg.json()["session_id"];

  Json partial = {{"email", "someone@example.com"}, {"password", "pw-123456"}};
  Json pending = send(dm.http, "POST", "/v1/auth/register", partial.dump()).json();
  EXPECT_EQ(pending["registration_status"], "pending");
  // The admin API completes a registration without the portal page.
  HttpAnswer done = send(dm.http, "POST", "/_dev/complete-registration",
                         Json{{"user_id", pending["user_id"]}}.dump());
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["email"], "someone@example.com");
  // The session issued while the account was pending shows the new status without another login.
  EXPECT_EQ(send(dm.http, "GET", "/v1/auth/me", "", pending["session_id"]).json()["registration_status"],
            "completed");
  // Uses the /admin spelling of the same call and looks the account up by email this time; an
  // unknown address gives 404.
  EXPECT_EQ(send(dm.http, "POST", "/admin/complete-registration", R"({"email":"nobody@x.io"})").status, 404);

  struct Case {
    const char* name;
    std::string method, path, body, bearer;
    int status;
  };
  // The order matters because the rows share one server and one session. The profile change needs
  // the session alive, the logout ends it, and the last two rows expect 401 because it is gone. A
  // row that needs the session belongs before the logout.
  const std::vector<Case> cases = {
      {"duplicate register", "POST", "/v1/auth/register", full.dump(), "", 409},
      {"me without token", "GET", "/v1/auth/me", "", "", 401},
      {"me with unknown token", "GET", "/v1/auth/me", "", "feedface", 401},
      {"profile", "PATCH", "/v1/auth/profile",
       Json{{"first_name", "Lea"}, {"last_name", "D"}, {"phone", ""}, {"region", "CA"}}.dump(), session, 200},
      {"profile without session", "PATCH", "/v1/auth/profile", "{}", "", 401},
      {"enroll without session", "POST", "/v1/network/enroll-device", "{}", "", 401},
      {"summary without session", "GET", "/v1/network/summary", "", "", 401},
      {"status unknown user", "GET", "/v1/mlm/registration-complete?user_id=nobody", "", "", 404},
      {"logout", "DELETE", "/v1/auth/logout", "", session, 200},
      {"me after logout", "GET", "/v1/auth/me", "", session, 401},
      {"logout twice", "DELETE", "/v1/auth/logout", "", session, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = send(dm.http, c.method, c.path, c.body, c.bearer);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (std::string(c.name) == "profile") {
      // Comparing the whole text also fixes the member order and shows that an empty phone is
      // accepted and returned as empty.
      EXPECT_EQ(a.body, R"({"first_name":"Lea","last_name":"D","phone":"","region":"CA"})");
    }
  }
}

TEST(DevmasterTest, HttpFaultSwitchesChangeAnswers) {
  Devmaster dm({});
  ASSERT_TRUE(dm.ok());
  // Creates the account these cases use. The registration answer is not looked at; a failure there
  // shows up in login.
  const std::string session = [&] {
    send(dm.http, "POST", "/v1/auth/register", Json{{"email", "f@x.io"}, {"password", "pw-123456"}}.dump());
    return login(dm, "f@x.io", "pw-123456");
  }();
  // An address that is not registered here. The three sign-up rows that send it are answered by a
  // switch, so none of them has to come first.
  const std::string light = Json{{"email", "g@x.io"}, {"password", "pw-123456"}}.dump();

  struct Case {
    const char* name;
    Json faults;
    std::string method, path, body, bearer;
    int status;
    // An empty text is found at position 0 of any body, so rows with "" check the status alone.
    const char* bodyHas;
  };
  const std::vector<Case> cases = {
      {"no account API: login", {{"auth_api_absent", true}}, "POST", "/v1/auth/login",
       Json{{"email", "f@x.io"}, {"password", "pw-123456"}}.dump(), "", 404, "not available"},
      {"no account API: me", {{"auth_api_absent", true}}, "GET", "/v1/auth/me", "", session, 404, ""},
      {"no account API: network still answers", {{"auth_api_absent", true}}, "GET",
       "/v1/network/summary", "", session, 200, "active_nodes"},
      {"sessions refused: me", {{"sessions_invalid", true}}, "GET", "/v1/auth/me", "", session, 401, ""},
      {"sessions refused: summary", {{"sessions_invalid", true}}, "GET", "/v1/network/summary", "",
       session, 401, ""},
      {"MLM proxy off", {{"mlm_proxy", false}}, "POST", "/v1/mlm/light-register", light, "", 503, ""},
      {"MLM bad referral", {{"mlm_error_code", 1145}}, "POST", "/v1/mlm/light-register", light, "",
       400, "1145"},
      {"MLM duplicate", {{"mlm_error_code", 1062}}, "POST", "/v1/mlm/light-register", light, "", 409,
       "1062"},
      {"switches off again", {{"reset", true}}, "GET", "/v1/auth/me", "", session, 200, "\"valid\":true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row switched on before adding this row's switches, so the rows do
    // not influence each other. The last row adds nothing beyond the reset and so checks that
    // normal answers return.
    Json patch = {{"reset", true}};
    patch.update(c.faults);
    setFaults(dm, patch);
    HttpAnswer a = send(dm.http, c.method, c.path, c.body, c.bearer);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
  }

  // The real switch is reject_results. A misspelt name must be refused and named in the answer,
  // otherwise a test could run without the fault it asked for.
  HttpAnswer bad = send(dm.http, "POST", "/_dev/faults", R"({"reject_result": true})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("reject_result"), std::string::npos);
  // A known switch with a value it does not support is refused as well.
  EXPECT_EQ(send(dm.http, "POST", "/admin/faults", R"({"mlm_error_code": 7})").status, 400);
}

// Any web page the user opens can send requests to a loopback port; the admin API must not
// follow them, while tools (no Origin, JSON bodies) keep working.
TEST(DevmasterTest, AdminApiRefusesWebPagesOfOtherOrigins) {
  Devmaster dm({});
  ASSERT_TRUE(dm.ok());
  const std::string port = dm.http.substr(dm.http.rfind(':') + 1);
  // This body would visibly change a switch if a refused request were carried out, which the check
  // after the loop would notice.
  const std::string faultsOn = R"({"reject_results": true})";
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string contentType, body;
    int status;
    const char* error;  // part of the error text, when refused
  };
  // The refusals come in two kinds: 403 for a foreign origin or host name, 415 for a POST that is
  // not labelled JSON. In the "name re-pointed" row Origin and Host agree with each other, so
  // comparing the two is not enough; the Host must also name the loopback.
  const std::vector<Case> cases = {
      {"tool GET", "GET", "/_dev/state", {}, "", "", 200, ""},
      {"same-origin GET", "GET", "/_dev/faults", {{"Origin", "http://" + dm.http}}, "", "", 200, ""},
      {"foreign GET", "GET", "/_dev/state", {{"Origin", "http://evil.example"}}, "", "", 403, "other web origins"},
      {"opaque origin", "GET", "/_dev/state", {{"Origin", "null"}}, "", "", 403, "other web origins"},
      {"foreign JSON POST", "POST", "/_dev/faults", {{"Origin", "https://evil.example"}}, "application/json",
       faultsOn, 403, "other web origins"},
      {"foreign POST on the /admin alias", "POST", "/admin/drop-connections", {{"Origin", "http://evil.example"}},
       "application/json", "{}", 403, "other web origins"},
      {"form POST without Origin", "POST", "/_dev/faults", {}, "application/x-www-form-urlencoded",
       "reject_results=true", 415, "application/json"},
      {"text POST", "POST", "/_dev/tasks", {}, "text/plain", R"({"count":5})", 415, "application/json"},
      {"multipart POST", "POST", "/admin/complete-registration", {}, "multipart/form-data; boundary=x", "--x--",
       415, "application/json"},
      {"name re-pointed at loopback", "POST", "/_dev/faults",
       {{"Host", "rebound.example:" + port}, {"Origin", "http://rebound.example:" + port}}, "application/json",
       faultsOn, 403, "loopback name"},
      {"localhost by name", "GET", "/_dev/faults", {{"Host", "localhost:" + port}}, "", "", 200, ""},
      {"other paths keep their rules", "POST", "/v1/auth/login", {{"Origin", "http://evil.example"}},
       "application/json", R"({"email":"a@b.c","password":"x"})", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cli("http://" + dm.http);
    cli.set_read_timeout(10, 0);
    // Calls httplib directly because send cannot set headers or another content type. A Host
    // header given here replaces the one httplib would write, while the connection still goes to
    // dm.http.
    auto res = c.method == "GET" ? cli.Get(c.path, c.headers) : cli.Post(c.path, c.headers, c.body, c.contentType);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(res->body.find(c.error), std::string::npos) << res->body;
  }
  EXPECT_EQ(state(dm)["faults"]["reject_results"], false) << "no refused request changed a switch";
  // 10 is the default number of tasks at start. Had the refused text POST been carried out, its
  // count of 5 would have made this 15.
  EXPECT_EQ(state(dm)["tasks_total"], 10);
  HttpAnswer fine = send(dm.http, "POST", "/_dev/faults", faultsOn);  // a tool's JSON POST
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(fine.json()["reject_results"], true);
}

// Two tasks for three workers: the first two workers take one each, the third finds the queue
// empty. The rest of the test passes through each outcome of submitting and abandoning while those
// assignments stand.
TEST(DevmasterTest, TasksAreAssignedOnePerWorkerCreditedOnlyToTheirHolderAndReleased) {
  Devmaster dm({"--tasks", "2", "--wait-hint-ms", "1500"});
  ASSERT_TRUE(dm.ok());
  TaskClient rpc(dm.grpc);

  for (const char* w : {"worker-a", "worker-b", "worker-c"}) {
    RpcAnswer r = rpc.Call("RegisterWorker", registration(w, std::string("node-") + w));
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
    EXPECT_EQ(r.body, R"({"accepted":true,"message":"worker registered"})");
  }
  Json a = rpc.Call("GetTask", Json{{"worker_id", "worker-a"}}).json();
  EXPECT_EQ(a["has_task"], true);
  EXPECT_EQ(a["task_id"], "task-000001");
  // Counts the tasks still waiting after this assignment: 2 - 1 = 1.
  EXPECT_EQ(a["queue_size"], 1);
  EXPECT_TRUE(a["prompt"].is_string());
  EXPECT_TRUE(a["assigned_at_utc"].is_string());
  // The wait hint belongs only to answers that give no task, as the worker-c answer below shows.
  EXPECT_FALSE(a.contains("wait_hint_ms"));
  // Asking again while holding a task gives the same task.
  EXPECT_EQ(rpc.Call("GetTask", Json{{"worker_id", "worker-a"}}).json()["task_id"], "task-000001");
  EXPECT_EQ(rpc.Call("GetTask", Json{{"worker_id", "worker-b"}}).json()["task_id"], "task-000002");
  // Both tasks are held, so there is nothing to hand out. The hint of 1500 is the value from the
  // command line.
  RpcAnswer empty = rpc.Call("GetTask", Json{{"worker_id", "worker-c"}});
  EXPECT_EQ(empty.body, R"({"has_task":false,"wait_hint_ms":1500,"queue_size":0})");

  struct Case {
    const char* name;
    const char* method;
    Json request;
    std::string answer;
  };
  // The rows run in order against the same state. The wrong worker tries before the holder does,
  // and repeating the credited submission is accepted again but leaves tasks_complete at 1, so a
  // client may safely resend after a lost answer.
  const std::vector<Case> cases = {
      {"submit by a worker that does not hold the task", "SubmitTaskResult",
       submission("worker-c", "task-000001"),
       R"({"accepted":false,"message":"task task-000001 is not assigned to worker worker-c","tasks_complete":0})"},
      {"submit unknown task", "SubmitTaskResult", submission("worker-a", "task-999999"),
       R"({"accepted":false,"message":"unknown task task-999999","tasks_complete":0})"},
      {"submit by the holder", "SubmitTaskResult", submission("worker-a", "task-000001"),
       R"({"accepted":true,"message":"result accepted","tasks_complete":1})"},
      {"the same submission again", "SubmitTaskResult", submission("worker-a", "task-000001"),
       R"({"accepted":true,"message":"result already credited","tasks_complete":1})"},
      {"abandon by another worker", "AbandonTask",
       Json{{"worker_id", "worker-c"}, {"session_id", ""}, {"task_id", "task-000002"}},
       R"({"ok":false,"message":"task task-000002 is not assigned to worker worker-c"})"},
      {"abandon by the holder", "AbandonTask",
       Json{{"worker_id", "worker-b"}, {"session_id", ""}, {"task_id", "task-000002"}},
       R"({"ok":true,"message":"task released"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcAnswer r = rpc.Call(c.method, c.request);
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
    EXPECT_EQ(r.body, c.answer);
  }
  // The released task is back at the head of the queue for the next worker.
  EXPECT_EQ(rpc.Call("GetTask", Json{{"worker_id", "worker-c"}}).json()["task_id"], "task-000002");

  Json st = state(dm);
  // The repeated submission was answered as accepted but not credited again, and of the two
  // abandon calls only the holder's counts.
  EXPECT_EQ(st["counters"]["submissions_accepted"], 1);
  EXPECT_EQ(st["counters"]["abandons"], 1);
  Json credited;
  // The list holds refused submissions too, so the accepted one is picked out by its flag.
  for (const Json& r : st["results"]) {
    if (r["accepted"] == true) credited = r;
  }
  EXPECT_EQ(credited["task_id"], "task-000001");
  EXPECT_EQ(credited["worker_id"], "worker-a");
  EXPECT_EQ(credited["prompt_tokens"], 120);
  EXPECT_EQ(credited["completion_tokens"], 380);
  EXPECT_EQ(credited["output_text"], "out");
  // The first task was credited and is no longer held. The released one now belongs to worker-c.
  ASSERT_EQ(st["assignments"].size(), 1u);
  EXPECT_EQ(st["assignments"][0]["worker_id"], "worker-c");
}

// Shows which worker ids may finish a task: the right follows the node within its session, not
// just the worker id that fetched it.
TEST(DevmasterTest, ReRegisteredWorkerOfTheSameNodeFinishesItsTask) {
  Devmaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  TaskClient rpc(dm.grpc);
  ASSERT_EQ(rpc.Call("RegisterWorker", registration("worker-old", "node-1", "sess")).code, grpc::StatusCode::OK);
  ASSERT_EQ(rpc.Call("GetTask", Json{{"worker_id", "worker-old"}}).json()["task_id"], "task-000001");
  // After a lost connection the client registers under a new id and submits under it.
  rpc.Call("RegisterWorker", registration("worker-new", "node-1", "sess"));
  // Differs from worker-new only in its node, with the same session, so the refusal below is due
  // to the node.
  rpc.Call("RegisterWorker", registration("worker-other", "node-2", "sess"));
  // The refused attempt comes first, while the task is still held; after a credit it would no
  // longer test the same thing.
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submission("worker-other", "task-000001", "node-2", "sess"))
                .json()["accepted"],
            false);
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submission("worker-new", "task-000001", "node-1", "sess"))
                .json()["accepted"],
            true);
}

TEST(DevmasterTest, EndlessFeedKeepsTheQueueFullAndAdminAddsTasks) {
  // With --endless the task count is the depth to keep: each assignment is followed by a refill.
  Devmaster dm({"--tasks", "2", "--endless"});
  ASSERT_TRUE(dm.ok());
  TaskClient rpc(dm.grpc);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // Each round uses a new worker id, because a worker that still holds a task would get the same
    // one again. The queue reads 2 each time, not 1, since the refill happens before the size is
    // reported.
    Json t = rpc.Call("GetTask", Json{{"worker_id", "w" + std::to_string(i)}}).json();
    EXPECT_EQ(t["has_task"], true);
    EXPECT_EQ(t["queue_size"], 2);
  }
  HttpAnswer added = send(dm.http, "POST", "/_dev/tasks", R"({"prompts":["Say hi"],"count":1})");
  ASSERT_EQ(added.status, 200) << added.body;
  // One given prompt plus a count of 1 make two new tasks, so the queue grows from 2 to 4.
  EXPECT_EQ(added.json()["added"].size(), 2u);
  EXPECT_EQ(added.json()["queue_size"], 4);
  // New tasks join behind the two that were waiting, which puts the given prompt at index 2 and
  // the additional task after it.
  EXPECT_EQ(state(dm)["queue"][2]["prompt"], "Say hi");
}

// A long run keeps only the last records of each kind and the credited tasks a repeat may name;
// the counters, the totals and the answers count everything.
TEST(DevmasterTest, LongRunKeepsRecentRecordsAndCountsEverything) {
  // With --keep 2 each list holds two records, and 10 * 2 = 20 credited tasks stay known for
  // repeated submissions.
  Devmaster dm({"--tasks", "1", "--endless", "--keep", "2"});
  ASSERT_TRUE(dm.ok());
  send(dm.http, "POST", "/v1/auth/register", Json{{"email", "long@x.io"}, {"password", "pw-123456"}}.dump());
  const std::string session = login(dm, "long@x.io", "pw-123456");
  TaskClient rpc(dm.grpc);
  ASSERT_EQ(rpc.Call("RegisterWorker", registration("w", "node-w", session)).code, grpc::StatusCode::OK);
  constexpr int kRounds = 25;  // past the 20 credited tasks remembered with --keep 2
  std::vector<std::string> ids;
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE(i);
    // A missing task_id gives an empty text, and the submission that follows then fails its check
    // instead of throwing here.
    const std::string id = rpc.Call("GetTask", Json{{"worker_id", "w"}}).json().value("task_id", "");
    Json r = rpc.Call("SubmitTaskResult", submission("w", id, "node-w", session)).json();
    EXPECT_EQ(r["accepted"], true);
    EXPECT_EQ(r["tasks_complete"], i);
    ids.push_back(id);
  }
  // Three attempts, one more than the list keeps. They name an unknown task, so the size of 2
  // checked below shows that refused abandons are recorded and that the list is cut.
  for (int i = 0; i < 3; ++i) {
    rpc.Call("AbandonTask", Json{{"worker_id", "w"}, {"session_id", session}, {"task_id", "task-999999"}});
  }

  struct Case {
    const char* name;
    std::string task;
    std::string answer;
  };
  const std::vector<Case> repeats = {
      {"a recent credited task", ids.back(),
       R"({"accepted":true,"message":"result already credited","tasks_complete":25})"},
      {"the oldest one still remembered", ids[kRounds - 20],
       R"({"accepted":true,"message":"result already credited","tasks_complete":25})"},
      {"one forgotten", ids[0], R"({"accepted":false,"message":"unknown task task-000001","tasks_complete":25})"},
  };
  for (const Case& c : repeats) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc.Call("SubmitTaskResult", submission("w", c.task, "node-w", session)).body, c.answer);
  }

  Json st = state(dm);
  EXPECT_EQ(st["counters"]["submissions_accepted"], kRounds);
  // 25 rounds plus the three repeats give 28 submissions, while the accepted count stays at 25
  // because repeats earn no new credit.
  EXPECT_EQ(st["counters"]["submissions"], kRounds + 3);
  EXPECT_EQ(st["tasks_complete"], kRounds);
  // The 25 finished tasks plus the one waiting in the queue; forgetting old tasks does not lower
  // the total.
  EXPECT_EQ(st["tasks_total"], kRounds + 1);
  EXPECT_EQ(st["tasks_queued"], 1);
  for (const char* ring : {"results", "abandons", "calls", "wire_requests", "http_requests"}) {
    SCOPED_TRACE(ring);
    EXPECT_EQ(st[ring].size(), 2u);
  }
  // Records are kept oldest first, so index 1 is the newest: the last repeat, which named the
  // forgotten task.
  EXPECT_EQ(st["results"][1]["message"], "unknown task task-000001");
  HttpAnswer sum = send(dm.http, "GET", "/v1/network/summary", "", session);
  ASSERT_EQ(sum.status, 200) << sum.body;
  // 25 * (120 + 380) = 12500. The total outlives the forgotten results, and the repeats add
  // nothing to it.
  EXPECT_EQ(sum.json()["total_tokens_generated"], kRounds * 500);
}

TEST(DevmasterTest, PromptsFileIsUsedInTurn) {
  std::string path = ::testing::TempDir() + "/devmaster_prompts.txt";
  {
    // Written and closed inside this block, so the text is on disk before the server reads the
    // file.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Covers the reading rules: the empty line gives no prompt and blanks around a line are
    // removed. Two prompts remain, so the third task starts again with the first.
    fputs("first prompt\n\n  second prompt  \n", f);
    fclose(f);
  }
  Devmaster dm({"--prompts", path, "--tasks", "3"});
  ASSERT_TRUE(dm.ok());
  Json queue = state(dm)["queue"];
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0]["prompt"], "first prompt");
  EXPECT_EQ(queue[1]["prompt"], "second prompt");
  EXPECT_EQ(queue[2]["prompt"], "first prompt");
  std::remove(path.c_str());
}

TEST(DevmasterTest, TaskServiceFaultsAndBadRequestsGiveTheirStatuses) {
  // The three tasks are all needed: w takes the first, w4 the second and w7 the third near the
  // end. Failing calls in between must therefore not use one up. The --fail value reads
  // method=STATUS:count.
  Devmaster dm({"--tasks", "3", "--fail", "SubmitTaskResult=UNAVAILABLE:2"});
  ASSERT_TRUE(dm.ok());
  TaskClient rpc(dm.grpc);
  ASSERT_EQ(rpc.Call("GetTask", Json{{"worker_id", "w"}}).json()["task_id"], "task-000001");
  const Json submit = submission("w", "task-000001");

  // Two injected failures from the command line, then the real answer.
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submit).code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submit).code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submit).json()["accepted"], true);

  struct Case {
    const char* name;
    Json faults;
    std::string method;
    std::string request;
    grpc::StatusCode code;
    std::string answer;  // exact body when the call succeeds
  };
  // Rows share the server, so they use different worker ids. The injected ABORTED answer gives w2
  // nothing, which is why w4 later receives task-000002. That row also writes the member name as
  // Worker_ID, which the server accepts in other letter case.
  const std::vector<Case> cases = {
      {"not JSON", Json::object(), "GetTask", "{\"worker_id\":", grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"JSON but no object", Json::object(), "GetTask", "[1,2]", grpc::StatusCode::INVALID_ARGUMENT, ""},
      {"unknown method", Json::object(), "Ping", "{}", grpc::StatusCode::UNIMPLEMENTED, ""},
      {"injected at run time", {{"fail", {{"GetTask", {{"code", 10}, {"count", 1}, {"message", "try later"}}}}}},
       "GetTask", R"({"worker_id":"w2"})", grpc::StatusCode::ABORTED, ""},
      {"registrations refused", {{"reject_registrations", true}}, "RegisterWorker",
       registration("w3", "n3").dump(), grpc::StatusCode::OK,
       R"({"accepted":false,"message":"worker registration refused by devmaster"})"},
      {"queue size as a string", {{"get_task_wrong_type", true}, {"wait_hint_ms", 0}}, "GetTask",
       R"({"Worker_ID":"w4"})", grpc::StatusCode::OK,
       R"({"has_task":true,"task_id":"task-000002",)"},
      {"slow answer past the deadline", {{"delay_ms", {{"GetTask", 3000}}}}, "GetTask",
       R"({"worker_id":"w5"})", grpc::StatusCode::DEADLINE_EXCEEDED, ""},
      {"reset with CANCEL", {{"fail", {{"GetTask", {{"reset", true}, {"count", 1}}}}}}, "GetTask",
       R"({"worker_id":"w6"})", grpc::StatusCode::CANCELLED, ""},
      {"unknown worker polls", {{"unknown_workers", true}}, "GetTask", R"({"worker_id":"never-registered"})",
       grpc::StatusCode::NOT_FOUND, ""},
      {"unknown worker submits", {{"unknown_workers", true}}, "SubmitTaskResult",
       submission("never-registered", "task-000001").dump(), grpc::StatusCode::NOT_FOUND, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json patch = {{"reset", true}};
    patch.update(c.faults);
    setFaults(dm, patch);
    // One second lies well below the 3000 ms delay of the slow row, so that call runs into its
    // deadline, and leaves room for the rows that answer at once.
    RpcAnswer r = rpc.CallRaw(c.method, c.request, 1s);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (c.code == grpc::StatusCode::OK) {
      // Compares only the beginning, because a full task answer goes on with a prompt and an
      // assignment time that the row does not spell out.
      EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer);
    }
  }
  // The work is done at once, only the answer waits: a client that gives up still holds the task.
  setFaults(dm, Json{{"reset", true}, {"answer_delay_ms", {{"GetTask", 3000}}}});
  // Read before the call, so that the check below measures this one assignment.
  int64_t assigned = state(dm)["counters"]["tasks_assigned"];
  // The deadline of 300 ms passes long before the 3000 ms hold ends, yet the assignment counter
  // must already have gone up by one.
  EXPECT_EQ(rpc.CallRaw("GetTask", R"({"worker_id":"w7"})", 300ms).code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(state(dm)["counters"]["tasks_assigned"], assigned + 1);

  setFaults(dm, Json{{"reset", true}});
  // w4 still holds its task and asks again with the switches cleared; the queue size must be a
  // number once more.
  Json plain = Json::parse(rpc.CallRaw("GetTask", R"({"worker_id":"w4"})").body);
  EXPECT_TRUE(plain["queue_size"].is_number());

  // w4 is the real holder, so the refusal comes from the switch. The count of 1 in the answer is
  // the credit that w earned earlier.
  setFaults(dm, Json{{"reset", true}, {"reject_results", true}, {"reject_message", "bad output"}});
  EXPECT_EQ(rpc.Call("SubmitTaskResult", submission("w4", "task-000002")).body,
            R"({"accepted":false,"message":"bad output","tasks_complete":1})");
  // A refused result goes back to the queue.
  EXPECT_EQ(state(dm)["queue"].back()["task_id"], "task-000002");
}

TEST(DevmasterTest, ServesGrpcJsonContentTypeAndRecordsTheWireHeaders) {
  Devmaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  struct Case {
    const char* contentType;
  };
  // The server must treat both content types alike and later report which one each call used.
  for (const Case& c : {Case{"application/grpc+json"}, Case{"application/grpc"}}) {
    SCOPED_TRACE(c.contentType);
    CurlAnswer a = curlCall(dm.grpc, "RegisterWorker", registration("w-curl", "n").dump(), c.contentType);
    EXPECT_EQ(a.httpStatus, 200);
    EXPECT_EQ(a.grpcStatus, "0");
    EXPECT_EQ(a.message, R"({"accepted":true,"message":"worker registered"})");
  }
  // Status 3 is INVALID_ARGUMENT. The call is framed correctly; only its message is not JSON.
  CurlAnswer bad = curlCall(dm.grpc, "GetTask", "not json", "application/grpc+json");
  EXPECT_EQ(bad.grpcStatus, "3");

  TaskClient rpc(dm.grpc);
  ASSERT_EQ(rpc.Call("GetTask", Json{{"worker_id", "w-cpp"}}).code, grpc::StatusCode::OK);

  Json calls = state(dm)["calls"];
  // Two registrations, the bad request and the call from the C++ client. The size is asserted
  // first because the lines below index into the list.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["method"], std::string(kService) + "RegisterWorker");
  EXPECT_EQ(calls[0]["content_type"], "application/grpc+json");
  EXPECT_EQ(calls[0]["te"], "trailers");
  EXPECT_EQ(calls[0]["grpc_timeout"], "5S");
  EXPECT_EQ(calls[0]["worker_id"], "w-curl");
  EXPECT_GT(calls[0]["deadline_ms"].get<int64_t>(), 0);
  EXPECT_EQ(calls[1]["content_type"], "application/grpc");
  EXPECT_EQ(calls[2]["code"], 3);
  EXPECT_EQ(calls[3]["content_type"], "application/grpc");
  EXPECT_EQ(calls[3]["worker_id"], "w-cpp");
  EXPECT_NE(calls[3]["user_agent"].get<std::string>().find("grpc-c++"), std::string::npos);

  Json wire = state(dm)["wire_requests"];
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[2]["path"], std::string(kService) + "GetTask");
  EXPECT_EQ(wire[2]["content_type"], "application/grpc+json");
  // The first stream a client opens on an HTTP/2 connection has number 1, and this was the
  // channel's first call.
  EXPECT_EQ(wire[3]["stream"], 1);
  // Each curlCall opens its own connection, so two of them must be recorded with different
  // connection values.
  EXPECT_NE(wire[0]["connection"], wire[1]["connection"]);
}

// Puts one node that belongs to the account beside one that does not, to tell the network-wide
// totals from the account's own list.
TEST(DevmasterTest, NetworkSummaryCountsEnrolledAndWorkingNodes) {
  Devmaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  send(dm.http, "POST", "/v1/auth/register", Json{{"email", "n@x.io"}, {"password", "pw-123456"}}.dump());
  const std::string session = login(dm, "n@x.io", "pw-123456");
  // The worker that registers for the same node below reports another GPU and a score of 870. The
  // summary is expected to keep the enrolled values.
  Json device = {{"gpu_model", "RTX 3060"}, {"hardware_score", 420}, {"node_id", "node-mine"},
                 {"os", "Linux"},         {"vram_gb", 12}};
  HttpAnswer enrolled = send(dm.http, "POST", "/v1/network/enroll-device", device.dump(), session);
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;

  TaskClient rpc(dm.grpc);
  rpc.Call("RegisterWorker", registration("w-mine", "node-mine", session));
  rpc.Call("RegisterWorker", registration("w-else", "node-else"));
  ASSERT_EQ(rpc.Call("GetTask", Json{{"worker_id", "w-mine"}}).json()["has_task"], true);
  ASSERT_EQ(rpc.Call("SubmitTaskResult", submission("w-mine", "task-000001", "node-mine", session))
                .json()["accepted"],
            true);

  HttpAnswer sum = send(dm.http, "GET", "/v1/network/summary", "", session);
  ASSERT_EQ(sum.status, 200) << sum.body;
  Json s = sum.json();
  EXPECT_EQ(s["registered_nodes"], 2);
  EXPECT_EQ(s["active_nodes"], 2);
  // 420 for the enrolled node plus 870 for the other makes 1290. The worker registration for
  // node-mine neither adds a second score nor replaces the first.
  EXPECT_EQ(s["total_network_score"], 420 + 870);
  EXPECT_EQ(s["assignments_in_progress"], 0);
  EXPECT_EQ(s["total_tokens_generated"], 500);
  EXPECT_EQ(s["active_window_seconds"], 300);
  EXPECT_TRUE(s["avg_uptime_pct"].is_number());
  // An amount written as a JSON integer, such as 0 instead of 0.0, would fail this check.
  EXPECT_TRUE(s["token_earnings_usd"].is_number_float());
  // node-else registered without a session, so it counts in the totals but is not listed for this
  // account.
  ASSERT_EQ(s["nodes"].size(), 1u);
  Json node = s["nodes"][0];
  EXPECT_EQ(node["id"], "node-mine");
  EXPECT_EQ(node["gpu_model"], "RTX 3060");
  EXPECT_EQ(node["hardware_score"], 420);
  EXPECT_EQ(node["online"], true);
  EXPECT_TRUE(node["first_seen_at"].is_string());
  EXPECT_TRUE(s["downline_nodes"].is_array());

  Json st = state(dm);
  // The submission carried the session, through which the result is linked to the account.
  EXPECT_EQ(st["results"][0]["account_email"], "n@x.io");
  EXPECT_EQ(st["counters"]["enrollments"], 1);
}

// ---- connection-level behaviour ----

// A raw HTTP/2 connection that sends PINGs without any call and reports whether the
// server answered them all or sent GOAWAY (with its error code and debug text).
std::string pingFlood(const std::string& addr, int pings) {
  // Splits host and port at the last colon; the port is then converted to network byte order.
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect failed";
  // Builds an HTTP/2 frame: a 24-bit big-endian payload length, type, flags and a four-byte stream
  // number, left at 0 because SETTINGS and PING belong to the whole connection. A PING with 8
  // bytes starts with 00 00 08 06 00, then four zero bytes.
  auto frame = [](uint8_t type, uint8_t flags, std::string payload) {
    std::string f(9, '\0');
    f[0] = static_cast<char>(payload.size() >> 16);
    f[1] = static_cast<char>(payload.size() >> 8);
    f[2] = static_cast<char>(payload.size());
    f[3] = static_cast<char>(type);
    f[4] = static_cast<char>(flags);
    return f + payload;
  };
  // HTTP/2 requires this fixed text first and a SETTINGS frame right after it; an empty one keeps
  // the defaults. PINGs sent before that would be a protocol error.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, "");
  // A PING payload must be exactly 8 bytes long.
  for (int i = 0; i < pings; ++i) out += frame(0x6, 0, std::string(8, static_cast<char>('a' + i)));
  // MSG_NOSIGNAL makes a closed connection return an error; otherwise SIGPIPE could end the whole
  // test program. A partial write also counts as failed.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return "send failed";
  std::string in;
  int acks = 0;
  // Returned when the loop reaches its end time without a verdict.
  std::string result = "timeout";
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 200 ms at a time, so the overall limit of 10 s is checked even when nothing
    // arrives.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 means that the server closed the connection, a negative value that reading failed; both
    // end the wait.
    if (n <= 0) {
      result = "closed";
      break;
    }
    // TCP keeps no frame borders. A read may end inside a frame or bring several, so the bytes are
    // collected and taken out one whole frame at a time.
    in.append(buf, static_cast<size_t>(n));
    bool finished = false;
    while (in.size() >= 9 && !finished) {
      // The casts to uint8_t matter: a char of 0x80 or more could be negative and would spoil the
      // combined length.
      size_t len = (static_cast<uint8_t>(in[0]) << 16) | (static_cast<uint8_t>(in[1]) << 8) |
                   static_cast<uint8_t>(in[2]);
      if (in.size() < 9 + len) break;
      uint8_t type = static_cast<uint8_t>(in[3]);
      uint8_t flags = static_cast<uint8_t>(in[4]);
      std::string payload = in.substr(9, len);
      in.erase(0, 9 + len);
      // Flag 0x1 marks an acknowledgement. The conditions stop at the first that is false, so acks
      // grows only for acknowledged PINGs. With 6 pings the sixth one sends the marker here.
      if (type == 0x6 && (flags & 0x1) && ++acks == pings) {
        // The server writes acknowledgements before a GOAWAY it queued meanwhile, so one
        // more PING tells "no GOAWAY" apart from "not yet read".
        std::string marker = frame(0x6, 0, std::string(8, 'z'));
        ::send(fd, marker.data(), marker.size(), MSG_NOSIGNAL);
      }
      // Reached with the marker's acknowledgement, the seventh when 6 pings were sent. The sixth
      // does not match, although it passes through here right after sending the marker.
      if (type == 0x6 && (flags & 0x1) && acks == pings + 1) {
        result = "all acked";
        finished = true;
      }
      // A GOAWAY payload has four bytes of last stream number, four of error code, then optional
      // debug text. Byte 7 is the lowest byte of the code, enough for the standard codes, and the
      // text starts at byte 8.
      if (type == 0x7 && payload.size() >= 8) {
        result = "goaway code=" + std::to_string(static_cast<uint8_t>(payload[7])) + " " + payload.substr(8);
        finished = true;
      }
    }
    // Leaves the outer loop as well; `finished` by itself stops only the frame loop.
    if (finished) break;
  }
  close(fd);
  return result;
}

TEST(DevmasterTest, PingsBetweenCallsAreToleratedUnlessStrict) {
  struct Case {
    std::vector<std::string> args;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{}, "all acked"},
      // 11 is ENHANCE_YOUR_CALM.
      {{"--strict-pings"}, "goaway code=11 too_many_pings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    Devmaster dm(c.args);
    ASSERT_TRUE(dm.ok());
    // Six PINGs without a call are answered by default. With strict pings gRPC's own policy closes
    // the connection, and both code and text are compared.
    EXPECT_EQ(pingFlood(dm.grpc, 6), c.result);
  }
}

TEST(DevmasterTest, DropAndFreezeAffectTheTaskServiceConnection) {
  Devmaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  TaskClient rpc(dm.grpc);
  // Opens the channel's connection, so that exactly one is there to count and drop. It also makes
  // w the holder of the only task, so the repeated calls below can be given the same one.
  ASSERT_EQ(rpc.Call("GetTask", Json{{"worker_id", "w"}}).code, grpc::StatusCode::OK);
  EXPECT_EQ(state(dm)["grpc_connections"], 1);

  // send labels even this empty body as JSON, which the admin API demands of a POST.
  HttpAnswer dropped = send(dm.http, "POST", "/_dev/drop-connections");
  ASSERT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.json()["dropped"], 1);
  // The channel notices the closed connection and connects again.
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  // Calls may fail while the channel reconnects, so the call is repeated. The lambda stores the
  // last status outside, where the check after the wait can report it.
  testsupport::WaitUntil([&] {
    code = rpc.Call("GetTask", Json{{"worker_id", "w"}}).code;
    return code == grpc::StatusCode::OK;
  });
  EXPECT_EQ(code, grpc::StatusCode::OK);

  setFaults(dm, Json{{"freeze_grpc", true}});
  // While bytes are held back no answer can arrive, so the client's own deadline ends the call.
  // The admin API listens on the HTTP port and stays reachable to undo the switch.
  EXPECT_EQ(rpc.CallRaw("GetTask", R"({"worker_id":"w"})", 500ms).code, grpc::StatusCode::DEADLINE_EXCEEDED);
  setFaults(dm, Json{{"freeze_grpc", false}});
  // Clears the OK left from the first wait, so the final check cannot pass on an old status.
  code = grpc::StatusCode::UNKNOWN;
  testsupport::WaitUntil([&] {
    code = rpc.Call("GetTask", Json{{"worker_id", "w"}}).code;
    return code == grpc::StatusCode::OK;
  });
  EXPECT_EQ(code, grpc::StatusCode::OK);
}

}  // namespace
}  // namespace zelvorant::devmaster
