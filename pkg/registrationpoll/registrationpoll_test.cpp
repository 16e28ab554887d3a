/*
 * Pins the exact request and the exact error texts of the registration check. The completeURL
 * tests are tables of text in and text out, without a network. The FetchComplete tests run against
 * a local TestServer, which supplies the reply and records what arrived, so both the sent request
 * and the handling of the answer can be compared.
 */
#include "pkg/registrationpoll/registrationpoll.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/masterauth/test_server.hpp"

namespace zelvorant::registrationpoll {
namespace {

using testing::TestServer;

core::ContextPtr bg() { return core::Context::Background(); }

TEST(CompleteURL, QueryKeysSortedValuesEncodedBaseParametersKept) {
  struct Case {
    const char* name;
    std::string base;
    std::string id;
    std::string want;
  } cases[] = {
      {"plain", " http://h:1/ ", "u1", "http://h:1/v1/mlm/registration-complete?user_id=u1"},
      {"two slashes keep one", "http://h:1//", "u1", "http://h:1//v1/mlm/registration-complete?user_id=u1"},
      {"base query kept, keys sorted", "http://h/api?z=9&a=1", "u1",
       "http://h/api/v1/mlm/registration-complete?a=1&user_id=u1&z=9"},
      {"base query after slash", "http://h/api/?x=1", "u1",
       "http://h/api/v1/mlm/registration-complete?user_id=u1&x=1"},
      {"user_id replaced", "http://h?user_id=old&b=2&user_id=older", "new",
       "http://h/v1/mlm/registration-complete?b=2&user_id=new"},
      {"spaces and plus signs", "http://h", "a b+c", "http://h/v1/mlm/registration-complete?user_id=a+b%2Bc"},
      {"id not trimmed", "http://h", " u ", "http://h/v1/mlm/registration-complete?user_id=+u+"},
      {"reserved and non-ASCII", "http://h", "\xC3\xBC/&=?#", 
       "http://h/v1/mlm/registration-complete?user_id=%C3%BC%2F%26%3D%3F%23"},
      {"base values re-encoded", "http://h?q=a%20b&r=x+y", "u",
       "http://h/v1/mlm/registration-complete?q=a+b&r=x+y&user_id=u"},
      {"repeated key keeps order", "http://h?k=2&k=1", "u", "http://h/v1/mlm/registration-complete?k=2&k=1&user_id=u"},
      {"broken pairs dropped", "http://h?bad=%zz&k=v&semi=1;2&", "u",
       "http://h/v1/mlm/registration-complete?k=v&user_id=u"},
      {"fragment dropped", "http://h/x#frag", "u", "http://h/x/v1/mlm/registration-complete?user_id=u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = completeURL(c.base, c.id);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// The base is checked before the id, so two empty inputs report the base. The parse errors quote
// the URL with the path already joined but without user_id, and a control byte is shown escaped as
// \x01.
TEST(CompleteURL, Failures) {
  struct Case {
    const char* name;
    std::string base;
    std::string id;
    std::string want;
  } cases[] = {
      {"blank base", "  /", "u", "registration status base URL is not configured"},
      {"empty id", "http://h", "", "user id is required"},
      {"blank base before id", "", "", "registration status base URL is not configured"},
      {"bad escape", "http://h/%zz", "u",
       R"(parse "http://h/%zz/v1/mlm/registration-complete": invalid URL escape "%zz")"},
      {"control character", "http://h/a\x01" "b", "u",
       R"(parse "http://h/a\x01b/v1/mlm/registration-complete": net/url: invalid control character in URL)"},
  };
  // The whole message is compared, so a change of wording in the code fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = completeURL(c.base, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The key is matched without regard to case, as "Complete" shows, and an empty object counts as
// not complete and not as an error. Each case gets its own server, so the recorded request can
// only come from that case.
TEST(FetchComplete, SendsQueryWithoutAuthorizationAndReadsComplete) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"complete":true,"userId":"u"})", true},
      {R"({"Complete":true})", true},
      {R"({"complete":false})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer srv;
    srv.Reply("GET", "/v1/mlm/registration-complete", 200, c.body);
    auto r = FetchComplete(bg(), srv.URL() + "/?src=desktop", "id with spaces+plus");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // Spaces are sent as "+", so a real plus sign has to become %2B to stay distinct.
    EXPECT_EQ(reqs[0].target, "/v1/mlm/registration-complete?src=desktop&user_id=id+with+spaces%2Bplus");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  }
}

// The counterpart of the encoding checks: whatever the escapes look like, the server must decode
// the id to the same characters, with outer spaces and "&" intact.
TEST(FetchComplete, ServerSeesTheUserIDAsSent) {
  TestServer srv;
  std::string seen;
  srv.Svr().Get("/v1/mlm/registration-complete", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler has set this before its reply is sent, so the test may read it once
    // FetchComplete has returned.
    seen = req.get_param_value("user_id");
    res.set_content(R"({"complete":true})", "application/json");
  });
  auto r = FetchComplete(bg(), srv.URL(), " a+b c&d ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(seen, " a+b c&d ");
}

// An error status is reported with a trimmed piece of the body. The 300 KiB body is read only up
// to the cap of 256 * 1024 = 262144 bytes, the number shown after the first 200 characters. With
// status 200, a body that is not JSON, has the wrong type or is an array is an invalid response.
TEST(FetchComplete, Failures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // exact, or prefix when prefixOnly
    bool prefixOnly = false;
  } cases[] = {
      {"500", 500, "  boom \n", "registration status HTTP 500: boom"},
      {"500 huge body quoted short", 500, std::string(300 * 1024, 'z'),
       "registration status HTTP 500: " + std::string(200, 'z') + "… (262144 bytes)"},
      {"404 empty", 404, "", "registration status HTTP 404: "},
      {"not JSON", 200, "<html>", "invalid status response: invalid JSON", true},
      {"wrong type", 200, R"({"complete":"yes"})",
       "invalid status response: json: cannot unmarshal string into field complete of type bool"},
      {"array", 200, "[true]", "invalid status response: json: cannot unmarshal array", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("GET", "/v1/mlm/registration-complete", c.status, c.body, "text/plain");
    auto r = FetchComplete(bg(), srv.URL(), "u");
    ASSERT_FALSE(r.ok());
    // Some messages continue with details of the JSON decoder, so only their start is fixed.
    if (c.prefixOnly) {
      EXPECT_TRUE(core::HasPrefix(r.error().message(), c.want)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(FetchComplete, InputsAndTransport) {
  TestServer srv;
  auto blank = FetchComplete(bg(), " ", "u");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "registration status base URL is not configured");
  auto noID = FetchComplete(bg(), srv.URL(), "");
  ASSERT_FALSE(noID.ok());
  EXPECT_EQ(noID.error().message(), "user id is required");
  // Both calls above failed on their input, so nothing may have reached the server.
  EXPECT_TRUE(srv.Requests().empty());

  std::string base = testing::RefusedURL();
  auto refused = FetchComplete(bg(), base, "u");
  ASSERT_FALSE(refused.ok());
  // The rest of the text is the reason for the refused connection, which may differ between
  // systems.
  EXPECT_TRUE(core::HasPrefix(refused.error().message(),
                              "Get \"" + base + "/v1/mlm/registration-complete?user_id=u\": "))
      << refused.error().message();

  // The context is canceled before the call, so the result does not depend on timing; the error
  // must still be recognizable as a cancellation.
  auto ctx = core::Context::WithCancel(bg());
  ctx->Cancel();
  auto canceled = FetchComplete(ctx, srv.URL(), "u");
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(core::IsCanceled(canceled.error()));
}

}  // namespace
}  // namespace zelvorant::registrationpoll
