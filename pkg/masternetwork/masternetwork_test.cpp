/*
 * Runs the network client against a real HTTP server on a loopback port and checks both what it
 * sends and how it reads the answers. Most tests register one canned answer on a TestServer, call
 * EnrollDevice or FetchSummary, and compare the result or the exact error text. Some then look at
 * the recorded requests. The two tests of broken-off bodies install their own handlers, and the
 * transport test uses a port where nothing listens.
 */
#include "pkg/masternetwork/masternetwork.hpp"

#include <gtest/gtest.h>

#include "pkg/masterauth/test_server.hpp"

namespace zelvorant::masternetwork {
namespace {

using testing::TestServer;

core::ContextPtr bg() { return core::Context::Background(); }

constexpr char kRejected[] = "session expired or invalid \xE2\x80\x94 sign in again";

TEST(EnrollDevice, BodyMembersInAlphabeticalOrderNodeIDTrimmed) {
  TestServer srv;
  srv.Reply("POST", "/v1/network/enroll-device", 200, "ok");
  // The blanks are deliberate: those around the base URL, token and node id must disappear, while
  // those in the os and GPU texts must reach the server unchanged.
  auto r = EnrollDevice(bg(), " " + srv.URL() + "/ ", " tok ", "  node-1 \n", " macOS 14 ", "Apple M2 ", 16.5, 640);
  // The streamed text is evaluated only if the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/network/enroll-device");
  // Compares the raw text and not parsed JSON, so member order and number format are fixed as
  // well: 16.5 must be sent as 16.5.
  EXPECT_EQ(reqs[0].body,
            R"({"gpu_model":"Apple M2 ","hardware_score":640,"node_id":"node-1","os":" macOS 14 ","vram_gb":16.5})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST(EnrollDevice, InputChecksInOrderSendNothing) {
  TestServer srv;
  // Each row makes one more input valid than the row before. The first has everything blank and
  // must complain about the base URL, which shows the order of the checks.
  struct Case {
    const char* name;
    std::string base, token, node;
    const char* want;
  } cases[] = {
      {"base blank", " / ", "", "", "master node API base URL is not configured"},
      {"token blank before node", srv.URL(), "  ", "", "session is required"},
      {"node blank", srv.URL(), "tok", " \t", "node id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EnrollDevice(bg(), c.base, c.token, c.node, "os", "gpu", 1, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // With no request started, the wait inside Requests() is satisfied at once (0 >= 0), so this
  // does not cost its ten-second limit.
  EXPECT_TRUE(srv.Requests().empty());
}

// A huge error answer is quoted as a short prefix with its length.
const std::string kHugeEnroll = "enroll device HTTP 500: " + std::string(200, 'x') + "… (614400 bytes)";
// 600 * 1024 is 614400 bytes, which is below the client's 1 MiB cap, so the quoted length is that
// of the full body. Both strings live at namespace scope because the case tables keep pointers
// from c_str().
const std::string kHugeSummary = "network summary HTTP 500: " + std::string(200, 'y') + "… (614400 bytes)";

TEST(EnrollDevice, ClassifiesStatuses) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;  // nullptr: success
  } cases[] = {
      {"200 any body", 200, "<not json>", nullptr},
      {"200 empty", 200, "", nullptr},
      {"401", 401, "nope", kRejected},
      {"500 trimmed body", 500, "  database down \n", "enroll device HTTP 500: database down"},
      {"500 huge body quoted short", 500, std::string(600 * 1024, 'x'),
       kHugeEnroll.c_str()},
      {"201 is not 200", 201, "{}", "enroll device HTTP 201: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, because httplib uses the first handler that matches a path; a
    // second Reply on the same route would not replace the first.
    TestServer srv;
    srv.Reply("POST", "/v1/network/enroll-device", c.status, c.body, "text/plain");
    auto r = EnrollDevice(bg(), srv.URL(), "tok", "n", "os", "gpu", 0, 0);
    // The success rows include a body that is not JSON and an empty one, since EnrollDevice
    // decides on the status alone.
    if (c.want == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(EnrollDevice, BodyBreakingOffStillSucceeds) {
  TestServer srv;
  srv.Svr().Post("/v1/network/enroll-device", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Promises 1000 bytes, sends 5, then drops the connection.
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      // The first call writes and returns true. The next one comes with offset 5 and returns
      // false, which makes httplib abandon the remaining 995 bytes.
      if (offset == 0) sink.write("hello", 5);
      return offset == 0;
    });
  });
  auto r = EnrollDevice(bg(), srv.URL(), "tok", "n", "os", "gpu", 0, 0);
  EXPECT_TRUE(r.ok()) << r.error().message();
}

// Besides the ordinary fields, this body holds a few special cases: an unknown member that must be
// ignored, a null among the nodes, "Downline_Nodes" in different letter case, and two totals too
// large for 32 bits.
constexpr char kFullSummary[] = R"({
  "active_nodes": 3, "registered_nodes": 10, "total_network_score": 9000000000,
  "assignments_in_progress": 2, "avg_uptime_pct": 97.5, "estimated_daily_usd": 1.25,
  "estimated_hourly_usd": 0.05, "active_window_seconds": 300, "total_tokens_generated": 123456789012,
  "token_rate_usd": 0.000002, "token_earnings_usd": 12.5, "unknown": {"x": 1},
  "nodes": [
    {"id": "n1", "os": "macOS", "gpu_model": "M2", "vram_gb": 16, "hardware_score": 640,
     "first_seen_at": "2024-01-01T00:00:00Z", "last_seen_at": "2024-01-02T00:00:00Z", "online": true},
    null
  ],
  "Downline_Nodes": [{"user_id": "u9", "active_nodes": 4}]
})";

TEST(FetchSummary, DecodesEveryField) {
  TestServer srv;
  srv.Reply("GET", "/v1/network/summary", 200, kFullSummary);
  auto r = FetchSummary(bg(), srv.URL(), " tok ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Summary& s = *r;
  EXPECT_EQ(s.ActiveNodes, 3);
  EXPECT_EQ(s.RegisteredNodes, 10);
  EXPECT_EQ(s.TotalNetworkScore, 9000000000);
  EXPECT_EQ(s.AssignmentsInProgress, 2);
  EXPECT_DOUBLE_EQ(s.AvgUptimePct, 97.5);
  EXPECT_DOUBLE_EQ(s.EstimatedDailyUSD, 1.25);
  EXPECT_DOUBLE_EQ(s.EstimatedHourlyUSD, 0.05);
  EXPECT_EQ(s.ActiveWindowSeconds, 300);
  EXPECT_EQ(s.TotalTokensGenerated, 123456789012);
  EXPECT_DOUBLE_EQ(s.TokenRateUSD, 0.000002);
  EXPECT_DOUBLE_EQ(s.TokenEarningsUSD, 12.5);
  ASSERT_TRUE(s.Nodes.has_value());
  ASSERT_EQ(s.Nodes->size(), 2u);
  const NodeRow& n = (*s.Nodes)[0];
  EXPECT_EQ(n.ID, "n1");
  EXPECT_EQ(n.OS, "macOS");
  EXPECT_EQ(n.GPUModel, "M2");
  // The body has the whole number 16, which a double field must accept.
  EXPECT_DOUBLE_EQ(n.VRAMGB, 16);
  EXPECT_EQ(n.HardwareScore, 640);
  EXPECT_EQ(n.FirstSeenAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(n.LastSeenAt, "2024-01-02T00:00:00Z");
  EXPECT_TRUE(n.Online);
  // The null element must keep its place in the list as a row of default values.
  EXPECT_EQ((*s.Nodes)[1].ID, "");
  ASSERT_TRUE(s.DownlineNodes.has_value());
  ASSERT_EQ(s.DownlineNodes->size(), 1u);
  EXPECT_EQ((*s.DownlineNodes)[0].UserID, "u9");
  EXPECT_EQ((*s.DownlineNodes)[0].ActiveNodes, 4);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // A GET carries no JSON body, so NewRequest must not announce a content type.
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
}

TEST(FetchSummary, ListsAbsentWhenNullOrMissingEmptyWhenEmpty) {
  // The third row separates the two states: "nodes":[] must be present and empty, while
  // "downline_nodes":null must be absent. A top-level null must behave like {}.
  struct Case {
    const char* body;
    bool nodes;
    bool downline;
  } cases[] = {
      {R"({"nodes":null})", false, false},
      {R"({})", false, false},
      {R"({"nodes":[],"downline_nodes":null})", true, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer srv;
    srv.Reply("GET", "/v1/network/summary", 200, c.body);
    auto r = FetchSummary(bg(), srv.URL(), "tok");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Nodes.has_value(), c.nodes);
    if (c.nodes) {
      EXPECT_TRUE(r->Nodes->empty());
    }
    EXPECT_EQ(r->DownlineNodes.has_value(), c.downline);
    // None of the bodies has active_nodes, so the field must keep its default.
    EXPECT_EQ(r->ActiveNodes, 0);
  }
}

TEST(FetchSummary, UndecodableAnswersFail) {
  // Where want is null, only the prefix of the message is checked. The out-of-range values lie
  // just past the int32 limits: 2147483648 is one above the maximum and -2147483649 one below the
  // minimum. 1e3 must be refused for an int64 although it equals 1000.
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"fraction for int32", R"({"active_nodes":1.5})",
       "invalid network summary JSON: json: cannot unmarshal number 1.5 into field active_nodes of type int32"},
      {"beyond 32 bits", R"({"registered_nodes":2147483648})", nullptr},
      {"fraction in node row", R"({"nodes":[{"hardware_score":1.25}]})", nullptr},
      {"downline beyond 32 bits", R"({"downline_nodes":[{"active_nodes":-2147483649}]})", nullptr},
      {"fraction for int64", R"({"total_network_score":1e3})", nullptr},
      {"string for number", R"({"avg_uptime_pct":"97"})", nullptr},
      {"nodes not a list", R"({"nodes":{}})", nullptr},
      {"node not an object", R"({"nodes":["n1"]})", nullptr},
      {"not JSON", "<html>", nullptr},
      {"array", "[]", nullptr},
      {"truncated", R"({"active_nodes":1)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    // Every answer has status 200, so each failure must come from decoding and not from the status
    // check.
    srv.Reply("GET", "/v1/network/summary", 200, c.body);
    auto r = FetchSummary(bg(), srv.URL(), "tok");
    ASSERT_FALSE(r.ok());
    // The prefix is added by FetchSummary; decodeSummary returns the bare error.
    EXPECT_TRUE(core::HasPrefix(r.error().message(), "invalid network summary JSON: ")) << r.error().message();
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_FALSE(r.error().cause().ok());  // the decoder's error stays attached
  }
}

// The counterpart of the out-of-range rows above: the limits themselves must be accepted, so
// 2147483647 decodes while 2147483648 does not.
TEST(FetchSummary, LimitsOfTheIntegerTypesDecode) {
  TestServer srv;
  srv.Reply("GET", "/v1/network/summary", 200,
            R"({"active_nodes":2147483647,"registered_nodes":-2147483648,"total_network_score":9223372036854775807})");
  auto r = FetchSummary(bg(), srv.URL(), "tok");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ActiveNodes, 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum cannot
  // be written directly as an int literal.
  EXPECT_EQ(r->RegisteredNodes, -2147483647 - 1);
  EXPECT_EQ(r->TotalNetworkScore, 9223372036854775807);
}

TEST(FetchSummary, StatusesAndInputs) {
  // The blank-token row has a server ready to answer 200, so its error can only come from the
  // check made before sending. The 404 row has no body, and its message ends right after the colon
  // and space.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token;
    const char* want;
  } cases[] = {
      {"401", 401, "expired", "tok", kRejected},
      {"500", 500, " boom\n", "tok", "network summary HTTP 500: boom"},
      {"500 huge body quoted short", 500, std::string(600 * 1024, 'y'), "tok",
       kHugeSummary.c_str()},
      {"404", 404, "", "tok", "network summary HTTP 404: "},
      {"token blank", 200, "{}", " ", "session is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.Reply("GET", "/v1/network/summary", c.status, c.body, "text/plain");
    auto r = FetchSummary(bg(), srv.URL(), c.token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Here the token is valid and only the base URL is blank, so no server is needed.
  auto r = FetchSummary(bg(), "  ", "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "master node API base URL is not configured");
}

TEST(FetchSummary, BodyBreakingOffIsAnError) {
  TestServer srv;
  srv.Svr().Get("/v1/network/summary", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      // Sends 3 of the 1000 promised bytes, then returns false at offset 3. The fragment {"a is
      // also invalid JSON, so the checks below can tell a read error from a decoding error.
      if (offset == 0) sink.write("{\"a", 3);
      return offset == 0;
    });
  });
  auto r = FetchSummary(bg(), srv.URL(), "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(core::HasPrefix(r.error().message(), "invalid network summary JSON")) << r.error().message();
  // A failure while reading the body has the same form as a failed request: the method, the quoted
  // URL and then the cause.
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "Get \"" + srv.URL() + "/v1/network/summary\": "))
      << r.error().message();
}

TEST(Transport, FailuresPassThroughUnchanged) {
  // Kept in a variable because each RefusedURL() call asks for a free port again, and the expected
  // message must name the same one.
  std::string base = testing::RefusedURL();
  auto e = EnrollDevice(bg(), base, "tok", "n", "os", "gpu", 0, 0);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(core::HasPrefix(e.error().message(), "Post \"" + base + "/v1/network/enroll-device\": "))
      << e.error().message();
  auto ctx = core::Context::WithCancel(bg());
  // Cancelled before the call, so the outcome does not depend on timing. The port would refuse the
  // connection as well, but the error must still be recognised as a cancellation.
  ctx->Cancel();
  auto s = FetchSummary(ctx, base, "tok");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(core::IsCanceled(s.error()));
}

}  // namespace
}  // namespace zelvorant::masternetwork
