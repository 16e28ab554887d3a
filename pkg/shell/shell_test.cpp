#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {
namespace {

Config testConfig(std::vector<std::string>* calls) {
  Config cfg;
  cfg.methods = {"Session", "Login"};
  cfg.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{"<html><head><title>t</title></head><body></body></html>", "text/html"};
    if (path == "assets/app.js") return Asset{"console.log(1)", "text/javascript"};
    return std::nullopt;
  };
  cfg.call = [calls](const std::string& method, const core::Json& args) -> core::Result<std::string> {
    calls->push_back(method + args.dump());
    if (method == "Login") return core::Error::New("email and password are required");
    return std::string(R"({"loggedIn":false})");
  };
  return cfg;
}

TEST(BrowserBridge, CallsNeedTheTokenAndAnAllowedOrigin) {
  std::vector<std::string> calls;
  BrowserBridge bridge(testConfig(&calls), "secret-token");
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", bridge.port());

  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{"X-ZV-Token", "nope"}}, 403},
      {"foreign origin", {{"X-ZV-Token", "secret-token"}, {"Origin", "http://evil.example"}}, 403},
      {"token", {{"X-ZV-Token", "secret-token"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = calls.size();
    auto res = cli.Post("/__zv/call/Session", c.headers, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(calls.size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_EQ(res->body, R"({"ok":true,"v":{"loggedIn":false}})");
    }
  }
  auto failed = cli.Post("/__zv/call/Login", {{"X-ZV-Token", "secret-token"}}, R"(["a",""])", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, R"({"ok":false,"e":"email and password are required"})");
  EXPECT_EQ(calls.back(), R"(Login["a",""])");
}

TEST(BrowserBridge, ListensOnLoopbackOnly) {
  struct Case {
    std::string addr;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"127.0.0.1:0", 0},
      {"127.0.0.1:8090", 8090},
      {"localhost:8090", 8090},
      {"LocalHost:1", 1},
      {"0.0.0.0:0", -1},
      {"0.0.0.0:8090", -1},
      {":8090", -1},
      {"[::]:8090", -1},
      {"192.168.1.10:8090", -1},
      {"example.com:8090", -1},
      {"8090", -1},
      {"127.0.0.1:", -1},
      {"127.0.0.1:http", -1},
      {"127.0.0.1:70000", -1},
      {"127.0.0.1:-1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto port = LoopbackUIPort(c.addr);
    ASSERT_EQ(port.ok(), c.port >= 0) << (port.ok() ? "" : port.error().message());
    if (port.ok()) {
      EXPECT_EQ(*port, c.port);
    }
  }
  EXPECT_EQ(LoopbackUIPort("0.0.0.0:0").error().message(),
            R"(ZELVORANT_UI_ADDR must be a loopback address, 127.0.0.1:PORT or localhost:PORT (0 for any port), not "0.0.0.0:0")");

  std::vector<std::string> calls;
  BrowserBridge open(testConfig(&calls), "tok");
  auto refused = open.Start("0.0.0.0:0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(open.port(), 0) << "nothing was bound";
  BrowserBridge local(testConfig(&calls), "tok");
  ASSERT_TRUE(local.Start("localhost:0").ok());
  httplib::Client cli("127.0.0.1", local.port());
  auto res = cli.Get("/index.html?token=tok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(BrowserBridge, ServesThePageWithTheBridgeOnlyWithTheToken) {
  std::vector<std::string> calls;
  BrowserBridge bridge(testConfig(&calls), "tok");
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", bridge.port());
  auto denied = cli.Get("/");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto page = cli.Get("/?token=tok");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("window.go.main.App = app"), std::string::npos);
  EXPECT_NE(page->body.find("\"Login\""), std::string::npos);
  auto asset = cli.Get("/assets/app.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->body, "console.log(1)");
  auto events = cli.Get("/__zv/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
}

TEST(BrowserBridge, EventsArriveAsServerSentEvents) {
  std::vector<std::string> calls;
  BrowserBridge bridge(testConfig(&calls), "tok");
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", bridge.port());
  std::string got;
  std::thread emitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge.Emit("mining:update", R"({"phase":"idle"})");
  });
  cli.Get("/__zv/events?token=tok", [&](const char* data, size_t n) {
    got.append(data, n);
    return got.find("\n\n") == std::string::npos;
  });
  emitter.join();
  EXPECT_EQ(got, "data: {\"name\":\"mining:update\",\"payload\":{\"phase\":\"idle\"}}\n\n");
}

TEST(EncodeReply, CarriesValueOrMessage) {
  EXPECT_EQ(EncodeReply(core::Result<std::string>(std::string("null"))), R"({"ok":true,"v":null})");
  EXPECT_EQ(EncodeReply(core::Result<std::string>(core::Error::New("a <b>"))), R"({"ok":false,"e":"a \u003cb\u003e"})");
}

}  // namespace
}  // namespace zelvorant::shell
