/*
 * Tests the signup steps one by one with tables of input and expected text, then the whole call
 * against a TestServer. Reply sets the answer the server gives and Requests returns what reached
 * it, so both the wording of errors and the bytes sent are compared. The messages are compared in
 * full, apart from texts whose tail comes from the JSON decoder or the transport, where a prefix
 * is enough. A change of wording in mlm.cpp therefore has to be made here as well.
 */
#include "pkg/mlm/mlm.hpp"

#include <gtest/gtest.h>

#include "pkg/masterauth/test_server.hpp"

namespace zelvorant::mlm {
namespace {

using testing::TestServer;

core::ContextPtr bg() { return core::Context::Background(); }

// Spelled out again because the constants in mlm.cpp sit in an unnamed namespace and cannot be
// named from here.
constexpr char kDup[] = "this email is already registered";
constexpr char kReferral[] = "referral code is invalid or that sponsor has not finished registration";

TEST(LightRegisterJSON, AlphabeticalKeysReferralOnlyWhenNotBlank) {
  struct Case {
    const char* email;
    const char* password;
    const char* referral;
    const char* want;
  } cases[] = {
      {" a@b.c ", " pw ", "", R"({"email":" a@b.c ","password":" pw "})"},
      {"a@b.c", "pw", "   \t", R"({"email":"a@b.c","password":"pw"})"},
      {"a@b.c", "p<w>", " REF-1 ", R"({"email":"a@b.c","password":"p\u003cw\u003e","referralCode":"REF-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(lightRegisterJSON(c.email, c.password, c.referral), c.want);
  }
}

// "1145 and 1062" fixes that the duplicate check comes first, and "  spaced  " that a short
// unknown text is not trimmed.
TEST(MapMLMTextError, KnownCodesAndTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Duplicate entry (1062)", kDup},
      {"User ALREADY Exists", kDup},
      {"sponsor 1145 missing", kReferral},
      {"1145 and 1062", kDup},
      {"Password too short", "Password too short"},
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mapMLMTextError(c.text).message(), c.want);
  }
}

// The rows follow the steps of parseMLMError: error, message, code, whole body, then status. For
// the rows with only a code member the same digits also stand in the raw body, so they fix the
// resulting message and not which step found it.
TEST(ParseMLMError, RulesInOrder) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {"error wins", 400, R"({"error":"Bad email","message":"1062"})", "Bad email"},
      {"message when error empty", 400, R"({"error":"","message":"already exists"})", kDup},
      {"code number 1145", 400, R"({"code":1145})", kReferral},
      {"code string 1145", 400, R"({"code":"1145"})", kReferral},
      {"code number 1062", 409, R"({"status":false,"code":1062})", kDup},
      {"code string 1062", 409, R"({"code":" 1062 "})", kDup},
      {"code elsewhere in body", 400, R"({"code":7,"detail":"errno 1062"})", kDup},
      {"plain text with code", 500, "upstream said 1145", kReferral},
      {"plain text without code", 500, "Internal Server Error", "MLM registration failed (HTTP 500)"},
      {"unknown error shown as written", 422, R"({"error":"Phone number is not valid."})", "Phone number is not valid."},
      {"short error kept exactly, blanks too", 422, R"({"error":" Bad. "})", " Bad. "},
      {"status false nothing else", 200, R"({"status":false})", "MLM registration failed (HTTP 200)"},
      {"status zero", 0, "", "MLM registration failed"},
      {"status negative", -1, "{}", "MLM registration failed"},
      {"wrong type falls to body", 400, R"({"error":5,"message":"x"})", "MLM registration failed (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMLMError(c.status, c.body).message(), c.want);
  }
}

TEST(ParseLightRegisterSuccess, Cases) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    // Null in a failing row means that the body could not be decoded and only the prefix is
    // compared; otherwise the body was decoded as a refusal and the whole message must match.
    const char* wantErr;
    // Compared only in rows that succeed; 0 there means the id was absent or not usable as an
    // integer.
    int64_t pending;
  } cases[] = {
      {"integer pending", R"({"status":true,"data":{"userId":"u1","email":"a@b","message":"ok","pendingId":42}})",
       true, nullptr, 42},
      {"fraction pending", R"({"status":true,"data":{"userId":"u1","email":"a@b","pendingId":4.5}})", true, nullptr, 0},
      {"missing pending", R"({"status":true,"data":{"userId":"u1","email":"a@b"}})", true, nullptr, 0},
      {"exponent pending", R"({"status":true,"data":{"userId":"u1","pendingId":1e3}})", true, nullptr, 0},
      {"huge pending", R"({"status":true,"data":{"userId":"u1","pendingId":99999999999999999999}})", true, nullptr, 0},
      {"numeric string pending", R"({"status":true,"data":{"userId":"u1","pendingId":"17"}})", true, nullptr, 17},
      {"empty user id kept", R"({"status":true,"data":{"userId":""}})", true, nullptr, 0},
      {"status false already exists", R"({"status":false,"error":"User already exists"})", false, kDup, 0},
      {"status false nothing else", R"({"status":false})", false, "MLM registration failed (HTTP 200)", 0},
      {"status true without data", R"({"status":true,"data":null})", false, "MLM registration failed (HTTP 200)", 0},
      {"not JSON", "<html>", false, nullptr, 0},
      {"status wrong type", R"({"status":"true"})", false, nullptr, 0},
      {"pending bad string", R"({"status":true,"data":{"pendingId":"abc"}})", false, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseLightRegisterSuccess(c.body);
    // The message is fetched only when there is an error, since a row may also fail by succeeding
    // unexpectedly.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->PendingID, c.pending);
    } else if (c.wantErr != nullptr) {
      EXPECT_EQ(r.error().message(), c.wantErr);
    } else {
      // What follows the prefix is the decoder's own wording and is left open.
      EXPECT_TRUE(core::HasPrefix(r.error().message(), "invalid MLM response: ")) << r.error().message();
    }
  }
  // "Data" and "UserId" differ in case from the names the reader asks for and must still be found.
  // The id -3 shows that a negative integer is passed on and not turned into 0.
  auto r = parseLightRegisterSuccess(
      R"({"status":true,"Data":{"UserId":"u-7","email":"x@y.z","message":"Check your inbox","pendingId":-3}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->UserID, "u-7");
  EXPECT_EQ(r->Email, "x@y.z");
  EXPECT_EQ(r->Message, "Check your inbox");
  EXPECT_EQ(r->PendingID, -3);
}

// Each argument carries something to clean or to keep: a slash after the base, blanks and a line
// feed around the token, blanks in the password and a blank referral.
TEST(LightRegisterViaMaster, SendsBodyAndTrimmedBearer) {
  TestServer srv;
  srv.Reply("POST", "/v1/mlm/light-register", 200,
            R"({"status":true,"data":{"userId":"u1","email":"a@b.c","message":"ok","pendingId":9}})");
  auto r = LightRegisterViaMaster(bg(), srv.URL() + "/", "  signup-secret \n", "a@b.c", " pw ", "  ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->UserID, "u1");
  EXPECT_EQ(r->Email, "a@b.c");
  EXPECT_EQ(r->PendingID, 9);
  EXPECT_EQ(r->Message, "ok");
  auto reqs = srv.Requests();
  // Exactly one request: a successful call is not sent twice.
  ASSERT_EQ(reqs.size(), 1u);
  // The slash added to the base must not appear doubled in the path.
  EXPECT_EQ(reqs[0].target, "/v1/mlm/light-register");
  EXPECT_EQ(reqs[0].body, R"({"email":"a@b.c","password":" pw "})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer signup-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  // A blank token has to leave the Authorization header out altogether, not send an empty bearer.
  auto again = LightRegisterViaMaster(bg(), srv.URL(), " ", "a@b.c", "pw", " R1 ");
  ASSERT_TRUE(again.ok());
  // The list still holds the first call, so the second one is at index 1.
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  EXPECT_EQ(reqs[1].body, R"({"email":"a@b.c","password":"pw","referralCode":"R1"})");
}

// The server runs only to record requests that should not be made. "  /" is a base of which
// nothing is left after preparation, so it counts as not configured.
TEST(LightRegisterViaMaster, InputChecksSendNothing) {
  TestServer srv;
  struct Case {
    std::string base, email, password;
    const char* want;
  } cases[] = {
      {srv.URL(), "", "pw", "email and password are required"},
      {srv.URL(), "a@b", "", "email and password are required"},
      {"  /", "a@b", "pw", "master node API URL is not configured (ZELVORANT_MASTER_NODE_API_URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = LightRegisterViaMaster(bg(), c.base, "tok", c.email, c.password, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Meaningful for the first two rows, whose base is this server; the third names no host, and
  // only its error text speaks for it.
  EXPECT_TRUE(srv.Requests().empty());
}

// Statuses 401 and 503 must win over the body, and the others must be settled by it. The 401 body
// repeats the token, and the exact comparison shows that it does not get into the message.
TEST(LightRegisterViaMaster, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {"401 names only the variable", 401, "bad token signup-secret",
       "master node rejected signup token (check ZELVORANT_DESKTOP_SIGNUP_TOKEN matches server)"},
      {"503", 503, "", "master node MLM proxy unavailable (set ZELVORANT_MLM_API_KEY on server)"},
      {"400 code 1145 number", 400, R"({"status":false,"code":1145})", kReferral},
      {"400 code 1145 string", 400, R"({"status":false,"code":"1145"})", kReferral},
      {"409 code 1062", 409, R"({"code":1062})", kDup},
      {"500 plain text", 500, "gateway exploded", "MLM registration failed (HTTP 500)"},
      {"422 unknown error", 422, R"({"error":"Weird vendor text"})", "Weird vendor text"},
      {"200 status false", 200, R"({"status":false})", "MLM registration failed (HTTP 200)"},
      {"200 already exists", 200, R"({"status":false,"error":"user already exists"})", kDup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so no reply set for an earlier one can answer.
    TestServer srv;
    // Sent as text/plain even where the body is JSON: the verdict must depend on status and body,
    // not on the content type.
    srv.Reply("POST", "/v1/mlm/light-register", c.status, c.body, "text/plain");
    auto r = LightRegisterViaMaster(bg(), srv.URL(), "signup-secret", "a@b.c", "pw", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Covers three ways to get no verdict from the service: a 200 with a broken body, a connection
// that fails, and a cancelled context.
TEST(LightRegisterViaMaster, UndecodableSuccessAndTransportFailure) {
  TestServer srv;
  srv.Reply("POST", "/v1/mlm/light-register", 200, "{not json");
  auto r = LightRegisterViaMaster(bg(), srv.URL(), "", "a@b.c", "pw", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "invalid MLM response: invalid JSON")) << r.error().message();

  std::string base = testing::RefusedURL();
  auto t = LightRegisterViaMaster(bg(), base, "signup-secret", "a@b.c", "pw", "");
  ASSERT_FALSE(t.ok());
  // Method and full URL must be quoted in the message; the reason after them is left open because
  // it comes from the transport.
  EXPECT_TRUE(core::HasPrefix(t.error().message(), "master node light-register request failed: Post \"" + base +
                                                       "/v1/mlm/light-register\": "))
      << t.error().message();
  // The token was passed in this call, so its absence from the error is really tested.
  EXPECT_FALSE(core::Contains(t.error().message(), "signup-secret"));

  // Cancelled before the call, so the outcome does not depend on timing. The base is the one that
  // just failed to connect, yet the error must report the cancellation, and IsCanceled must find
  // it through the wrapping text.
  auto ctx = core::Context::WithCancel(bg());
  ctx->Cancel();
  auto c = LightRegisterViaMaster(ctx, base, "", "a@b.c", "pw", "");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(core::IsCanceled(c.error()));
  EXPECT_EQ(c.error().message(),
            "master node light-register request failed: Post \"" + base + "/v1/mlm/light-register\": context canceled");
}

}  // namespace
}  // namespace zelvorant::mlm
