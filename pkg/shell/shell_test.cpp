/*
 * Tests the parts of the shell that work without a window. The bridge tests start a real server,
 * mostly on port 0 so the system picks a free one, and question it with an HTTP client; testConfig
 * supplies two small assets and a call hook that records what reached it. The opener tests put
 * recording scripts first on PATH, so no real browser starts. The call runner is driven from
 * several threads held back by condition variables, and the remaining tests feed tables of inputs
 * to the pure functions.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <atomic>
#include <mutex>
#include <condition_variable>

#include "pkg/shell/shell_internal.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::shell {
namespace {

// Polls cond until it holds (10 s at most); the runner's threads give no other signal to wait on.
Config testConfig(std::vector<std::string>* calls) {
  // The call hook keeps this raw pointer, so the vector has to outlive the bridge built from the
  // Config. The tests declare it before the bridge, which destroys it after.
  Config cfg;
  cfg.methods = {"Session", "Login"};
  cfg.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{"<html><head><title>t</title></head><body></body></html>", "text/html"};
    if (path == "assets/app.js") return Asset{"console.log(1)", "text/javascript"};
    return std::nullopt;
  };
  cfg.call = [calls](const std::string& method, const core::Json& args) -> core::Result<std::string> {
    // Recorded before the outcome is decided, so a failing Login leaves an entry too. Name and
    // arguments are joined without a separator: Login called with ["a",""] becomes Login["a",""].
    calls->push_back(method + args.dump());
    if (method == "Login") return core::Error::New("email and password are required");
    return std::string(R"({"loggedIn":false})");
  };
  return cfg;
}

// The refusals cover a missing token, a wrong one, and the right token sent from a foreign origin.
// The accepted case has no Origin header at all, so an absent Origin must not count as foreign.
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
    // Taken anew for each case, so a refused request must leave the count unchanged and the
    // accepted one must raise it by exactly one. The status alone would not show that the method
    // never ran.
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
  // A method's own failure travels in the reply body. The error was made from a message alone,
  // with no more specific kind, so its code falls back to "internal".
  EXPECT_EQ(failed->body, R"({"ok":false,"e":"email and password are required","code":"internal"})");
  EXPECT_EQ(calls.back(), R"(Login["a",""])");
}

TEST(BrowserBridge, ListensOnLoopbackOnly) {
  struct Case {
    std::string addr;
    int port;  // -1: refused
  };
  // Port 0 is a valid request for any free port, which is why refusal is marked by -1. Hosts match
  // in any letter case, while an empty host, a wildcard or a LAN address fails. The last rows keep
  // a good host and break only the port: missing, not a number, above 65535, or negative.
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
    // Acceptance is compared first and stops the test on a mismatch, so the value is read only
    // from a result that holds one.
    ASSERT_EQ(port.ok(), c.port >= 0) << (port.ok() ? "" : port.error().message());
    if (port.ok()) {
      EXPECT_EQ(*port, c.port);
    }
  }
  // The whole text is compared because it is what the user sees: it must quote the address as
  // given and name the forms that work.
  EXPECT_EQ(LoopbackUIPort("0.0.0.0:0").error().message(),
            R"(ZELVORANT_UI_ADDR must be a loopback address, 127.0.0.1:PORT or localhost:PORT (0 for any port), not "0.0.0.0:0")");

  std::vector<std::string> calls;
  BrowserBridge open(testConfig(&calls), "tok");
  auto refused = open.Start("0.0.0.0:0");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(open.port(), 0) << "nothing was bound";
  BrowserBridge local(testConfig(&calls), "tok");
  ASSERT_TRUE(local.Start("localhost:0").ok());
  // The client dials the numeric address although the bridge was started with localhost, so this
  // also shows that the name is bound as 127.0.0.1.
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
  // The client keeps no cookies between requests, so each request here stands on its own: the page
  // and the event stream are refused without a token, while the script asset is served without
  // one.
  auto denied = cli.Get("/");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto page = cli.Get("/?token=tok");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The bridge script is delivered inside the page, with the configured method names written into
  // it; finding both shows that the served HTML is more than the bare asset.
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
  // The GET below blocks this thread while the stream is open, so the event has to come from
  // another one. The pause gives the stream time to connect before the event is sent.
  std::thread emitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge.Emit("mining:update", R"({"phase":"idle"})");
  });
  // An event stream has no end of its own. A blank line closes one event, so the receiver returns
  // false as soon as it sees one, which makes the client drop the connection. The request then
  // counts as cancelled, which is why its result is not checked.
  cli.Get("/__zv/events?token=tok", [&](const char* data, size_t n) {
    got.append(data, n);
    return got.find("\n\n") == std::string::npos;
  });
  emitter.join();
  // Each event carries its id (this run's prefix, then its number) for a resuming stream.
  ASSERT_EQ(got.compare(0, 4, "id: "), 0) << got;
  // The first line is the id, so the comparison starts after its newline and covers the data line
  // with the closing blank line.
  EXPECT_EQ(got.substr(got.find('\n') + 1), "data: {\"name\":\"mining:update\",\"payload\":{\"phase\":\"idle\"}}\n\n");
  // The two characters before the first newline end the id. A new bridge numbers its first event
  // 1, so an id line of the form "id: <prefix>-1" gives "-1" here.
  EXPECT_EQ(got.substr(got.find('\n') - 2, 2), "-1");
}

TEST(BrowserBridge, TheFirstLoadLeavesACookieThatLaterLoadsUse) {
  std::vector<std::string> calls;
  BrowserBridge bridge(testConfig(&calls), "tok");
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", bridge.port());
  auto first = cli.Get("/?token=tok");
  ASSERT_TRUE(first);
  // Browsers do not separate cookies by port, so the port is part of the name. Two bridges on one
  // machine then keep their own tokens instead of overwriting each other's.
  const std::string cookie = "zv_token_" + std::to_string(bridge.port()) + "=tok";
  EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  // The accepted case puts another cookie in front, so the token has to be found within a list.
  // The third has the right token under the name for port 1, which must not count here.
  struct Case {
    const char* name;
    const char* path;
    std::string cookie;
    int status;
  } cases[] = {
      {"page with the cookie", "/", "other=1; " + cookie, 200},
      {"page with a wrong cookie", "/", "zv_token_" + std::to_string(bridge.port()) + "=nope", 403},
      {"page with another port's cookie", "/", "zv_token_1=tok", 403},
      {"page without anything", "/", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    // Without a cookie the header is left out altogether, rather than sent empty.
    if (!c.cookie.empty()) h.emplace("Cookie", c.cookie);
    auto res = cli.Get(c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // Calls still need the token header: a cookie alone would let other sites' forms through.
  auto call = cli.Post("/__zv/call/Session", {{"Cookie", cookie}}, "[]", "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 403);
}

TEST(BrowserBridge, QuitNeedsTheTokenAndReachesTheHook) {
  std::vector<std::string> calls;
  Config cfg = testConfig(&calls);
  int quits = 0;
  cfg.quit = [&] { ++quits; };
  BrowserBridge bridge(cfg, "tok");
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  httplib::Client cli("127.0.0.1", bridge.port());
  // The token is right here, so the foreign origin alone must cause the refusal; the next request
  // has no Origin and fails for want of the token.
  auto denied = cli.Post("/__zv/quit", {{"X-ZV-Token", "tok"}, {"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 403);
  auto no_token = cli.Post("/__zv/quit", "", "text/plain");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 403);
  EXPECT_EQ(quits, 0);
  auto ok = cli.Post("/__zv/quit", {{"X-ZV-Token", "tok"}}, "", "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  // Read as soon as the reply is in, so the bridge has to run the hook before it answers 204.
  EXPECT_EQ(quits, 1);
  auto page = cli.Get("/?token=tok");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("window.runtime.Quit"), std::string::npos);

  BrowserBridge without(testConfig(&calls), "tok");  // no hook: nothing to quit
  ASSERT_TRUE(without.Start("127.0.0.1:0").ok());
  httplib::Client cli2("127.0.0.1", without.port());
  // Even with a valid token the route answers 404 when no hook is set, as if it did not exist.
  auto none = cli2.Post("/__zv/quit", {{"X-ZV-Token", "tok"}}, "", "text/plain");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

// A fake opener on PATH that records its arguments, one per line.
TEST(OpenSystemBrowser, HandsOnlyWebAddressesToTheOpener) {
  testsupport::TempDir tmp;
  testsupport::EnvGuard env;
  std::string dir = tmp.path(), record = dir + "/record", done = dir + "/done";
  // Both names are faked because the opener is open on macOS and xdg-open elsewhere. Each argument
  // goes on a line of its own, so an address split at its space would show up as two lines. The
  // done file is touched last, which tells the test that the record is complete.
  for (const char* name : {"xdg-open", "open"}) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " << record << "; done\ntouch " << done << "\n";
    chmod(path.c_str(), 0755);
  }
  std::string old_path = core::Getenv("PATH");
  // The old PATH stays behind the fake folder because the script still needs touch from it.
  env.Set("PATH", dir + ":" + old_path);

  // The second and third cases would start a program or pass an option if handed to open. The
  // accepted address holds a space, quotes and $(id), which a shell would split or expand; it must
  // arrive unchanged as one argument.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"file:///etc/passwd", false},
      {"/Applications/Calculator.app", false},
      {"-a Terminal", false},
      {"javascript:alert(1)", false},
      {"https://example.com/a b?x=1&y='$(id)'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OpenSystemBrowser(c.url).ok(), c.ok);
  }
  // The opener runs in the background; wait for it to finish writing.
  testsupport::WaitUntil([&] { return access(done.c_str(), F_OK) == 0; });
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  // One line in total also proves that the four refused addresses never started the opener.
  EXPECT_EQ(got.str(), "https://example.com/a b?x=1&y='$(id)'\n");

  // Now PATH holds the temporary folder alone and both scripts are deleted, so no opener can be
  // found.
  env.Set("PATH", dir);
  unlink((dir + "/xdg-open").c_str());
  unlink((dir + "/open").c_str());
  EXPECT_FALSE(OpenSystemBrowser("http://127.0.0.1:1/").ok());  // no opener: the caller prints the address
}

// Four calls that hang (as slow Master Node calls do) leave a short call free to answer; calls
// that arrive before the start-up hook has returned wait for it; Close refuses new calls.
TEST(CallRunner, ShortCallsNeverWaitBehindSlowOnes) {
  // Declared before the runner, so they are destroyed after it: its destructor waits for running
  // calls, and those still use the mutex, the condition and the flag.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> hanging{0};
  CallRunner runner([&](const std::string& method, const core::Json&) -> core::Result<std::string> {
    if (method == "Slow") {
      // Counted before blocking. No slow call can return until release is set, so a count of 4
      // means that all four are inside the method at the same time.
      ++hanging;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      return std::string("\"slow\"");
    }
    return std::string("\"status\"");
  });

  std::mutex got_mu;
  std::condition_variable got_cv;
  std::vector<std::string> got;
  // Runs on the threads of the posted calls, hence the lock. A leading "!" marks an error, so
  // values and failures can share one list.
  auto record = [&](const core::Result<std::string>& r) {
    std::lock_guard lock(got_mu);
    got.push_back(r.ok() ? *r : "!" + r.error().message());
    got_cv.notify_all();
  };
  auto waitFor = [&](size_t n) {
    std::unique_lock lock(got_mu);
    // Returns the condition's value once the time is up, so a reply that never comes fails the
    // assertion instead of hanging the test.
    return got_cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  };

  // Before Open nothing runs, not even the short call.
  runner.Post("GetMiningStatus", core::Json::array(), record);
  for (int i = 0; i < 4; ++i) runner.Post("Slow", core::Json::array(), record);
  {
    std::unique_lock lock(got_mu);
    // The wait is expected to run its full 200 ms: five calls are queued, and a single early reply
    // would end it and fail the test.
    EXPECT_FALSE(got_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !got.empty(); }));
  }
  runner.Open();
  // The first reply can only be the status call's, since the slow ones are held until release.
  ASSERT_TRUE(waitFor(1));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return hanging.load() == 4; }));
  // All four slow calls hang; a short call still answers at once, on either transport's path.
  runner.Post("StopMining", core::Json::array(), record);
  ASSERT_TRUE(waitFor(2));
  // Call runs the method on this thread and returns the answer directly. It bypasses record, so
  // the list still holds two entries below.
  EXPECT_EQ(*runner.Call("Session", core::Json::array()), "\"status\"");
  {
    std::lock_guard lock(got_mu);
    EXPECT_EQ(got, (std::vector<std::string>{"\"status\"", "\"status\""}));
  }
  {
    std::lock_guard lock(mu);
    // Set under the mutex the waiters use, so none can check the flag, miss the change and then
    // sleep through the notification.
    release = true;
  }
  cv.notify_all();
  runner.Close();  // waits for the four
  // Two short replies and four slow ones make six, so Close may return only after the replies have
  // been delivered, not merely after the methods have ended.
  EXPECT_EQ(got.size(), 6u);
  runner.Post("Session", core::Json::array(), record);
  // Nothing waits here, so after Close the refusal must have reached record by the time Post
  // returns.
  EXPECT_EQ(got.back(), "!the window is closing");
  EXPECT_EQ(runner.Call("Session", core::Json::array()).error().message(), "the window is closing");
}

TEST(Links, OnlyTheInterfaceStaysInTheWindow) {
  // Only the zv scheme stays in the view, in any letter case; even an http address on this machine
  // goes out. about: and data: are well-formed schemes but not on the list, while "no scheme" and
  // the empty text have no colon to end a scheme.
  struct Case {
    const char* uri;
    LinkTarget want;
  } cases[] = {
      {"zv://app/index.html#/dashboard", LinkTarget::kView},
      {"ZV://app/", LinkTarget::kView},
      {"https://zelvorant.example/terms", LinkTarget::kExternal},
      {"http://127.0.0.1:8081/complete-registration?email=a%40b.c", LinkTarget::kExternal},
      {"mailto:support@zelvorant.example?subject=ZELVORANT%20Human%20Review%20Request", LinkTarget::kExternal},
      {"tel:+15550100", LinkTarget::kExternal},
      {"file:///etc/passwd", LinkTarget::kRefuse},
      {"javascript:alert(1)", LinkTarget::kRefuse},
      {"data:text/html,<p>x</p>", LinkTarget::kRefuse},
      {"about:blank", LinkTarget::kRefuse},
      {"no scheme", LinkTarget::kRefuse},
      {"", LinkTarget::kRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ClassifyLink(c.uri), c.want);
  }
}

// The system's handler is whatever "xdg-open" PATH finds: here a script that records its argument.
TEST(Links, ExternalAddressesGoToTheSystemHandler) {
  testsupport::TempDir tmp;
  testsupport::EnvGuard env;
  std::string dir = tmp.path();
  std::string record = dir + "/opened.txt";
  // The script appends, so a second launch would add a line instead of replacing the first, and
  // the last check could see it.
  ASSERT_TRUE(core::WriteFile(dir + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n", 0755).ok());
  env.Set("PATH", dir + ":" + core::Getenv("PATH"));
  const std::string mail = "mailto:support@zelvorant.example?subject=a%20b&body=User%3A%20x";
  EXPECT_TRUE(OpenExternal(mail).ok());
  // The handler runs detached, and the shell creates the file before printf fills it. Polling for
  // the full content avoids reading it half-written.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    auto text = core::ReadFile(record);
    return text.ok() && *text == mail + "\n";
  }));
  // Refused addresses never reach it.
  EXPECT_FALSE(OpenExternal("file:///etc/passwd").ok());
  EXPECT_EQ(*core::ReadFile(record), mail + "\n");
}

TEST(EncodeReply, CarriesValueOrMessage) {
  EXPECT_EQ(EncodeReply(core::Result<std::string>(std::string("null"))), R"({"ok":true,"v":null})");
  EXPECT_EQ(EncodeReply(core::Result<std::string>(core::Error::New("a <b>"))), R"({"ok":false,"e":"a \u003cb\u003e","code":"internal"})");
}

// The window's script sends {"m":method,"a":"<arguments as JSON text>"}; anything else is refused
// with one line and calls nothing.
TEST(ScriptMessage, DecodesMethodAndArgumentsOrRefuses) {
  struct Case {
    const char* name;
    std::string text;
    std::string method;  // empty: refused
    std::string args;    // the arguments as JSON, or the refusal's message
  };
  // The arguments are JSON inside a JSON string, so they are decoded twice: "[\"7\"]" first gives
  // the text ["7"], then an array with one string. The order of the two keys does not matter, but
  // their letter case does.
  const Case cases[] = {
      {"call", R"({"m":"GetMiningHistory","a":"[\"7\"]"})", "GetMiningHistory", R"(["7"])"},
      {"record argument", R"({"a":"[{\"x\":1}]","m":"SetMiningSettings"})", "SetMiningSettings", R"([{"x":1}])"},
      {"not an object", R"(["m","a"])", "", "malformed bridge message"},
      {"arguments not text", R"({"m":"Session","a":[]})", "", "malformed bridge message"},
      {"no method", R"({"a":"[]"})", "", "malformed bridge message"},
      {"empty method", R"({"m":"","a":"[]"})", "", "malformed bridge message"},
      {"other case", R"({"M":"Session","A":"[]"})", "", "malformed bridge message"},
      {"not JSON", "{", "", "malformed bridge message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeScriptMessage(c.text);
    if (c.method.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.args);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->args.dump(), c.args);
  }
  // The outer object is valid and only the inner text "[1," is cut short. The wording is left
  // open; the message just has to stay on one line.
  auto badArgs = DecodeScriptMessage(R"({"m":"Session","a":"[1,"})");
  ASSERT_FALSE(badArgs.ok());
  EXPECT_EQ(badArgs.error().message().find('\n'), std::string::npos);
}

TEST(GPUPolicy, SoftwareRenderingNeverCompositesAndTheVariableWins) {
  using P = GPUPolicy;
  // The machine's facts are passed in as values, so the results are the same on any computer.
  // "always" and "on-demand" win even with software GL and no render node, and " Never " matches
  // after trimming and lowering.
  struct Case {
    const char* override;
    bool software_gl, render_node;
    P want;
  } cases[] = {
      {"", false, true, P::kOnDemand},   // a GPU: composite when the page asks
      {"", true, true, P::kNever},       // LIBGL_ALWAYS_SOFTWARE: llvmpipe even with a GPU
      {"", false, false, P::kNever},     // no render node: Xvfb, VMs without a GPU
      {"always", true, false, P::kAlways},
      {" Never ", false, true, P::kNever},
      {"on-demand", true, false, P::kOnDemand},
      {"fast", false, true, P::kOnDemand},  // unknown values leave the choice to the machine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseGPUPolicy(c.override, c.software_gl, c.render_node), c.want)
        << "override=" << c.override << " software=" << c.software_gl << " render_node=" << c.render_node;
  }
}

}  // namespace
}  // namespace zelvorant::shell
