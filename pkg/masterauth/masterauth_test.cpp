/*
 * Checks the account client from the outside: the tests that need an answer start a TestServer,
 * give it canned replies, call one operation and then compare both the returned result and the
 * requests the server recorded. Error texts are compared word for word or by prefix, so changing a
 * message in the client breaks tests here. Calls that must not reach a server are checked by an
 * empty request list, and transport failures by a base URL that refuses connections. Table-driven
 * tests that set a reply per case build a fresh server inside the loop, so no reply or recorded
 * request carries over to the next case.
 */
#include "pkg/masterauth/masterauth.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/masterauth/test_server.hpp"

namespace zelvorant::masterauth {
namespace {

using testing::TestServer;

core::ContextPtr bg() { return core::Context::Background(); }

// Fills only the three given members. The rest stay empty or absent, and Register leaves those out
// of the JSON, so a test sees just the members it asked for.
RegisterBody regBody(std::string email, std::string password, std::string firstName = "") {
  RegisterBody b;
  b.Email = std::move(email);
  b.Password = std::move(password);
  b.FirstName = std::move(firstName);
  return b;
}


// A complete account answer, matched member by member in expectAuth. The unknown member "extra"
// proves that decoding ignores what it does not know. The wrong-status cases reuse the text as an
// error body: it has none of the detail members, so the message quotes it whole.
constexpr char kAuthJSON[] =
    R"({"user_id":"u-1","email":"a@b.c","session_id":"sess-9","expires_at":"2030-01-02T03:04:05Z",)"
    R"("registration_status":"Completed","extra":1})";

// Must be kept in step with kAuthJSON, as the expected values are written out again here.
void expectAuth(const AuthResult& r) {
  EXPECT_EQ(r.UserID, "u-1");
  EXPECT_EQ(r.Email, "a@b.c");
  EXPECT_EQ(r.SessionID, "sess-9");
  EXPECT_EQ(r.ExpiresAt, "2030-01-02T03:04:05Z");
  EXPECT_EQ(r.RegistrationStatus, "Completed");
}

// Pins the shape of a classified error: the outer error is of kind kOther, and the specific kind
// sits exactly one level down with the same text. Code that looks only at the outer kind therefore
// misses it, which is why callers need IsAuthNotAvailable and IsEmailTaken.
void expectWrappedOnce(const core::Error& err, core::ErrorKind kind, const std::string& text) {
  EXPECT_EQ(err.message(), text);
  EXPECT_EQ(err.kind(), core::ErrorKind::kOther);
  EXPECT_EQ(err.cause().kind(), kind);
  EXPECT_EQ(err.cause().message(), text);
}

// The table fixes the order of preference and what counts as an error answer. One member of the
// wrong type spoils the whole decode: {"error":5,"message":"m"} gives the raw body, not "m". A
// body that decodes but has only blank details is also returned itself, trimmed, and the fallback
// appears only when nothing but white space came.
TEST(ExtractErrMessage, PicksFirstNonBlankDetail) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"error", R"({"error":" taken ","message":"m"})", "taken"},
      {"blank error then message", R"({"error":"  ","message":" bad password "})", "bad password"},
      {"msg", R"({"msg":"m3"})", "m3"},
      {"data description", R"({"error":"","data":{"description":" d ","message":"dm"}})", "d"},
      {"data message", R"({"data":{"message":"dm"}})", "dm"},
      {"case-insensitive key", R"({"ERROR":"upper"})", "upper"},
      {"all blank gives body", R"( {"error":" "} )", R"({"error":" "})"},
      {"not JSON gives body", "  upstream exploded\n", "upstream exploded"},
      {"wrong type gives body", R"({"error":5,"message":"m"})", R"({"error":5,"message":"m"})"},
      {"data not object gives body", R"({"data":"x","message":"m"})", R"({"data":"x","message":"m"})"},
      {"array gives body", "[1]", "[1]"},
      {"null gives body", "null", "null"},
      {"empty gives fallback", "", "fallback"},
      {"spaces give fallback", " \n\t", "fallback"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the trace adds the case name to the
  // failure output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractErrMessage(c.body, "fallback"), c.want);
  }
  // Details from a huge answer, a member or the whole body, are quoted as a short prefix.
  EXPECT_EQ(extractErrMessage("{\"error\":\"" + std::string(1000, 'e') + "\"}", "fallback"),
            std::string(200, 'e') + "… (1000 bytes)");
  // 524288 is 512 * 1024, the most that postJSON keeps of an answer, so this is the longest body
  // that can arrive from Register or Login. The text shows the first 200 bytes and then the full
  // size.
  EXPECT_EQ(extractErrMessage(std::string(524288, 'b'), "fallback"), std::string(200, 'b') + "… (524288 bytes)");
}

// Shows how the base is prepared: outer spaces go, then a single trailing slash. A base ending in
// "//" therefore keeps one slash, and joined with "/v1/auth/login" the target starts with "//". A
// path in the base, such as "/api/", is kept in front.
TEST(Join, BaseURLFormsGiveTheseTargets) {
  TestServer srv;
  struct Case {
    std::string base;
    std::string target;
  } cases[] = {
      {"  " + srv.URL() + "/  ", "/v1/auth/login"},
      {srv.URL(), "/v1/auth/login"},
      {srv.URL() + "//", "//v1/auth/login"},
      {srv.URL() + "/api/", "/api/v1/auth/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // No reply is set up, so the server answers 404 and Login fails. That is enough here, because
    // the target is recorded whatever the answer is.
    auto r = Login(bg(), c.base, "a@b.c", "pw", std::nullopt);
    ASSERT_FALSE(r.ok());
    // The server is shared by all cases and its list grows, so the newest entry is the one that
    // belongs to this case. The check for an empty list must come before back().
    auto reqs = srv.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, c.target);
    EXPECT_EQ(reqs.back().method, "POST");
  }
}

// Blank means blank after preparation: " / " is trimmed to "/" and then loses its slash, which
// leaves nothing. Validate and GetProfile tell a missing base from a missing token, UpdateProfile
// has one text for both, and Logout treats either as success.
TEST(Inputs, BlankBaseOrTokenSendsNothing) {
  TestServer srv;
  struct Case {
    const char* name;
    // Each case reduces its result to the error alone, since the operations return different
    // result types. A successful result yields an error whose ok() is true, which the logout cases
    // rely on.
    std::function<core::Error()> call;
    const char* want;  // nullptr: success
  } cases[] = {
      {"register blank base", [] { return Register(bg(), " / ", "", regBody("a", "p")).error(); },
       "master node API URL is not configured"},
      {"login blank base", [] { return Login(bg(), "  ", "a", "p", std::nullopt).error(); },
       "master node API URL is not configured"},
      {"validate blank base", [] { return Validate(bg(), "", "tok").error(); }, "master node API URL is not configured"},
      {"validate blank token", [&] { return Validate(bg(), srv.URL(), " \t ").error(); }, "no session"},
      {"profile blank base", [] { return GetProfile(bg(), "/", "tok").error(); },
       "master node API URL is not configured"},
      {"profile blank token", [&] { return GetProfile(bg(), srv.URL(), "").error(); }, "no session"},
      {"update blank base", [] { return UpdateProfile(bg(), " ", "tok", "a", "b", "c", "d").error(); },
       "base URL and session token are required"},
      {"update blank token", [&] { return UpdateProfile(bg(), srv.URL(), "  ", "a", "b", "c", "d").error(); },
       "base URL and session token are required"},
      {"logout blank base", [] { return Logout(bg(), " ", "tok").error(); }, nullptr},
      {"logout blank token", [&] { return Logout(bg(), srv.URL(), "  ").error(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = c.call();
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
  // The blank-token cases carry this server's real URL, so a request sent by mistake would be
  // recorded here.
  EXPECT_TRUE(srv.Requests().empty());
}

// Covers trimming and omission together. The phone " " is blank once trimmed and so disappears
// from the JSON, while the password keeps its spaces.
TEST(Register, SendsTrimmedBodyWithPasswordUnchangedAndBearer) {
  TestServer srv;
  srv.Reply("POST", "/v1/auth/register", 201, kAuthJSON);
  // The hardware profile's texts are not trimmed, as " macOS " shows in the expected body. Its
  // angle brackets are there to exercise the escaping.
  RegisterBody body{.MLMUserID = " mlm-7 ",
                    .Email = "  new@x.io ",
                    .Password = "  pass word  ",
                    .FirstName = " Ann ",
                    .LastName = "Lee",
                    .Phone = " ",
                    .Region = "EU\n",
                    .ReferralCode = " REF1 ",
                    .HardwareProfile = HardwareProfilePayload{" macOS ", "Apple M2 <Pro>", 16.5, 640}};
  auto r = Register(bg(), srv.URL(), "  signup-tok \n", body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  expectAuth(*r);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"mlm_user_id":"mlm-7","email":"new@x.io","password":"  pass word  ","first_name":"Ann",)"
            R"("last_name":"Lee","region":"EU","referral_code":"REF1","hardware_profile":{"os":" macOS ",)"
            R"("gpu_model":"Apple M2 \u003cPro\u003e","vram_gb":16.5,"hardware_score":640}})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer signup-tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// A token of spaces sends no Authorization header at all, rather than an empty "Bearer ". A first
// name of spaces is left out just like an empty one.
TEST(Register, MinimalBodyAndNoBearerWhenTokenBlank) {
  TestServer srv;
  srv.Reply("POST", "/v1/auth/register", 201, kAuthJSON);
  auto r = Register(bg(), srv.URL(), "   ", regBody("a@b", " p", "  "));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b","password":" p"})");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

// Only 201 counts as success; a 200 with a perfectly good account body is still an error. For 404
// and 409 the server's own text is dropped in favour of the fixed one, while other statuses quote
// the detail found by extractErrMessage or, with an empty body, the text "registration failed".
TEST(Register, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    bool notAvailable = false;
    bool emailTaken = false;
  } cases[] = {
      {"200 is not 201", 200, kAuthJSON, "register HTTP 200: " + std::string(kAuthJSON)},
      {"404 no account API", 404, R"({"error":"nope"})", "master auth API not available", true},
      {"409 email taken", 409, R"({"error":"dup"})", "email already registered to another account", false, true},
      {"blank error, message used", 400, R"({"error":" ","message":"weak password"})",
       "register HTTP 400: weak password"},
      {"plain text body", 502, "  Bad Gateway \n", "register HTTP 502: Bad Gateway"},
      {"empty body", 500, "", "register HTTP 500: registration failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("POST", "/v1/auth/register", c.status, c.body, "text/plain");
    auto r = Register(bg(), srv.URL(), "", regBody("a@b", "p"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(IsAuthNotAvailable(r.error()), c.notAvailable);
    EXPECT_EQ(IsEmailTaken(r.error()), c.emailTaken);
    // The predicates above search through the wrapping; this also fixes how deep the specific kind
    // lies.
    if (c.notAvailable) expectWrappedOnce(r.error(), core::ErrorKind::kAuthNotAvailable, c.want);
    if (c.emailTaken) expectWrappedOnce(r.error(), core::ErrorKind::kEmailTaken, c.want);
  }
}

// With the right status but an unreadable body, the decoder's error comes through without a
// "register HTTP" prefix. Only the start of the message is compared, which leaves the decoder free
// in how it words the rest.
TEST(Register, UndecodableSuccessGivesDecoderError) {
  struct Case {
    const char* name;
    const char* body;
    const char* prefix;
  } cases[] = {
      {"not JSON", "<html>", "invalid JSON"},
      {"array", "[]", "json: cannot unmarshal array"},
      {"wrong member type", R"({"user_id":7})", "json: cannot unmarshal number 7 into field user_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("POST", "/v1/auth/register", 201, c.body);
    auto r = Register(bg(), srv.URL(), "", regBody("a@b", "p"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::HasPrefix(r.error().message(), c.prefix)) << r.error().message();
  }
}

// The email loses its outer white space and the password does not. The number 16 must be written
// without a decimal part, unlike the 16.5 in the register test.
TEST(Login, SendsEmailTrimmedPasswordAsIsAndNoBearer) {
  TestServer srv;
  srv.Reply("POST", "/v1/auth/login", 200, kAuthJSON);
  auto r = Login(bg(), srv.URL(), "  a@b.c\t", "  secret  ", HardwareProfilePayload{"macOS 14.1", "Apple M2", 16, 640});
  ASSERT_TRUE(r.ok()) << r.error().message();
  expectAuth(*r);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":"  secret  ","hardware_profile":{"os":"macOS 14.1",)"
                          R"("gpu_model":"Apple M2","vram_gb":16,"hardware_score":640}})");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // Without a hardware profile the member is left out entirely, not sent as null.
  auto plain = Login(bg(), srv.URL(), "a@b.c", "pw", std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(srv.Requests().back().body, R"({"email":"a@b.c","password":"pw"})");
}

// The success status differs from Register's: here 200 is right and 201 is a failure. A 401 is an
// ordinary login error that quotes the server's detail, and does not count as the account API
// being unavailable.
TEST(Login, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    bool notAvailable = false;
  } cases[] = {
      {"404", 404, "", "master auth API not available", true},
      {"401 with error", 401, R"({"error":"invalid credentials"})", "login HTTP 401: invalid credentials"},
      {"401 empty body", 401, "", "login HTTP 401: login failed"},
      {"201 is not 200", 201, kAuthJSON, "login HTTP 201: " + std::string(kAuthJSON)},
      {"500 data.description", 500, R"({"data":{"description":"db down"}})", "login HTTP 500: db down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("POST", "/v1/auth/login", c.status, c.body);
    auto r = Login(bg(), srv.URL(), "a@b.c", "pw", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(IsAuthNotAvailable(r.error()), c.notAvailable);
    EXPECT_FALSE(IsEmailTaken(r.error()));
    if (c.notAvailable) expectWrappedOnce(r.error(), core::ErrorKind::kAuthNotAvailable, c.want);
  }
}

// 600 * 1024 is 614400 bytes, above the 524288 that are kept. The cut falls inside the "pad"
// string, so the closing quote and brace are lost and a 200 answer fails as invalid JSON instead
// of being half accepted.
TEST(Login, AnswerBeyondCapIsCutAndFailsToDecode) {
  TestServer srv;
  std::string big = R"({"user_id":"u","pad":")" + std::string(600 * 1024, 'x') + R"("})";
  srv.Reply("POST", "/v1/auth/login", 200, big);
  auto r = Login(bg(), srv.URL(), "a@b.c", "pw", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "invalid JSON")) << r.error().message().substr(0, 400);
  // Bounds the message so that a decode failure cannot drag the half megabyte of body along with
  // it.
  EXPECT_LE(r.error().message().size(), 400u);

  TestServer srv2;
  srv2.Reply("POST", "/v1/auth/login", 500, std::string(600 * 1024, 'e'), "text/plain");
  auto e = Login(bg(), srv2.URL(), "a@b.c", "pw", std::nullopt);
  ASSERT_FALSE(e.ok());
  // Read up to the cap, quoted only as a short prefix.
  EXPECT_EQ(e.error().message(), "login HTTP 500: " + std::string(200, 'e') + "… (524288 bytes)");
}

TEST(PostJSON, ExtraHeadersCanonicalAndReplacing) {
  TestServer srv;
  srv.Reply("POST", "/p", 418, "teapot", "text/plain");
  // The header names are given in lower case on purpose: one is new, the other names the default
  // Content-Type, so both the canonical form and the replacement are tested.
  auto r = postJSON(bg(), srv.URL() + "/", "/p", R"({"a":1})",
                    {{"x-trace-id", "t1"}, {"content-type", "application/vnd+json"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A 418 still arrives as a successful Result, because judging the status is left to the caller.
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->body, "teapot");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    if (k == "X-Trace-Id") {
      EXPECT_EQ(v, "t1");
    }
    names.push_back(k);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Trace-Id"), names.end());
  // One entry proves the default was replaced; had the extra header been added beside it, there
  // would be two.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/vnd+json");
}

// Transport errors keep the HTTP layer's text, method and URL included, with no "login HTTP" or
// "session HTTP" prefix.
TEST(Transport, FailuresPassThroughUnchanged) {
  std::string base = testing::RefusedURL();
  auto r = Login(bg(), base, "a@b.c", "pw", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "Post \"" + base + "/v1/auth/login\": ")) << r.error().message();

  // The context is cancelled before the call, so the error must report the cancellation even
  // though the base would refuse the connection anyway. IsCanceled has to recognise it from what
  // Validate returns.
  auto ctx = core::Context::WithCancel(bg());
  ctx->Cancel();
  auto v = Validate(ctx, base, "tok");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(core::IsCanceled(v.error()));
  EXPECT_EQ(v.error().message(), "Get \"" + base + "/v1/auth/me\": context canceled");
}

// Member names match in any letter case ("Valid", "USER_ID"). The answer's session_id "x" is
// ignored: SessionID is the caller's own token after trimming, so it is the same value that went
// out in the header.
TEST(Validate, SendsTrimmedBearerAndReturnsTrimmedToken) {
  TestServer srv;
  srv.Reply("GET", "/v1/auth/me", 200,
            R"({"Valid":true,"USER_ID":"u-2","email":"z@z","registration_status":"pending","session_id":"x"})");
  auto r = Validate(bg(), srv.URL() + "/", "  tok-abc \n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->UserID, "u-2");
  EXPECT_EQ(r->Email, "z@z");
  EXPECT_EQ(r->RegistrationStatus, "pending");
  EXPECT_EQ(r->SessionID, "tok-abc");
  EXPECT_EQ(r->ExpiresAt, "");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-abc");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
}

// Unlike Register and Login, a failure here quotes the trimmed body as it is, so {"error":"x"}
// appears as raw JSON. An empty body leaves the message ending in "401: " with its trailing space.
// A 200 is not enough either: "valid" must be present and true, and a missing one counts as false.
TEST(Validate, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    bool notAvailable = false;
  } cases[] = {
      {"401", 401, " session expired\n", "session HTTP 401: session expired"},
      {"401 empty", 401, "", "session HTTP 401: "},
      {"404", 404, "gone", "master auth API not available", true},
      {"valid false", 200, R"({"valid":false,"user_id":"u"})", "session invalid"},
      {"valid missing", 200, R"({})", "session invalid"},
      {"500", 500, R"({"error":"x"})", R"(session HTTP 500: {"error":"x"})"},
      {"valid wrong type", 200, R"({"valid":"yes"})", "json: cannot unmarshal string into field valid of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("GET", "/v1/auth/me", c.status, c.body);
    auto r = Validate(bg(), srv.URL(), "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(IsAuthNotAvailable(r.error()), c.notAvailable);
    if (c.notAvailable) expectWrappedOnce(r.error(), core::ErrorKind::kAuthNotAvailable, c.want);
  }
}

// Validate keeps less of an answer than postJSON does: 300 * 1024 is 307200 bytes, and 262144 (256
// * 1024) of them are read. The reported size is what was kept, not what the server sent.
TEST(Validate, ErrorBodyBeyondCapIsCut) {
  TestServer srv;
  srv.Reply("GET", "/v1/auth/me", 401, std::string(300 * 1024, 'a'), "text/plain");
  auto r = Validate(bg(), srv.URL(), "tok");
  ASSERT_FALSE(r.ok());
  // Read up to the cap, quoted only as a short prefix.
  EXPECT_EQ(r.error().message(), "session HTTP 401: " + std::string(200, 'a') + "… (262144 bytes)");
}

// Answers GET /v1/auth/me with `first` to the first request and `second` to later ones.
void serveMeTwice(TestServer& srv, int firstStatus, std::string first, int secondStatus, std::string second) {
  // The handler outlives this function and captures by copy, so the counter lives behind a
  // shared_ptr that every copy of the handler shares. It is atomic because the server may run
  // handlers on its own threads.
  auto n = std::make_shared<std::atomic<int>>(0);
  srv.Svr().Get("/v1/auth/me", [=](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the value before the addition, so exactly one request sees 0, even if two
    // arrive together.
    bool isFirst = n->fetch_add(1) == 0;
    res.status = isFirst ? firstStatus : secondStatus;
    res.set_content(isFirst ? first : second, "application/json");
  });
}

// The first answer holds no profile members, so the names in the result can only come from the
// second request. Both requests must carry the trimmed token.
TEST(GetProfile, ValidatesThenReadsProfileWithSecondRequest) {
  TestServer srv;
  serveMeTwice(srv, 200, R"({"valid":true,"user_id":"u"})", 200,
               R"({"valid":true,"first_name":"Ann","LAST_NAME":"Lee","phone":"+1","region":"EU","x":[1]})");
  auto r = GetProfile(bg(), srv.URL(), " tok ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->FirstName, "Ann");
  EXPECT_EQ(r->LastName, "Lee");
  EXPECT_EQ(r->Phone, "+1");
  EXPECT_EQ(r->Region, "EU");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path, "/v1/auth/me");
    EXPECT_EQ(q.Header("Authorization"), "Bearer tok");
  }
}

// The request count shows where the operation stopped: 1 means Validate's error was returned as it
// was, 2 means the profile request itself failed. That second failure names only the status, so
// "busy" does not appear in the text.
TEST(GetProfile, Failures) {
  struct Case {
    const char* name;
    int firstStatus;
    std::string first;
    int secondStatus;
    std::string second;
    std::string want;
    size_t requests;
  } cases[] = {
      {"expired token stops after first", 401, "expired", 200, "{}", "session HTTP 401: expired", 1},
      {"no account API", 404, "", 200, "{}", "master auth API not available", 1},
      {"second not 200", 200, R"({"valid":true})", 503, "busy", "profile HTTP 503", 2},
      {"second undecodable", 200, R"({"valid":true})", 200, R"({"phone":1})",
       "json: cannot unmarshal number 1 into field phone of type string", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    serveMeTwice(srv, c.firstStatus, c.first, c.secondStatus, c.second);
    auto r = GetProfile(bg(), srv.URL(), "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(srv.Requests().size(), c.requests);
  }
}

// Only the token is trimmed. The four values go out exactly as given, and an empty one is sent as
// "" instead of being omitted as in Register. The result comes from the answer, which is why the
// reply uses values different from those sent.
TEST(UpdateProfile, SendsValuesUnchangedAndDecodesAnswer) {
  TestServer srv;
  srv.Reply("PATCH", "/v1/auth/profile", 200, R"({"first_name":"A","last_name":"B","phone":"C","region":"D"})");
  auto r = UpdateProfile(bg(), srv.URL(), " tok ", " Ann ", "", "+1 555", "EU\t");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->FirstName, "A");
  EXPECT_EQ(r->LastName, "B");
  EXPECT_EQ(r->Phone, "C");
  EXPECT_EQ(r->Region, "D");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].body, R"({"first_name":" Ann ","last_name":"","phone":"+1 555","region":"EU\t"})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

// The roles of 401 and 404 are swapped compared with Validate: here 401 gives the
// auth-not-available error and 404 is an ordinary failure quoting the body.
TEST(UpdateProfile, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
    bool notAvailable = false;
  } cases[] = {
      {"401 means no account API", 401, "unauthorized", "master auth API not available", true},
      {"404 is an ordinary failure", 404, " not found \n", "update profile HTTP 404: not found"},
      {"500", 500, "", "update profile HTTP 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("PATCH", "/v1/auth/profile", c.status, c.body);
    auto r = UpdateProfile(bg(), srv.URL(), "tok", "a", "b", "c", "d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(IsAuthNotAvailable(r.error()), c.notAvailable);
    if (c.notAvailable) expectWrappedOnce(r.error(), core::ErrorKind::kAuthNotAvailable, c.want);
  }
}

// Success is exactly 200 or 401; even 204 is reported as an error. The 700 KiB body shows that a
// large answer does not disturb the outcome and that no part of it gets into the message.
TEST(Logout, StatusesAndRequest) {
  struct Case {
    int status;
    const char* want;  // nullptr: success
  } cases[] = {{200, nullptr}, {401, nullptr}, {204, "logout HTTP 204"}, {404, "logout HTTP 404"},
               {500, "logout HTTP 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer srv;
    srv.Reply("DELETE", "/v1/auth/logout", c.status, std::string(700 * 1024, 'z'), "text/plain");
    auto r = Logout(bg(), srv.URL() + "/", " tok ");
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "DELETE");
    EXPECT_EQ(reqs[0].path, "/v1/auth/logout");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  }
}

// Runs the operations that take a session or bearer token against two bases, one answering 500 and
// one refusing connections, so both status errors and transport errors are searched.
TEST(Tokens, NeverAppearInErrorTexts) {
  const std::string token = "tok-SECRET-123";
  TestServer srv;  // answers everything 404 except these
  srv.Reply("GET", "/v1/auth/me", 500, "server error");
  srv.Reply("PATCH", "/v1/auth/profile", 500, "server error");
  srv.Reply("DELETE", "/v1/auth/logout", 500, "server error");
  srv.Reply("POST", "/v1/auth/register", 500, "");
  std::string refused = testing::RefusedURL();
  for (const std::string& base : {srv.URL(), refused}) {
    SCOPED_TRACE(base);
    std::vector<core::Error> errs = {
        Register(bg(), base, token, regBody("a", "p")).error(),
        Validate(bg(), base, token).error(),
        GetProfile(bg(), base, token).error(),
        UpdateProfile(bg(), base, token, "a", "b", "c", "d").error(),
        Logout(bg(), base, token).error(),
    };
    for (const auto& e : errs) {
      ASSERT_FALSE(e.ok());
      // Walks down the chain of causes until it reaches an error that is ok, because a token could
      // hide in a wrapped error while the outer text looks fine.
      for (core::Error c = e; !c.ok(); c = c.cause()) EXPECT_FALSE(core::Contains(c.message(), token)) << c.message();
    }
  }
}

// Trimming removes only outer white space, so the CR LF in the middle survives; sent as it stands,
// it would start a second header line. The prepared 200 reply would make Validate succeed if the
// request went out, so the failure and the empty request list together show it was stopped
// beforehand. The error names the header but not its value, which keeps the token out of the text.
TEST(Tokens, LineBreakInsideTokenIsRefusedNotSent) {
  TestServer srv;
  srv.Reply("GET", "/v1/auth/me", 200, R"({"valid":true})");
  auto r = Validate(bg(), srv.URL(), " tok-SECRET\r\nX-Evil: 1 ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL() + "/v1/auth/me\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace zelvorant::masterauth
