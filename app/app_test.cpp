// The App in process, driven through its bound methods as the interface drives them, against the
// real zelvorant-devmaster and ollama-stub on loopback, with a private HOME and configuration folder
// and the client's settings given per test. Events and browser openings land in a recording runtime.

#include "app/app.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/bindings.hpp"
#include "pkg/localstats/localstats.hpp"
#include "tests/support/peers.hpp"

namespace zelvorant::app {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;  // the peers, folders, guards and waits every test here uses

// Thirteen characters long, so it also passes the eight-character minimum that LoginExpress
// enforces. Tests that want a refusal use some other text.
constexpr char kPassword[] = "correct horse";

// One emitted event with its payload already parsed, so that tests can compare single fields
// whatever the order of the keys in the text.
struct Event {
  std::string name;
  core::Json payload;
};

// The shell's side as a record: events emitted and addresses opened.
class RecordingRuntime : public Runtime {
 public:
  // Worker and background threads of the App can emit while the test thread reads, so both records
  // are filled under the mutex. Parsing with exceptions switched off turns a malformed payload
  // into a discarded JSON value instead of throwing into the App's thread.
  void EmitEvent(const std::string& name, const std::string& payload_json) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({name, core::Json::parse(payload_json, nullptr, false)});
      raw_.push_back(payload_json);
    }
    // Notifying after the inner block has released the mutex lets a thread woken in WaitFor take
    // the lock at once instead of blocking on it again.
    cv_.notify_all();
  }
  // Waits until an event of that name satisfies pred (a hang guard bounds the wait).
  bool WaitFor(const std::string& name, const std::function<bool(const core::Json&)>& pred) {
    // The scan starts from the first recorded event at each wake-up, so an event that arrived
    // before the call also counts and there is no race between starting an action and waiting for
    // it. The predicate runs with the mutex held and must not call back into this runtime, which
    // would lock the same non-recursive mutex twice. After 60 seconds without a match the result
    // is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events_) {
        if (e.name == name && pred(e.payload)) return true;
      }
      return false;
    });
  }
  // Records the address and reports success without opening a browser, which lets the sign-up test
  // check the exact URL and then play the user's part itself.
  core::Result<void> OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    return core::Ok();
  }
  // Returns a copy in the order of emission. The caller can walk it without the lock while a
  // worker goes on emitting, but it is a snapshot: a test that expects later events has to ask
  // again.
  std::vector<Event> Events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::vector<std::string> URLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  // Mutable because the const readers above have to lock it as well.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> raw_;
  std::vector<std::string> urls_;
};

// Short deadlines keep the tests that meet an absent or slow Master Node down to seconds. The
// worker logger is passed in so that the App writes to the same logger the fixture's capture is
// attached to.
AppOptions fastOptions(const std::shared_ptr<core::Logger>& worker) {
  AppOptions o;
  o.Mining.RegisterDeadline = 3s;
  o.Mining.ReconnectRegisterDeadline = 3s;
  o.Mining.GetTaskDeadline = 3s;
  o.Mining.SubmitDeadline = 5s;
  o.Mining.AbandonDeadline = 3s;
  o.WorkerLogger = worker;
  return o;
}

// Each test gets a private home folder, a settings map and a list of Apps. Several Apps in one
// test share the folder, which is how a restart of the client is played: the first App writes the
// session, settings or totals, and the next one reads them back. The map stands in for the
// client's settings, while HOME and XDG_CONFIG_HOME are set in the real process environment.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must point into the temporary folder before the first App exists, because
    // sessions, node id, settings and totals are stored below it. Without this the tests would
    // read and overwrite the files of the person running them.
    env_.Set("HOME", home_.path());
    env_.Set("XDG_CONFIG_HOME", home_.Join("config"));
    worker_ = core::NewWorkerLogger();
    workerLog_ = std::make_unique<LogCapture>(*worker_);
    stdLog_ = std::make_unique<LogCapture>(core::StdLogger());
  }
  // Stops the workers and waits for background work, such as enrolment, before any App is
  // destroyed, so that nothing still runs against an App, a logger or a folder that is about to
  // go. The loop also covers Apps that were never started or never mined, so StopMining has to
  // cope with both.
  void TearDown() override {
    for (auto& a : apps_) {
      a->StopMining();
      a->waitForBackgroundTasks();
    }
    apps_.clear();
  }

  // The options of a client started with settings_ as its environment.
  AppOptions options() const {
    // The settings map is read at this call. A test therefore changes settings_ first and makes
    // the App afterwards; an App that already exists keeps the configuration it was built with.
    AppOptions o = fastOptions(worker_);
    o.Config = config::Read(config::LookupIn(settings_));
    return o;
  }
  // A new App, as after a start of the client; started (session restored) unless told otherwise.
  App& newApp(bool start = true) {
    // The App and its runtime are appended together so that runtime() belongs to the newest App.
    // The returned reference stays valid when more Apps follow, because the vector moves the
    // unique_ptr and not the App. With start set to false the App has no runtime or context, which
    // is the state behind the "app not ready" answers.
    apps_.push_back(std::make_unique<App>(options()));
    runtimes_.push_back(std::make_shared<RecordingRuntime>());
    if (start) apps_.back()->startup(core::Context::Background(), runtimes_.back());
    return *apps_.back();
  }
  // Refers to the runtime added last, so after another newApp() the events of the earlier App are
  // no longer reached through it. At least one App must have been made through newApp(), or its
  // runtime added by hand, before this is called.
  RecordingRuntime& runtime() { return *runtimes_.back(); }

  // Sets the account API and the task channel together, which makes Login a checked cloud sign-in.
  // Tests that set only the gRPC address get a worker that can mine while Login stays local and
  // accepts any non-empty password.
  void useMaster(const DevMaster& dm) {
    settings_["ZELVORANT_MASTER_NODE_API_URL"] = dm.BaseURL();
    settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  }
  // The folder name is in lower case here, while the node id is read from a folder spelled
  // ZELVORANT-HELM. On a case-sensitive file system these are two folders.
  std::string sessionPath() const { return home_.Join("config/zelvorant-helm/session.json"); }

  // An account with a complete registration (every profile field given), through the account API.
  static void registerAccount(const DevMaster& dm, const std::string& email, const std::string& password) {
    auto port = dm.BaseURL().substr(dm.BaseURL().rfind(':') + 1);
    httplib::Client c("127.0.0.1", std::stoi(port));
    core::Json body = {{"email", email}, {"password", password}, {"first_name", "Ada"},
                       {"last_name", "Lovelace"}, {"phone", "+44 1"}, {"region", "EU"}};
    auto res = c.Post("/v1/auth/register", body.dump(), "application/json");
    // A failed ASSERT returns from this helper and not from the test that called it. The failure
    // is still recorded, and the macro compiles here because the helper returns void.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }

  EnvGuard env_;  // HOME and the configuration folder
  // The client's settings as its environment would give them; read by each new App.
  std::map<std::string, std::string> settings_;
  TempDir home_;
  std::shared_ptr<core::Logger> worker_;
  // Declared after worker_ because it refers to that logger: members are destroyed in reverse
  // order, so the capture goes first and the logger after it.
  std::unique_ptr<LogCapture> workerLog_;
  std::unique_ptr<LogCapture> stdLog_;
  std::vector<std::unique_ptr<App>> apps_;
  std::vector<std::shared_ptr<RecordingRuntime>> runtimes_;
};

// ---- package helpers ----

TEST(HelpersTest, HumanizeOllamaPullStatus) {
  struct Case {
    const char* status;
    const char* sentence;
  };
  // The pairs fix how loosely each word is matched. Case and surrounding blanks are ignored
  // throughout; "manifest" counts anywhere in the text and "downloading" also with a digest behind
  // it, but "success" has to be the whole text, so "success!" falls through to the general
  // sentence. That sentence also serves the empty status and a bare layer name.
  const Case cases[] = {
      {"pulling manifest", "Fetching model manifest…"},
      {"  Writing MANIFEST ", "Fetching model manifest…"},
      {"downloading", "Downloading model weights…"},
      {"Downloading sha256:abc", "Downloading model weights…"},
      {"verifying sha256 digest", "Verifying model integrity…"},
      {"success", "Finalizing…"},
      {" SUCCESS\n", "Finalizing…"},
      {"success!", "Preparing the model…"},
      {"pulling 6a0746a1ec1a", "Preparing the model…"},
      {"", "Preparing the model…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(humanizeOllamaPullStatus(c.status), c.sentence);
  }
}

// Each key changes its own field only; a bad key or value changes nothing.
TEST(HelpersTest, ProfileFieldRules) {
  // The starting profile for every case and the expected result of each refusal. Its region is in
  // upper case and stays so, which shows that a change to another field does not rewrite it.
  const UserProfileDTO base{"Ada", "Lovelace", "+44 1", "EU", "ada@example.com"};
  struct Case {
    const char* key;
    const char* value;
    UserProfileDTO want;  // base when refused
    const char* err;      // empty: accepted
  };
  // Accepted values are normalised: " Grace " is trimmed and "OC" is stored as "oc". An empty
  // value clears the field. The refused phones each break one rule: "abc" has no digits, "123" has
  // three where four are needed, and "1+2345" has enough digits but a plus that is not at the
  // start. The messages are compared in full, so changing their wording means changing it here
  // too.
  const Case cases[] = {
      {"first", " Grace ", {"Grace", "Lovelace", "+44 1", "EU", "ada@example.com"}, ""},
      {"last", "", {"Ada", "", "+44 1", "EU", "ada@example.com"}, ""},
      {"phone", "+1 (555) 010-0199", {"Ada", "Lovelace", "+1 (555) 010-0199", "EU", "ada@example.com"}, ""},
      {"phone", "", {"Ada", "Lovelace", "", "EU", "ada@example.com"}, ""},
      {"region", "OC", {"Ada", "Lovelace", "+44 1", "oc", "ada@example.com"}, ""},
      {"region", "", {"Ada", "Lovelace", "+44 1", "", "ada@example.com"}, ""},
      {"phone", "abc", base, "phone \"abc\" is not a phone number: 4 to 20 digits, with spaces, + at the start, - ( ) . allowed"},
      {"phone", "1+2345", base, "phone \"1+2345\" is not a phone number: 4 to 20 digits, with spaces, + at the start, - ( ) . allowed"},
      {"phone", "123", base, "phone \"123\" is not a phone number: 4 to 20 digits, with spaces, + at the start, - ( ) . allowed"},
      {"region", "US", base, "unknown region \"US\" (one of af, as, eu, na, sa, oc, me)"},
      {"nickname", "x", base, "unknown profile key \"nickname\" (first, last, phone, region)"},
      {"first", "a\nb", base, "first holds control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // A fresh copy for each case, so an accepted change cannot leak into the next one and a
    // refused change can be compared with the untouched base.
    UserProfileDTO p = base;
    auto r = SetProfileField(p, c.key, c.value);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err);
    // Comparing the JSON forms covers every field that the profile serialises, so a key that also
    // touched a neighbouring field would show up.
    EXPECT_EQ(p.ToJSON(), c.want.ToJSON());
  }
  // The list the window offers, read from the same file.
  ASSERT_EQ(ProfileRegions().size(), 7u);
  EXPECT_EQ(ProfileRegions().front(), (std::pair<std::string, std::string>{"af", "Africa"}));
}

TEST(HelpersTest, RegistrationRules) {
  struct Case {
    const char* status;
    bool complete;
  };
  // The status is trimmed and compared without regard to case, but as a whole word: "complete" is
  // not "completed" and counts as unfinished, as does the empty text.
  const Case cases[] = {{"completed", true}, {"  COMPLETED\t", true}, {"Completed", true},
                        {"pending", false},  {"complete", false},     {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(mlmRegCompleteFromAPI(c.status), c.complete);
  }
}

TEST(HelpersTest, TaskChannelIsEncryptedOnlyOverTLS) {
  struct Case {
    const char* grpc;  // nullptr: unset
    const char* addr;
    bool encrypted;
  };
  // Encryption follows from the https scheme alone, read without regard to case or surrounding
  // blanks. Port 443 does not imply it, and neither does an address without a scheme. The last
  // case fixes the precedence: the gRPC setting wins over the address setting, so the https
  // address beside it does not make the channel count as encrypted.
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"127.0.0.1:8080", nullptr, false},
      {"http://master.example:443", nullptr, false},
      {" https://master.example:443 ", nullptr, true},
      {"HTTPS://master.example", nullptr, true},
      {nullptr, "https://master.example:8443", true},
      {"master.example:443", "https://ignored.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.grpc ? c.grpc : "(unset)") + " / " + (c.addr ? c.addr : "(unset)"));
    std::map<std::string, std::string> settings;
    // A nullptr leaves the key out of the map altogether, so that an absent setting is tested
    // rather than an empty one.
    if (c.grpc) settings["ZELVORANT_MASTER_NODE_GRPC_URL"] = c.grpc;
    if (c.addr) settings["ZELVORANT_MASTER_ADDR"] = c.addr;
    AppOptions options;
    options.Config = config::Read(config::LookupIn(settings));
    // No startup is needed: the answer comes from the configuration, so the interface can ask for
    // it before any connection exists.
    App app(options);
    TaskChannelDTO ch = app.TaskChannel();
    EXPECT_EQ(ch.Encrypted, c.encrypted);
    EXPECT_EQ(ch.Target, options.Config.MasterGRPCAddr);
    auto j = core::Json::parse(ch.ToJSON());
    EXPECT_EQ(j["encrypted"], c.encrypted);
  }
}

TEST(DTOTest, JSONForms) {
  // Whole strings are compared, so the order of the keys and the choice of omitted keys are part
  // of the contract with the interface. An empty restoreError or endedEmail is left out, while an
  // empty verification is still written, as the second case shows.
  EXPECT_EQ((SessionDTO{true, "a@b.c", "u1", false, kVerifiedByServer, "", ""}.ToJSON()),
            R"({"loggedIn":true,"email":"a@b.c","mlmUserId":"u1","mlmRegistrationReady":false,)"
            R"("verification":"verified"})");
  EXPECT_EQ((SessionDTO{false, "", "", false, "", "the saved session in /x could not be read: bad", ""}.ToJSON()),
            R"({"loggedIn":false,"email":"","mlmUserId":"","mlmRegistrationReady":false,"verification":"",)"
            R"("restoreError":"the saved session in /x could not be read: bad"})");
  EXPECT_EQ((RegistrationPollDTO{false, "u1", ""}.ToJSON()), R"({"complete":false,"userId":"u1"})");
  EXPECT_EQ((RegistrationPollDTO{false, "", "No express enrollment in progress"}.ToJSON()),
            R"({"complete":false,"userId":"","message":"No express enrollment in progress"})");
  EXPECT_EQ((HardwareProfileDTO{"Linux", "N/A", 8, 420}.ToJSON()),
            R"({"os":"Linux","gpu_model":"N/A","vram_gb":8,"hardware_score":420})");
  // The optional keys model, showRepair, completed and total are left out here, where they are
  // empty, false or zero. The two cases below add them in turn. The percentage is written as a
  // double with enough digits to read back the same value, hence 33.333333333333336 for 100.0 / 3.
  EXPECT_EQ((PreparePayload{"skipped_mock", 100, "m", "", false}.ToJSON()),
            R"({"phase":"skipped_mock","percent":100,"message":"m"})");
  EXPECT_EQ((PreparePayload{"pulling", 100.0 / 3, "x", "m:1", true}.ToJSON()),
            R"({"phase":"pulling","percent":33.333333333333336,"message":"x","model":"m:1","showRepair":true})");
  EXPECT_EQ((PreparePayload{"pulling", 25, "x", "m:1", false, 250, 1000}.ToJSON()),
            R"({"phase":"pulling","percent":25,"message":"x","model":"m:1","completed":250,"total":1000})");
  // A summary that was never filled writes null for both node lists and not an empty array, so a
  // reader of this JSON has to accept null there.
  NetworkSummaryDTO empty;
  EXPECT_EQ(empty.ToJSON(),
            R"({"active_nodes":0,"registered_nodes":0,"total_network_score":0,"assignments_in_progress":0,)"
            R"("avg_uptime_pct":0,"estimated_daily_usd":0,"estimated_hourly_usd":0,"active_window_seconds":0,)"
            R"("total_tokens_generated":0,"token_rate_usd":0,"token_earnings_usd":0,"nodes":null,)"
            R"("downline_nodes":null})");
}

// ---- sign-in ----

TEST_F(AppTest, LocalOnlySignIn) {
  {
    App& app = newApp();
    // No Master Node is configured in this block, so any non-empty password signs in and the
    // session is marked as not verified. The e-mail loses its surrounding blanks but keeps its
    // capitals, since it is shown to the user.
    ASSERT_TRUE(app.Login("  Ada@Example.com ", "x").ok());
    SessionDTO s = app.Session();
    EXPECT_TRUE(s.LoggedIn);
    EXPECT_EQ(s.Email, "Ada@Example.com");
    EXPECT_EQ(s.MlmUserID, "");
    EXPECT_TRUE(s.MlmRegistrationReady);
    EXPECT_EQ(s.Verification, "local, not verified");
    // The key has to be present and not null even for a local session, so the interface can tell
    // an unverified sign-in from a verified one.
    EXPECT_NE(core::Json::parse(s.ToJSON())["verification"], nullptr);
    EXPECT_TRUE(stdLog_->Has("[ZELVORANT] signed in as Ada@Example.com: local, not verified"));
    // Kept for the next start: the e-mail and no token.
    EXPECT_EQ(*core::ReadFile(sessionPath()), "{\n  \"version\": 2,\n  \"local_email\": \"Ada@Example.com\"\n}");
    {
      // The second App starts in the same home folder and restores the session from the file while
      // the first is still alive. The restored session keeps the mark "local, not verified", so a
      // restart does not turn it into a checked one.
      App& next = newApp();
      SessionDTO again = next.Session();
      EXPECT_TRUE(again.LoggedIn);
      EXPECT_EQ(again.Email, "Ada@Example.com");
      EXPECT_EQ(again.Verification, "local, not verified");
    }

    // Cloud features are refused for want of a session token.
    auto profile = app.GetUserProfile();
    // Reading the profile of a local session succeeds with the e-mail and empty fields, while
    // changing it or asking for the network is refused, because those need the Master Node.
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(profile->Email, "Ada@Example.com");
    EXPECT_EQ(profile->FirstName + profile->LastName + profile->Phone + profile->Region, "");
    EXPECT_EQ(app.UpdateProfile("a", "b", "c", "d").error().message(),
              "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in");
    EXPECT_EQ(app.GetNetworkSummary().error().message(),
              "cloud session required — set ZELVORANT_MASTER_NODE_API_URL and sign in with a synced account");
    // This call has no error channel; the reason it could not ask comes back in the Message of the
    // poll result.
    EXPECT_EQ(app.RefreshRegistrationStatus().Message, "Sign in required to check registration status");
    app.Logout();
    EXPECT_FALSE(app.Session().LoggedIn);
    EXPECT_EQ(app.Session().Verification, "");
    EXPECT_FALSE(core::IsFile(sessionPath()));
    // Once the file is gone a new start has nothing to restore, so the sign-out outlasts the App
    // that made it.
    EXPECT_FALSE(newApp().Session().LoggedIn);
  }

  // A configured API that answers 404 is an error naming it, never a sign-in without a check.
  DevMaster noAuth({"--no-auth-api"});
  ASSERT_TRUE(noAuth.ok());
  // This setting also supplies the account API's address. With it set, the client is no longer in
  // local mode, and a missing sign-in service must end in an error instead of falling back to a
  // local session.
  settings_["ZELVORANT_REGISTRATION_HTTP_ADDR"] = noAuth.BaseURL();
  App& app = newApp();
  auto r = app.Login("ada@example.com", "wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the Master Node at " + noAuth.BaseURL() +
                                     " has no sign-in service (HTTP 404): master auth API not available");
  EXPECT_FALSE(app.Session().LoggedIn);
  EXPECT_EQ(noAuth.Counter("logins"), 0);
}

TEST_F(AppTest, LoginFailuresChangeNothing) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "ada@example.com", kPassword);
  App& app = newApp();
  struct Case {
    const char* name;
    std::string email, password, prefix;
  };
  // Each message is matched by its beginning, because the text after "login HTTP 401: " comes from
  // the server. The last case shows that the password is not trimmed: a single blank is not
  // treated as empty but is sent and rejected there, since blanks can be part of a password.
  const Case cases[] = {
      {"empty email", "", "x", "email and password are required"},
      {"empty password", "ada@example.com", "", "email and password are required"},
      {"wrong password", "ada@example.com", "wrong", "login HTTP 401: "},
      {"a blank password reaches the Master Node", "ada@example.com", " ", "login HTTP 401: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = app.Login(c.email, c.password);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with". The same idiom is used throughout these tests.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    EXPECT_FALSE(app.Session().LoggedIn);
  }
  EXPECT_FALSE(core::IsFile(sessionPath()));

  // Unreachable: said as such, with the address and the cause; state unchanged.
  std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  settings_["ZELVORANT_MASTER_NODE_API_URL"] = closed;
  App& away = newApp();
  auto r = away.Login("ada@example.com", kPassword);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("cannot reach the Master Node at " + closed + ": Post \"" + closed, 0), 0u)
      << r.error().message();
  EXPECT_FALSE(away.Session().LoggedIn);
  // The password here is longer than eight characters so that it passes the local length check and
  // the call really gets as far as the network.
  auto signup = away.LoginExpress("ada@example.com", "long enough");
  ASSERT_FALSE(signup.ok());
  EXPECT_EQ(signup.error().message().rfind("cannot reach the Master Node at " + closed + ": ", 0), 0u)
      << signup.error().message();
}

TEST_F(AppTest, ASessionThatCannotBeSavedIsNoSignIn) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "ada@example.com", kPassword);
  // The session's folder is taken by a file, so the token cannot be written.
  ASSERT_TRUE(core::MkdirAll(home_.Join("config"), 0700).ok());
  ASSERT_TRUE(core::WriteFileAtomic(home_.Join("config/zelvorant-helm"), "x", 0600).ok());
  App& app = newApp();
  // The password is correct, so the Master Node opens a session before the client tries to write
  // it down. Only the save fails, which is why the client has something to take back and the
  // logout counter below reaches one.
  auto r = app.Login("ada@example.com", kPassword);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("sign-in not kept: the session could not be saved to " + sessionPath() + ": ", 0),
            0u)
      << r.error().message();
  EXPECT_FALSE(app.Session().LoggedIn);
  // The session the server opened is ended again, not left behind.
  EXPECT_EQ(dm.Counter("logouts"), 1);
}

TEST_F(AppTest, AFailedRestoreIsToldNotHidden) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "ada@example.com", kPassword);

  // A damaged session file: every call that needs the sign-in names the file.
  ASSERT_TRUE(core::MkdirAll(home_.Join("config/zelvorant-helm"), 0700).ok());
  ASSERT_TRUE(core::WriteFileAtomic(sessionPath(), "{not json", 0600).ok());
  {
    App& app = newApp();
    SessionDTO s = app.Session();
    EXPECT_FALSE(s.LoggedIn);
    std::string want = "the saved session in " + sessionPath() + " could not be read: ";
    EXPECT_EQ(s.RestoreError.rfind(want, 0), 0u) << s.RestoreError;
    // All three calls return the restore error word for word. A plain "not logged in" would hide
    // from the user that a saved session exists but could not be read.
    EXPECT_EQ(app.StartMining().error().message(), s.RestoreError);
    EXPECT_EQ(app.GetUserProfile().error().message(), s.RestoreError);
    EXPECT_EQ(app.GetNetworkSummary().error().message(), s.RestoreError);
    // The damaged file is left in place by the failed restore and by the refused calls; it is the
    // successful sign-in below that overwrites it.
    EXPECT_TRUE(core::IsFile(sessionPath()));
    // Signing in again replaces the damaged file and the message.
    ASSERT_TRUE(app.Login("ada@example.com", kPassword).ok());
    EXPECT_EQ(app.Session().RestoreError, "");
  }

  // A Master Node too slow to confirm the saved session: the real cause, not "sign in".
  ASSERT_TRUE(dm.Faults({{"delay_ms", {{"/v1/auth/me", 3000}}}}));
  AppOptions slow = options();
  slow.RestoreTimeout = 300ms;
  apps_.push_back(std::make_unique<App>(slow));
  App& app = *apps_.back();
  app.startup(core::Context::Background(), std::make_shared<RecordingRuntime>());
  auto net = app.GetNetworkSummary();
  ASSERT_FALSE(net.ok());
  EXPECT_EQ(net.error().message().rfind("the saved session could not be checked with the Master Node at " +
                                            dm.BaseURL() + ": Get \"",
                                        0),
            0u)
      << net.error().message();
  EXPECT_NE(net.error().message().find("deadline exceeded"), std::string::npos) << net.error().message();
  // A timeout says nothing about whether the session is still valid, so the file stays for the
  // next start.
  EXPECT_TRUE(core::IsFile(sessionPath()));
}

TEST_F(AppTest, CloudLoginEnrolsAndTheSessionIsRestored) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "Ada@Example.com", kPassword);
  // With this switch unset a registration counts as complete at once. Setting it to "0" makes the
  // ready flag below depend on the account that registerAccount completed.
  settings_["ZELVORANT_SKIP_MLM_LIGHT_REGISTER"] = "0";

  App& app = newApp();
  ASSERT_TRUE(app.Login("ada@example.com", kPassword).ok());
  SessionDTO s = app.Session();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.Email, "Ada@Example.com");  // as the server returned it
  EXPECT_FALSE(s.MlmUserID.empty());
  EXPECT_TRUE(s.MlmRegistrationReady);
  ASSERT_TRUE(core::IsFile(sessionPath()));

  // Enrolment reached the Master Node with the node id and the hardware profile.
  app.waitForBackgroundTasks();
  auto node = core::ReadFile(home_.Join("config/ZELVORANT-HELM/node_id"));
  ASSERT_TRUE(node.ok());
  auto hw = app.GetHardwareProfile();
  ASSERT_TRUE(hw.ok());
  auto devices = dm.State()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // The device is compared field by field with what the client reports about itself, so the
  // enrolment has to carry this computer's own node id and hardware values.
  EXPECT_EQ(devices[0]["node_id"], *node);
  EXPECT_EQ(devices[0]["enrolled"], true);
  EXPECT_EQ(devices[0]["owner_email"], "Ada@Example.com");
  EXPECT_EQ(devices[0]["os"], hw->OS);
  EXPECT_EQ(devices[0]["gpu_model"], hw->GPUModel);
  EXPECT_EQ(devices[0]["hardware_score"], hw->HardwareScore);
  EXPECT_EQ(dm.Counter("enrollments"), 1);

  // A new start restores the session without a password.
  App& again = newApp();
  SessionDTO restored = again.Session();
  EXPECT_TRUE(restored.LoggedIn);
  EXPECT_EQ(restored.Email, "Ada@Example.com");
  EXPECT_EQ(restored.MlmUserID, s.MlmUserID);
  again.waitForBackgroundTasks();
  // A restored session enrols again, which gives the second enrolment. The node id comes from the
  // same file both times, so the Master Node still knows one device, as registered_nodes shows
  // further down.
  EXPECT_EQ(dm.Counter("enrollments"), 2);

  // Profile and network summary of a cloud session.
  ASSERT_TRUE(again.UpdateProfile("Grace", "Hopper", "+1 555", "US").ok());
  auto profile = again.GetUserProfile();
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->FirstName, "Grace");
  EXPECT_EQ(profile->LastName, "Hopper");
  EXPECT_EQ(profile->Phone, "+1 555");
  EXPECT_EQ(profile->Region, "US");
  EXPECT_EQ(profile->Email, "Ada@Example.com");
  auto summary = again.GetNetworkSummary();
  ASSERT_TRUE(summary.ok()) << summary.error().message();
  auto j = core::Json::parse(summary->ToJSON());
  EXPECT_EQ(j["registered_nodes"], 1);
  ASSERT_TRUE(j["nodes"].is_array());
  EXPECT_EQ(j["nodes"][0]["id"], *node);
  EXPECT_TRUE(j["downline_nodes"].is_null());

  // Sign-out ends the session at the Master Node and on disk.
  again.Logout();
  EXPECT_FALSE(again.Session().LoggedIn);
  EXPECT_FALSE(core::IsFile(sessionPath()));
  EXPECT_EQ(dm.Counter("logouts"), 1);
  EXPECT_FALSE(newApp().Session().LoggedIn);
}

TEST_F(AppTest, RestoreRemovesTheFileOnlyOn401) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "ada@example.com", kPassword);
  // This App exists to leave a session file behind. Each newApp() below starts from that file, and
  // its startup has finished the restore by the time Session() is asked.
  ASSERT_TRUE(newApp().Login("ada@example.com", kPassword).ok());
  ASSERT_TRUE(core::IsFile(sessionPath()));

  // Master Node unreachable: signed out, file kept for the next start.
  {
    // The reachable address is kept aside and put back at the end of the block, because the two
    // following cases need the Master Node to answer.
    std::string reachable = settings_["ZELVORANT_MASTER_NODE_API_URL"];
    settings_["ZELVORANT_MASTER_NODE_API_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
    EXPECT_FALSE(newApp().Session().LoggedIn);
    EXPECT_TRUE(core::IsFile(sessionPath()));
    settings_["ZELVORANT_MASTER_NODE_API_URL"] = reachable;
  }
  // No account API: file kept.
  ASSERT_TRUE(dm.Faults({{"auth_api_absent", true}}));
  EXPECT_FALSE(newApp().Session().LoggedIn);
  EXPECT_TRUE(core::IsFile(sessionPath()));
  // Rejected with 401: file removed.
  ASSERT_TRUE(dm.Faults({{"auth_api_absent", false}, {"sessions_invalid", true}}));
  EXPECT_FALSE(newApp().Session().LoggedIn);
  EXPECT_FALSE(core::IsFile(sessionPath()));
}

// A session the Master Node no longer accepts ends here at the first call that meets the 401:
// signed out (the file too), the worker stopped, the e-mail kept for the sign-in form.
TEST_F(AppTest, ExpiredSessionEndsTheSessionHere) {
  // No tasks are queued, and inference is in mock mode, so the worker merely listens. The one
  // thing that can stop it in this test is the end of the session.
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  registerAccount(dm, "ada@example.com", kPassword);
  App& app = newApp();
  EXPECT_EQ(app.GetNetworkSummary().error().message(), "sign in to view your network");
  EXPECT_EQ(app.GetUserProfile().error().message(), "sign in to view your profile");

  struct Case {
    const char* name;
    std::function<core::Error(App&)> call;
  };
  const Case cases[] = {
      {"profile", [](App& a) { return a.GetUserProfile().error(); }},
      {"network", [](App& a) { return a.GetNetworkSummary().error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the fault from the previous round, since otherwise the sign-in that follows could not
    // give a working session.
    ASSERT_TRUE(dm.Faults({{"sessions_invalid", false}}));
    ASSERT_TRUE(app.Login("ada@example.com", kPassword).ok());
    ASSERT_TRUE(app.StartMining().ok());
    ASSERT_TRUE(core::IsFile(sessionPath()));
    // The session is invalidated after the sign-in and after the worker has started, so the client
    // still believes in it and learns of the end from the call under test.
    ASSERT_TRUE(dm.Faults({{"sessions_invalid", true}}));
    // Never an empty profile the form would save, never a raw 401.
    core::Error err = c.call(app);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "Your session has ended — sign in again");
    EXPECT_TRUE(IsSessionRejected(err));
    SessionDTO s = app.Session();
    EXPECT_FALSE(s.LoggedIn);
    EXPECT_EQ(s.EndedEmail, "ada@example.com");
    EXPECT_EQ(core::Json::parse(s.ToJSON())["endedEmail"], "ada@example.com");
    EXPECT_FALSE(core::IsFile(sessionPath()));
    // Both flags have to be down as soon as the failing call has returned, with no waiting: ending
    // the session stops the worker as part of that call.
    auto st = app.GetMiningStatus();
    EXPECT_FALSE(st.Connected || st.Listening) << "the worker stops with the session";
    auto ended = runtime().Events("session:ended");
    ASSERT_FALSE(ended.empty()) << "the window is told";
    // The runtime collects events across both rounds, so the newest one is checked. The payload
    // carries the e-mail because the session itself has already been cleared.
    EXPECT_EQ(ended.back().payload, core::Json::parse(R"({"email":"ada@example.com"})"));
    // What follows is a signed-out client's answer, not a second ending.
    EXPECT_EQ(app.GetNetworkSummary().error().message(), "sign in to view your network");
  }
  // A new sign-in forgets the ended one.
  ASSERT_TRUE(dm.Faults({{"sessions_invalid", false}}));
  ASSERT_TRUE(app.Login("ada@example.com", kPassword).ok());
  EXPECT_EQ(app.Session().EndedEmail, "");
  app.Logout();
  settings_.erase("ZELVORANT_MASTER_NODE_API_URL");
  EXPECT_EQ(newApp().GetNetworkSummary().error().message(), "sign in to view your network");
}

// ---- express sign-up ----

TEST_F(AppTest, ExpressSignupThroughThePortal) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  settings_["ZELVORANT_SKIP_MLM_LIGHT_REGISTER"] = "0";
  // The configured portal address already has an e-mail and a language in its query. This tests
  // that opening it replaces the first and keeps the second.
  settings_["ZELVORANT_MLM_COMPLETE_REGISTRATION_URL"] = dm.PortalURL() + "?email=old%40x&lang=en";

  // An App without startup has no runtime to open a browser with, so the request is refused before
  // any address is built.
  App& early = newApp(false);
  EXPECT_EQ(early.OpenExpressCompleteRegistration("x@y.z").error().message(), "app not ready");

  App& app = newApp();
  EXPECT_EQ(app.PollExpressRegistrationStatus().Message, "No express enrollment in progress");
  EXPECT_EQ(app.CompleteExpressRegistration("pw").error().message(), "no express enrollment in progress");
  EXPECT_EQ(app.LoginExpress("a+b@example.com", "1234567").error().message(),
            "password must be at least 8 characters");
  EXPECT_EQ(app.LoginExpress("", "12345678").error().message(), "email and password are required");

  // Starts an enrolment without signing in. The session then holds the e-mail and the user id but
  // LoggedIn stays false and nothing is written to disk, so a restart at this point would not find
  // a half-finished account.
  ASSERT_TRUE(app.LoginExpress("  a+b@example.com ", "12345678").ok());
  SessionDTO pending = app.Session();
  EXPECT_FALSE(pending.LoggedIn);
  EXPECT_EQ(pending.Email, "a+b@example.com");
  EXPECT_FALSE(pending.MlmUserID.empty());
  EXPECT_FALSE(pending.MlmRegistrationReady);
  EXPECT_FALSE(core::IsFile(sessionPath()));

  ASSERT_TRUE(app.OpenExpressCompleteRegistration(" a+b@example.com ").ok());
  ASSERT_EQ(runtime().URLs().size(), 1u);
  const std::string url = runtime().URLs()[0];
  // The plus sign has to be written as %2B: a bare plus in a query is commonly read as a blank,
  // and the portal would look for the wrong account. The address is trimmed first, and lang=en
  // keeps its place behind the e-mail.
  EXPECT_EQ(url, dm.PortalURL() + "?email=a%2Bb%40example.com&lang=en");

  RegistrationPollDTO poll = app.PollExpressRegistrationStatus();
  EXPECT_FALSE(poll.Complete);
  EXPECT_EQ(poll.UserID, pending.MlmUserID);
  EXPECT_EQ(poll.Message, "");
  // The password is the right one, so this refusal shows that the state of the registration is
  // checked as well as the password.
  EXPECT_EQ(app.CompleteExpressRegistration("12345678").error().message(),
            "registration is still pending — complete your profile in the Office portal first");

  // The user completes the portal page the client opened.
  auto port = dm.BaseURL().substr(dm.BaseURL().rfind(':') + 1);
  httplib::Client browser("127.0.0.1", std::stoi(port));
  // The HTTP client is already bound to host and port, so the opened address is cut down to its
  // path and query, beginning at "/complete-registration".
  auto page = browser.Get(url.substr(url.find("/complete-registration")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto sent = browser.Post("/complete-registration",
                           httplib::Params{{"email", "a+b@example.com"}, {"first_name", "Ada"},
                                           {"last_name", "Lovelace"}, {"phone", "1"}, {"region", "EU"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);

  // Polling picks up the completed page and sets the ready flag, but does not sign in. That takes
  // the password, which CompleteExpressRegistration asks for in the next step.
  poll = app.PollExpressRegistrationStatus();
  EXPECT_TRUE(poll.Complete);
  EXPECT_TRUE(app.Session().MlmRegistrationReady);
  EXPECT_FALSE(app.Session().LoggedIn);

  // A wrong password fails without throwing away the enrolment in progress, which is why the
  // second attempt can succeed without a new sign-up.
  EXPECT_FALSE(app.CompleteExpressRegistration("wrong-password").ok());
  ASSERT_TRUE(app.CompleteExpressRegistration("12345678").ok());
  SessionDTO done = app.Session();
  EXPECT_TRUE(done.LoggedIn);
  EXPECT_TRUE(done.MlmRegistrationReady);
  EXPECT_EQ(done.MlmUserID, pending.MlmUserID);
  EXPECT_TRUE(core::IsFile(sessionPath()));
  app.waitForBackgroundTasks();
  // The one enrolment belongs to the completed sign-in. The pending phase, with its polls and
  // refused attempts, caused none.
  EXPECT_EQ(dm.Counter("enrollments"), 1);

  RegistrationPollDTO refreshed = app.RefreshRegistrationStatus();
  EXPECT_TRUE(refreshed.Complete);
  EXPECT_EQ(refreshed.UserID, pending.MlmUserID);

  // The same email again: the vendor's duplicate verdict, unchanged.
  auto dup = app.LoginExpress("a+b@example.com", "12345678");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find("already registered"), std::string::npos) << dup.error().message();
}

TEST_F(AppTest, ExpressPollSwitches) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  struct Case {
    const char* name;
    const char* pollOff;  // nullptr: unset
    const char* skip;
    bool completeAtOnce;
  };
  // The poll switch counts only as the exact text "1"; " 1" with a leading blank leaves polling
  // on. The third case leaves both switches unset and completes at once, so a test that wants to
  // see a pending registration has to set the skip switch to "0", as the first two cases do.
  const Case cases[] = {
      {"poll switched off", "1", "0", true},
      {"poll off with a blank is still on", " 1", "0", false},
      {"skip switch unset", nullptr, nullptr, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are cleared first, because a nullptr in the table means unset and the map
    // still holds the values of the case before.
    settings_.erase("ZELVORANT_REGISTRATION_POLL_OFF");
    settings_.erase("ZELVORANT_SKIP_MLM_LIGHT_REGISTER");
    if (c.pollOff) settings_["ZELVORANT_REGISTRATION_POLL_OFF"] = c.pollOff;
    if (c.skip) settings_["ZELVORANT_SKIP_MLM_LIGHT_REGISTER"] = c.skip;
    App& app = newApp();
    // One Master Node serves all the cases and refuses an e-mail that is already registered, so
    // each round uses its own: p0, p1 and p2.
    std::string email = "p" + std::to_string(n++) + "@example.com";
    ASSERT_TRUE(app.LoginExpress(email, "12345678").ok());
    auto poll = app.PollExpressRegistrationStatus();
    EXPECT_EQ(poll.Complete, c.completeAtOnce);
    // Where completion is assumed, the poll itself signs the user in; in the middle case the
    // session stays pending.
    EXPECT_EQ(app.Session().LoggedIn, c.completeAtOnce);
    if (c.completeAtOnce) {
      // Signed in without a token; completing still asks the Master Node.
      EXPECT_EQ(app.CompleteExpressRegistration("12345678").error().message(),
                "registration is still pending — complete your profile in the Office portal first");
      EXPECT_FALSE(core::IsFile(sessionPath()));
    }
  }
  settings_.erase("ZELVORANT_MASTER_NODE_API_URL");
  EXPECT_EQ(newApp().LoginExpress("q@example.com", "12345678").error().message(),
            "Express signup requires ZELVORANT_MASTER_NODE_API_URL (light-register is proxied by the master node; "
            "do not put the MLM vendor key in the client)");
}

TEST_F(AppTest, RegisterLeader) {
  DevMaster dm;
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  App& app = newApp();
  // A single empty field, here the region, is enough for the refusal, and it is decided before the
  // account exists: the sign-up below uses a different address and succeeds.
  EXPECT_EQ(app.RegisterLeader("a", "b", "c", "", "e@x", "p").error().message(), "all fields are required");
  ASSERT_TRUE(app.RegisterLeader("Ada", "Lovelace", "+44", "EU", "lead@example.com", kPassword).ok());
  EXPECT_TRUE(app.Session().LoggedIn);
  EXPECT_TRUE(core::IsFile(sessionPath()));
  app.Logout();
  // Taken email: signs in with the right password, reports the login failure otherwise.
  EXPECT_EQ(app.RegisterLeader("A", "L", "1", "EU", "lead@example.com", "wrong").error().message().rfind(
                "login HTTP 401: ", 0),
            0u);
  EXPECT_FALSE(app.Session().LoggedIn);
  ASSERT_TRUE(app.RegisterLeader("A", "L", "1", "EU", "lead@example.com", kPassword).ok());
  EXPECT_TRUE(app.Session().LoggedIn);
}

// A sign-in or sign-out made through one front end (the browser bridge) reaches the others (the
// window) as a "session:update" carrying the session; a refused sign-in changes nothing.
TEST_F(AppTest, SignInsAndSignOutsAreAnnouncedToEveryFrontEnd) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  useMaster(dm);
  registerAccount(dm, "ada@example.com", kPassword);
  App& app = newApp();
  // Reads the runtime again at each call, so the same helper gives the state before and after
  // every step of the test.
  auto sessions = [&] {
    std::vector<core::Json> out;
    for (const auto& e : runtime().Events(kEventSessionUpdate)) out.push_back(e.payload);
    return out;
  };

  ASSERT_FALSE(app.Login("ada@example.com", "wrong password").ok());
  EXPECT_TRUE(sessions().empty());
  ASSERT_TRUE(app.Login("ada@example.com", kPassword).ok());
  // Exactly one event for one sign-in. An App that announced twice, or announced on the refused
  // attempt above, would fail here.
  ASSERT_EQ(sessions().size(), 1u);
  // The payload is the same JSON that Session() returns, so a front end can take the event as the
  // new state without asking again.
  EXPECT_EQ(sessions()[0], core::Json::parse(app.Session().ToJSON()));
  EXPECT_EQ(sessions()[0]["loggedIn"], true);
  EXPECT_EQ(sessions()[0]["mlmRegistrationReady"], true);

  app.Logout();
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(sessions()[1]["loggedIn"], false);
}

// ---- mining control ----

TEST_F(AppTest, StartMiningRefusalsAndFailures) {
  // Nobody at the target.
  settings_["ZELVORANT_MASTER_ADDR"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  App& app = newApp();
  EXPECT_EQ(app.StartMining().error().message(), "not logged in");
  // A refusal before mining begins emits no report, so the interface does not flash a connecting
  // state for a user who is not signed in.
  EXPECT_TRUE(runtime().Events(kEventMiningUpdate).empty());

  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());  // local only
  {
    // The node identity cannot be stored: the configuration folder is a file.
    EnvGuard env;
    ASSERT_TRUE(core::WriteFile(home_.Join("blocked"), "", 0600).ok());
    env.Set("XDG_CONFIG_HOME", home_.Join("blocked"));
    auto r = app.StartMining();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("compute node id: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(runtime().Events(kEventMiningUpdate).empty());
  }
  // Nobody at the target: the handshake fails and the idle row reached the interface.
  auto r = app.StartMining();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("register worker: ", 0), 0u) << r.error().message();
  auto events = runtime().Events(kEventMiningUpdate);
  // Just two reports in all: the two refused attempts above added none, since the sign-in and the
  // node id are checked before the connecting report goes out. The second report matters to the
  // interface, which would otherwise stay on "Connecting".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["activityMessage"], "Connecting to Master Node…");
  EXPECT_EQ(events[1].payload["phase"], "idle");
  EXPECT_EQ(events[1].payload["activityMessage"], "Handshake failed");
}

// A policy change reaches the running worker at once and survives a restart of the client.
TEST_F(AppTest, MiningSettingsApplyToTheRunningWorkerAtOnce) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  // Only the task channel is configured, so the sign-in below is local and needs no account.
  settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  App& app = newApp();
  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());
  ASSERT_TRUE(app.StartMining().ok());
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().ActivityMessage.rfind("Listening… (queue", 0) == 0; }));

  // A whole-day window three days from now: today is outside it.
  static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static const char* const kLabels[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  // Adds three days and wraps round the week: on a Friday, (5 + 3) % 7 gives 1, which is Monday.
  // Three days of distance also keep the window shut if the test happens to run across midnight.
  int day = (today.tm_wday + 3) % 7;
  std::string schedule = std::string(kDays[day]) + " 00:00-24:00";
  auto set = app.SetMiningSettings(core::Json{{"schedule", schedule}}.dump());
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->Schedule, schedule);
  // The settings call returns once the change is stored, while the worker takes it up on its own
  // thread, so the pause has to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().Paused; }));
  mining::Status st = app.GetMiningStatus();
  // On a Friday this reads "Paused until Mon 00:00": the text names the next time the window
  // opens, with the day capitalised although the schedule is written in lower case.
  EXPECT_EQ(st.PausedReason, std::string("Paused until ") + kLabels[day] + " 00:00");
  EXPECT_EQ(st.ActivityMessage, st.PausedReason);
  auto events = runtime().Events(kEventMiningUpdate);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["paused"], true);
  EXPECT_EQ(events.back().payload["pausedReason"], st.PausedReason);

  // An empty schedule lifts the restriction and does not mean "no time at all", so the worker
  // resumes.
  ASSERT_TRUE(app.SetMiningSettings(R"({"schedule":""})").ok());
  ASSERT_TRUE(WaitUntil([&] { return !app.GetMiningStatus().Paused; }));
  EXPECT_EQ(app.GetMiningStatus().PausedReason, "");

  // Another process (zelvorant-node settings) rewrites the file: the running worker follows it.
  policy::SettingsFile other(home_.Join("config/zelvorant-helm/mining_settings.json"));
  // A second SettingsFile on the same path writes behind the App's back. It saves both values, so
  // the checks below can tell that the App took over the whole file and not just the schedule that
  // paused it.
  ASSERT_TRUE(other.Save(policy::Settings{.PauseOnBattery = false, .Schedule = schedule}).ok());
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().Paused; }));
  EXPECT_EQ(app.GetMiningSettings().Schedule, schedule);
  EXPECT_FALSE(app.GetMiningSettings().PauseOnBattery);
  ASSERT_TRUE(app.SetMiningSettings(R"({"schedule":""})").ok());
  ASSERT_TRUE(WaitUntil([&] { return !app.GetMiningStatus().Paused; }));
  app.StopMining();

  // A new client on this computer reads what was saved.
  ASSERT_TRUE(app.SetMiningSettings(R"({"idle_minutes":42})").ok());
  // Settings can be read without startup, so a window can show them before a session has been
  // restored.
  EXPECT_EQ(newApp(false).GetMiningSettings().IdleMinutes, 42);
}

// The heat guard on a fake sensor tree: a hot GPU gets no task, one cooled only into the margin gets
// none either, and one cooled below it mines again.
TEST_F(AppTest, MiningPausesWhileHotAndResumesOnceCool) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  const std::string hwmon = home_.Join("hwmon");
  // Builds or updates one fake GPU sensor. The kernel's hwmon files hold thousandths of a degree,
  // so 87 is written as "87000". The atomic write matters because the guard reads every 50 ms and
  // could otherwise meet a half-written number. The temperature must be set once before the App
  // starts, so that the first reading is already hot.
  auto gpu = [&](int celsius) {
    ASSERT_TRUE(core::MkdirAll(hwmon + "/hwmon0", 0700).ok());
    ASSERT_TRUE(core::WriteFileAtomic(hwmon + "/hwmon0/name", "amdgpu\n").ok());
    ASSERT_TRUE(core::WriteFileAtomic(hwmon + "/hwmon0/temp1_label", "edge\n").ok());
    ASSERT_TRUE(core::WriteFileAtomic(hwmon + "/hwmon0/temp1_input", std::to_string(celsius * 1000) + "\n").ok());
  };
  gpu(87);
  settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  settings_["ZELVORANT_HWMON_DIR"] = hwmon;
  // Names a folder that does not exist, so the real thermal zones of the computer running the test
  // cannot add readings of their own.
  settings_["ZELVORANT_THERMAL_DIR"] = home_.Join("no-thermal-zones");
  AppOptions o = options();
  // The intervals are cut to milliseconds, but their order is kept: several readings fall within
  // one minimum pause, and a paused worker checks again well before that pause is over.
  o.Policy.ThermalInterval = 50ms;
  o.Policy.HeatMinPause = 1500ms;
  o.Mining.PausedRecheck = 100ms;
  apps_.push_back(std::make_unique<App>(o));
  runtimes_.push_back(std::make_shared<RecordingRuntime>());
  App& app = *apps_.back();
  app.startup(core::Context::Background(), runtimes_.back());
  ASSERT_TRUE(app.SetMiningSettings(R"({"max_temperature_c":80})").ok());
  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());
  // The task is queued before mining starts, so it is there to be handed out the whole time. If
  // the worker asked for work while hot, tasks_assigned would show it.
  ASSERT_TRUE(dm.AddTasks({"while hot"}));
  ASSERT_TRUE(app.StartMining().ok());
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().Paused; }));
  EXPECT_EQ(app.GetMiningStatus().PausedReason, "Paused — too hot (GPU 87 °C, limit 80 °C)");

  // Cooled into the margin and held there past the minimum pause: still no task.
  gpu(76);
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().PausedReason == "Paused — too hot (GPU 76 °C, limit 80 °C)"; }));
  // Three seconds is twice the minimum pause of 1500 ms. The worker is therefore held back by the
  // temperature of 76 °C alone and not by time that has still to pass.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(dm.Counter("tasks_assigned"), 0);
    ASSERT_TRUE(app.GetMiningStatus().Paused);
    std::this_thread::sleep_for(100ms);
  }

  // One degree makes the difference: with a limit of 80 °C, 76 keeps the pause and 75 ends it.
  // This margin of five degrees stops the worker from switching on and off around the limit.
  gpu(75);
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().TasksCompleted >= 1; }));
  EXPECT_FALSE(app.GetMiningStatus().Paused);
  bool saw_hot = false;
  for (const auto& e : runtime().Events(kEventMiningUpdate)) {
    if (e.payload["pausedReason"] == "Paused — too hot (GPU 87 °C, limit 80 °C)") saw_hot = true;
  }
  EXPECT_TRUE(saw_hot);

  // The display's readings carry the temperatures the guard saw.
  auto report = core::Json::parse(app.GetThermalReadings().ToJSON());
  EXPECT_EQ(report["now"]["gpu_c"], 75);
  // The history begins with the oldest reading, so its first entry is still the 87 °C from before
  // the App was started.
  EXPECT_EQ(report["history"][0]["gpu_c"], 87);
}

// Closing the window ends the shell's context: a call in progress returns at once, and the
// shutdown that follows gives the running task back to the Master Node.
TEST_F(AppTest, ClosingTheShellEndsCallsAndGivesTheTaskBack) {
  // Both delays are a minute, far longer than any wait in this test that has to succeed. The task
  // therefore stays unfinished and the check stays blocked until something ends them from outside.
  OllamaStub stub({"OLLAMA_STUB_MODELS=m:1", "OLLAMA_STUB_DELAY_GENERATE_MS=60000", "OLLAMA_STUB_DELAY_TAGS_MS=60000"});
  ASSERT_TRUE(stub.ok());
  DevMaster dm({"--tasks", "1"});
  ASSERT_TRUE(dm.ok());
  settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  settings_["ZELVORANT_OLLAMA_HOST"] = stub.URL();
  settings_["ZELVORANT_OLLAMA_MODEL"] = "m:1";
  // The other tests start on a background context that does not end. Here the test keeps a handle
  // so that it can cancel the context as the shell does on close.
  auto shellCtx = core::Context::WithCancel(core::Context::Background());
  apps_.push_back(std::make_unique<App>(options()));
  App& app = *apps_.back();
  auto rt = std::make_shared<RecordingRuntime>();
  app.startup(shellCtx, rt);
  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());
  ASSERT_TRUE(app.StartMining().ok());
  ASSERT_TRUE(WaitUntil([&] { return !app.GetMiningStatus().CurrentTaskID.empty(); }));

  // A check held by the inference server (its model list answers after a minute).
  std::promise<core::Error> checked;
  std::thread call([&] { checked.set_value(app.CheckOllamaMiningPrerequisites().error()); });
  auto answer = checked.get_future();
  // A timeout is the wanted result: it shows that the call is really held by the server before the
  // shutdown starts. A call that had already failed would prove nothing.
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);

  // The shell's order on close: the worker is stopped, then the context ends.
  app.Shutdown();
  // The give-back goes out in the background (Stop does not wait for a slow Master).
  ASSERT_TRUE(WaitUntil([&] { return dm.State()["abandons"].size() == 1u; }));
  auto abandons = dm.State()["abandons"];
  EXPECT_EQ(abandons[0]["ok"], true);
  EXPECT_EQ(dm.Counter("submissions"), 0);
  shellCtx->Cancel();
  // The server would hold the answer for a minute, so a result within five seconds can come only
  // from the cancellation, which the error checked next confirms.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(core::IsCanceled(answer.get()));
  call.join();
}

TEST_F(AppTest, MiningEventsAndTotalsPerUser) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  App& app = newApp();

  // Stop while not mining still reports once.
  app.StopMining();
  auto stopped = runtime().Events(kEventMiningUpdate);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].payload["phase"], "idle");
  EXPECT_EQ(stopped[0].payload["progress"], 0);
  EXPECT_EQ(stopped[0].payload["activityMessage"], "Stopped");

  ASSERT_TRUE(app.Login("Ada@Example.com", "x").ok());  // local only: registers under the email
  ASSERT_TRUE(app.StartMining().ok());
  // Start answers once the worker listens, and no report before that says it runs (the interface
  // shows "Live" from these fields only).
  EXPECT_TRUE(app.GetMiningStatus().Listening);
  auto starting = runtime().Events(kEventMiningUpdate);
  ASSERT_GE(starting.size(), 3u);
  // The loop leaves out both ends: index 0 is the "Stopped" report from before the sign-in, and
  // the last one is the report that says listening. Everything between belongs to the start and
  // must not claim to be running.
  for (size_t i = 1; i + 1 < starting.size(); ++i) {
    EXPECT_EQ(starting[i].payload["listening"], false) << starting[i].payload.dump();
    EXPECT_EQ(starting[i].payload["connected"], false) << starting[i].payload.dump();
  }
  EXPECT_EQ(starting.back().payload["listening"], true);
  auto state = dm.State();
  ASSERT_EQ(state["workers"].size(), 1u);
  // Without a token the worker registers under the e-mail as it was typed, capitals included, and
  // the Master Node sees that no session stands behind it.
  EXPECT_EQ(state["workers"][0]["user_id"], "Ada@Example.com");
  EXPECT_EQ(state["workers"][0]["has_session"], false);
  size_t before = runtime().Events(kEventMiningUpdate).size();
  EXPECT_EQ(app.StartMining().error().message(), "already mining");

  ASSERT_TRUE(dm.AddTasks({"one two three four"}));
  ASSERT_TRUE(WaitUntil([&] { return app.GetMiningStatus().TasksCompleted == 1; }));
  // The completed count can rise before the reports that follow the task have been emitted.
  // Waiting for the report that comes after it makes sure the completion message is among the
  // events read below.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& e : runtime().Events(kEventMiningUpdate)) {
      if (e.payload["activityMessage"] == "Listening for next assignment…") return true;
    }
    return false;
  }));
  auto events = runtime().Events(kEventMiningUpdate);
  EXPECT_GT(events.size(), before);
  bool complete = false;
  for (const auto& e : events) {
    complete = complete || e.payload["activityMessage"].get<std::string>().find(" complete (") != std::string::npos;
    // Every report carries the full set of 13 fields, whatever the phase, so the interface need
    // not merge reports. Adding a field to the status means raising this number.
    EXPECT_EQ(e.payload.size(), 13u);
  }
  EXPECT_TRUE(complete);
  int64_t tokens = app.GetMiningStatus().TotalTokens;
  EXPECT_GT(tokens, 0);

  app.StopMining();
  auto last = runtime().Events(kEventMiningUpdate).back().payload;
  EXPECT_EQ(last["activityMessage"], "Stopped");
  EXPECT_EQ(last["listening"], false);

  // Totals belong to the user: gone at sign-out, back at the next sign-in.
  app.Logout();
  EXPECT_EQ(app.GetMiningStatus().TotalTokens, 0);
  ASSERT_TRUE(app.Login("bob@example.com", "x").ok());
  EXPECT_EQ(app.GetMiningStatus().TotalTokens, 0);
  app.Logout();
  ASSERT_TRUE(app.Login(" ada@example.com", "x").ok());
  EXPECT_EQ(app.GetMiningStatus().TotalTokens, tokens);
  EXPECT_EQ(app.GetMiningStatus().TasksCompleted, 1);
  auto saved = localstats::LoadMining("ada@example.com");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->TotalTokens, tokens);

  // The credited task is in Ada's history (by any spelling of her email), not in Bob's.
  auto hist = CallBound(app, "GetMiningHistory", core::Json::array({"1"}));
  ASSERT_TRUE(hist.ok()) << hist.error().message();
  auto doc = core::ParseJson(*hist);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["days"], 1);
  EXPECT_EQ((*doc)["total"]["tasks"], 1);
  EXPECT_EQ((*doc)["total"]["tokens"], tokens);
  EXPECT_EQ((*doc)["total"]["failures"], 0);
  EXPECT_EQ((*doc)["last24h"]["tokens"], tokens);
  EXPECT_EQ((*doc)["hourly"].size(), 24u);
  app.Logout();
  ASSERT_TRUE(app.Login("bob@example.com", "x").ok());
  // An empty text asks for the default span, which is 30 days, as the check below shows. Bob's
  // history exists but is empty; it is not an error.
  auto bob = app.GetMiningHistory("");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(bob->Days, 30);
  EXPECT_EQ(bob->Total.Tasks, 0);
  app.Logout();
  EXPECT_EQ(app.GetMiningHistory("").error().message(), "not logged in");
}

TEST_F(AppTest, SignOutWhileATaskIsCreditedKeepsTheCredit) {
  DevMaster dm({"--tasks", "0"});
  ASSERT_TRUE(dm.ok());
  settings_["ZELVORANT_MASTER_NODE_GRPC_URL"] = dm.GrpcAddr();
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  App& app = newApp();
  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());
  // Puts a starting total of ten tokens and one task on disk. Signing out and in again makes the
  // App load it, so the expected result later is this one task plus the one credited during
  // sign-out.
  ASSERT_TRUE(localstats::SaveMining("ada@example.com", 10, 1).ok());
  app.Logout();
  ASSERT_TRUE(app.Login("ada@example.com", "x").ok());
  ASSERT_TRUE(app.StartMining().ok());

  // Holding the totals file's lock parks the worker right after the master accepted the result.
  const std::string lockPath = home_.Join("config/zelvorant-helm/mining_stats.json.lock");
  // Held in an optional so that reset() can release the lock at a chosen moment and not at the end
  // of the scope. It has to be taken before the task is added, or the worker could write its
  // credit first.
  auto held = std::make_optional(core::FileLock::Acquire(lockPath));
  ASSERT_TRUE(held->ok());
  ASSERT_TRUE(dm.AddTasks({"one two"}));
  // Returns once someone is waiting for the lock. From that moment the worker sits between the
  // accepted result and the stored credit, which is the gap this test is about.
  ASSERT_TRUE(WaitForFlockWaiter(lockPath));
  // Sign-out runs on its own thread because it may have to wait for the worker, and the worker
  // waits for the lock held by this one. Calling it here directly could leave the two waiting for
  // each other.
  std::thread signOut([&] { app.Logout(); });
  held.reset();
  signOut.join();

  auto saved = localstats::LoadMining("ada@example.com");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->TasksCompleted, 2) << "the task credited during sign-out is kept";
  // The credit went to the file of the user who earned it, while the totals on show are cleared
  // because nobody is signed in.
  EXPECT_EQ(app.GetMiningStatus().TasksCompleted, 0);
  EXPECT_FALSE(app.GetMiningStatus().Listening);
}

// ---- local inference preparation ----

TEST_F(AppTest, PrepareEvents) {
  App& early = newApp(false);
  EXPECT_EQ(early.PrepareLocalInferenceForLaunch().error().message(), "app not ready");
  EXPECT_EQ(early.RepairLocalAIEngine().error().message(), "app not ready");

  struct Case {
    const char* name;
    std::vector<std::string> stubEnv;
    const char* mock;  // value of ZELVORANT_INFERENCE_MOCK, nullptr: unset
    bool ok;
    std::vector<std::string> phases;
  };
  // The mock switch counts only as the exact text "1": "1 " in the second case runs the real
  // check. A pull adds its reports between checking and ready. The three-step pull gives nine,
  // beginning with the opening sentence and ending with the finalising one. A failed pull ends in
  // error and not in ready, after the reports that had already gone out.
  const Case cases[] = {
      {"mock mode", {}, "1", true, {"skipped_mock"}},
      {"model installed", {"OLLAMA_STUB_MODELS=m:1"}, "1 ", true, {"checking", "ready"}},
      {"model pulled",
       {"OLLAMA_STUB_PULL_STEPS=3"},
       nullptr,
       true,
       {"checking", "pulling", "pulling", "pulling", "pulling", "pulling", "pulling", "pulling", "pulling", "ready"}},
      {"pull fails", {"OLLAMA_STUB_PULL_ERROR=disk full", "OLLAMA_STUB_PULL_STEPS=2"}, nullptr, false,
       {"checking", "pulling", "pulling", "pulling", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaStub stub(c.stubEnv);
    ASSERT_TRUE(stub.ok());
    settings_["ZELVORANT_OLLAMA_HOST"] = stub.URL();
    // The blanks around the model name are deliberate. The reports below must carry "m:1", so the
    // setting is trimmed before it is used.
    settings_["ZELVORANT_OLLAMA_MODEL"] = " m:1 ";
    settings_.erase("ZELVORANT_INFERENCE_MOCK");
    if (c.mock) settings_["ZELVORANT_INFERENCE_MOCK"] = c.mock;
    // A new App for each case also brings a new runtime, so the phases compared below come from
    // this case alone.
    App& app = newApp();
    auto r = app.PrepareLocalInferenceForLaunch();
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    auto events = runtime().Events(kEventOllamaPrepare);
    std::vector<std::string> phases;
    for (const auto& e : events) phases.push_back(e.payload["phase"]);
    EXPECT_EQ(phases, c.phases);
    for (const auto& e : events) {
      const auto& p = e.payload;
      if (p["phase"] == "skipped_mock") {
        EXPECT_EQ(p, core::Json::parse(R"({"phase":"skipped_mock","percent":100,)"
                                       R"("message":"Local inference is in mock mode — Ollama is not required."})"));
        continue;
      }
      EXPECT_EQ(p["model"], "m:1");
      // The key is present in error reports and absent from the others, which is how the interface
      // decides whether to offer the repair.
      EXPECT_EQ(p.contains("showRepair"), p["phase"] == "error");
      if (p["phase"] == "checking") {
        EXPECT_EQ(p["message"], "Verifying local inference engine…");
      }
      if (p["phase"] == "ready") {
        EXPECT_EQ(p["percent"], 100);
        EXPECT_EQ(p["message"], "Local model is ready.");
      }
    }
  }

  // The pull's progress in detail: sentences and percentages as the stub reported them.
  OllamaStub stub({"OLLAMA_STUB_PULL_STEPS=4", "OLLAMA_STUB_PULL_SIZE=300"});
  ASSERT_TRUE(stub.ok());
  settings_.erase("ZELVORANT_INFERENCE_MOCK");
  settings_["ZELVORANT_OLLAMA_HOST"] = stub.URL();
  settings_["ZELVORANT_OLLAMA_MODEL"] = "m:1";
  App& app = newApp();
  ASSERT_TRUE(app.PrepareLocalInferenceForLaunch().ok());
  auto events = runtime().Events(kEventOllamaPrepare);
  std::vector<std::pair<std::string, double>> pulling;
  for (const auto& e : events) {
    if (e.payload["phase"] == "pulling") pulling.emplace_back(e.payload["message"], e.payload["percent"].get<double>());
  }
  // Four steps give at least seven reports: the opening one, the manifest, four downloads and the
  // verification. A percentage of -1 marks a report without a measurable share, so an interface
  // cannot draw it as a bar.
  ASSERT_GE(pulling.size(), 7u);
  EXPECT_EQ(pulling[0], std::make_pair(std::string("Preparing the model — first launch may take several minutes "
                                                   "while weights download…"),
                                       -1.0));
  EXPECT_EQ(pulling[1], std::make_pair(std::string("Fetching model manifest…"), -1.0));
  for (size_t i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pulling[i].first, "Downloading model weights…");
    EXPECT_GT(pulling[i].second, 0);
    EXPECT_LE(pulling[i].second, 100);
  }
  EXPECT_EQ(pulling[5].second, 100);
  EXPECT_EQ(pulling[6], std::make_pair(std::string("Verifying model integrity…"), -1.0));
  EXPECT_EQ(pulling.back(), std::make_pair(std::string("Finalizing…"), -1.0));

  // A second run only checks.
  ASSERT_TRUE(app.PrepareLocalInferenceForLaunch().ok());
  auto after = runtime().Events(kEventOllamaPrepare);
  // The model is now installed, so the second run adds exactly two events, checking and ready, to
  // those of the first.
  ASSERT_EQ(after.size(), events.size() + 2);
  EXPECT_EQ(after.back().payload["phase"], "ready");
}

// Cancel ends a running download and a running check at once; each says so and offers the repair.
TEST_F(AppTest, CancelEndsTheDownloadAndTheCheck) {
  OllamaStub stub({"OLLAMA_STUB_PULL_STEPS=400", "OLLAMA_STUB_DELAY_PULL_MS=50", "OLLAMA_STUB_PULL_SIZE=4000"});
  ASSERT_TRUE(stub.ok());
  settings_["ZELVORANT_OLLAMA_HOST"] = stub.URL();
  settings_["ZELVORANT_OLLAMA_MODEL"] = "m:1";
  App& app = newApp();
  auto local = app.CheckLocalModel();
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->ToJSON(), R"({"model":"m:1","installed":false})");

  // Written by the preparing thread and read here after join() alone, which is what makes the
  // plain variable sufficient.
  core::Result<void> pulled = core::Ok();
  std::thread prepare([&] { pulled = app.PrepareLocalInferenceForLaunch(); });
  // Size and progress travel with the download's reports.
  ASSERT_TRUE(runtime().WaitFor(kEventOllamaPrepare, [](const core::Json& p) {
    return p["phase"] == "pulling" && p.contains("total") && p["completed"].get<int64_t>() > 0;
  }));
  app.CancelLocalInference();
  prepare.join();
  ASSERT_FALSE(pulled.ok());
  EXPECT_TRUE(core::IsCanceled(pulled.error())) << pulled.error().message();
  auto events = runtime().Events(kEventOllamaPrepare);
  // The last report must be the error: any progress report that arrived after the cancellation
  // would take its place here and leave the interface showing a running download.
  EXPECT_EQ(events.back().payload,
            core::Json::parse(R"({"phase":"error","percent":-1,"message":"Stopped. Nothing more runs until you )"
                              R"(try again.","model":"m:1","showRepair":true})"));
  for (const auto& e : events) {
    if (!e.payload.contains("total")) continue;
    EXPECT_EQ(e.payload["total"], 4000);
    EXPECT_LE(e.payload["completed"].get<int64_t>(), 4000);
  }
  local = app.CheckLocalModel();
  ASSERT_TRUE(local.ok());
  EXPECT_FALSE(local->Installed) << "the cancelled download left no model";

  // A server that takes the connection and never answers: the check is cancelled, and no repair
  // starts after it.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialisation, which lets the kernel pick a free one.
  // getsockname then reads back which one it was, in network byte order, hence the ntohs below.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  settings_["ZELVORANT_OLLAMA_HOST"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  App& second = newApp();
  core::Result<void> checked = core::Ok();
  std::thread check([&] { checked = second.PrepareLocalInferenceForLaunch(); });
  ASSERT_TRUE(runtime().WaitFor(kEventOllamaPrepare, [](const core::Json& p) { return p["phase"] == "checking"; }));
  second.CancelLocalInference();
  check.join();
  ::close(silent);
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(core::IsCanceled(checked.error())) << checked.error().message();
  std::vector<std::string> phases;
  for (const auto& e : runtime().Events(kEventOllamaPrepare)) phases.push_back(e.payload["phase"]);
  // The list is exact: a pull or a repair begun after the cancelled check would add a phase.
  EXPECT_EQ(phases, (std::vector<std::string>{"checking", "error"}));
}

// The repair screen's log: the last whole lines of the engine's server log, none when there is none.
TEST_F(AppTest, EngineLogTail) {
  TempDir data;
  settings_["ZELVORANT_ENGINE_DATA"] = data.path();
  App& app = newApp(false);
  // A log that does not exist is not an error. The path is still given, so the screen can say
  // where the log would be.
  EXPECT_EQ(app.GetEngineLog().ToJSON(),
            R"({"path":")" + data.Join("logs/ollama-serve.stderr.log") + R"(","lines":[]})");
  ASSERT_TRUE(core::MkdirAll(data.Join("logs"), 0700).ok());
  std::string text;
  // Each numbered line is followed by an empty one. The result has twelve lines from 2989 to 3000,
  // and 3000 - 12 + 1 = 2989, so the empty lines are dropped before counting and do not use up
  // half of the twelve.
  for (int i = 1; i <= 3000; ++i) text += "line " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(core::WriteFile(data.Join("logs/ollama-serve.stderr.log"), text, 0600).ok());
  auto log = app.GetEngineLog();
  ASSERT_EQ(log.Lines.size(), 12u);
  EXPECT_EQ(log.Lines.front(), "line 2989");
  EXPECT_EQ(log.Lines.back(), "line 3000");
}

TEST_F(AppTest, MiningPrerequisites) {
  OllamaStub stub;
  ASSERT_TRUE(stub.ok());
  settings_["ZELVORANT_OLLAMA_HOST"] = stub.URL();
  settings_["ZELVORANT_OLLAMA_MODEL"] = "m:1";
  App& app = newApp(false);  // needs no start-up context
  auto r = app.CheckOllamaMiningPrerequisites();
  ASSERT_FALSE(r.ok());
  // The stub has no models. The message names the missing one and the command that installs it,
  // because this check reports and does not download anything itself.
  EXPECT_EQ(r.error().message(), "model \"m:1\" is not installed — run: ollama pull m:1");
  settings_["ZELVORANT_INFERENCE_MOCK"] = "1";
  // In mock mode the model is not needed, so the same stub without models passes. It takes a new
  // App for the changed setting to count.
  EXPECT_TRUE(newApp(false).CheckOllamaMiningPrerequisites().ok());
  EXPECT_TRUE(runtime().Events(kEventOllamaPrepare).empty());
}

// ---- bindings ----

TEST_F(AppTest, BoundMethodsByName) {
  App& app = newApp();
  const auto& names = BoundMethodNames();
  // Fixes the size of the interface's method table. Adding or removing a bound method means
  // changing this number deliberately.
  EXPECT_EQ(names.size(), 36u);
  auto session = CallBound(app, "Session", core::Json::array());
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(*session,
            R"({"loggedIn":false,"email":"","mlmUserId":"","mlmRegistrationReady":false,"verification":""})");
  struct Case {
    const char* name;
    std::string method;
    core::Json args;
    std::string result;  // the value, or the error text after "!"
  };
  // The cases run in order on one App and build on each other. The record sets only_when_idle and
  // idle_minutes, the JSON text then changes pause_on_battery, and both earlier values remain, so
  // a change touches the named keys alone. The bad schedule comes with only_when_idle false, yet
  // the later read still shows true: a refused change is dropped as a whole. The Login near the
  // end is what the final Session case reports.
  const Case cases[] = {
      {"unknown method", "Nope", core::Json::array(), "!unknown method \"Nope\""},
      {"argument of the wrong type", "Login", core::Json::array({1, "x"}), "!argument 1 of Login must be a text"},
      {"missing arguments read as empty", "Login", core::Json::array(), "!email and password are required"},
      {"error of the method", "StartMining", nullptr, "!not logged in"},
      {"days out of range", "GetMiningHistory", core::Json::array({"367"}), "!days must be a whole number from 1 to 366"},
      {"record argument of a method that takes text", "Login", core::Json::array({core::Json::object(), "x"}),
       "!argument 1 of Login must be a text"},
      {"mining settings", "GetMiningSettings", core::Json::array(),
       R"({"only_when_idle":false,"idle_minutes":5,"pause_on_battery":true,"schedule":"","max_temperature_c":null})"},
      {"mining settings changed by a record", "SetMiningSettings",
       core::Json::array({core::Json{{"only_when_idle", true}, {"idle_minutes", 9}}}),
       R"({"only_when_idle":true,"idle_minutes":9,"pause_on_battery":true,"schedule":"","max_temperature_c":null})"},
      {"mining settings changed by JSON text", "SetMiningSettings", core::Json::array({R"({"pause_on_battery":false})"}),
       R"({"only_when_idle":true,"idle_minutes":9,"pause_on_battery":false,"schedule":"","max_temperature_c":null})"},
      {"bad mining setting changes nothing", "SetMiningSettings",
       core::Json::array({core::Json{{"only_when_idle", false}, {"schedule", "mon 7-9"}}}),
       "!schedule window \"mon 7-9\" is not valid: times must be HH:MM-HH:MM, 00:00 to 24:00 (expected days and "
       "times like \"mon-fri 22:00-07:00\")"},
      {"start at login takes true or false", "SetAutostart", core::Json::array({"yes"}),
       "!start at login must be \"true\" or \"false\", not \"yes\""},
      {"kept after the refusal", "GetMiningSettings", core::Json::array(),
       R"({"only_when_idle":true,"idle_minutes":9,"pause_on_battery":false,"schedule":"","max_temperature_c":null})"},
      {"method without a result", "Login", core::Json::array({"a@b.c", "pw"}), "null"},
      {"record result", "Session", core::Json::array(),
       R"({"loggedIn":true,"email":"a@b.c","mlmUserId":"","mlmRegistrationReady":true,)"
       R"("verification":"local, not verified"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments may be an array or null, and missing ones are read as empty text. That is why
    // Login without arguments fails with its own message about e-mail and password and not with
    // one about the number of arguments.
    auto r = CallBound(app, c.method, c.args);
    // A leading exclamation mark in the expected text means that the call has to fail with the
    // rest of it as the exact message. Everything else is compared with the returned JSON text,
    // character by character.
    if (c.result.rfind("!", 0) == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.result.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.result);
    }
  }
}

}  // namespace
}  // namespace zelvorant::app
