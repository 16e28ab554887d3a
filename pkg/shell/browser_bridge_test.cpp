// The loopback bridge tried as a hostile local program would: raw requests on real sockets, so a
// test controls exactly which bytes arrive and when.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/shell/shell_internal.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::shell {
namespace {

// 32 characters, so the wrong token in the tests below can have the same length and differ only in
// its last one, which makes the comparison run to the end.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The counter shows whether a request got as far as a call. It is captured by pointer and raised
// on the bridge's threads, so it is atomic, and each test declares it before the bridge so that it
// outlives them. quit is left unset.
Config bridgeConfig(std::atomic<int>* calls) {
  Config cfg;
  cfg.methods = {"Session", "Login"};
  cfg.assets = [](std::string_view path) -> std::optional<Asset> {
    if (path == "index.html") return Asset{"<html><head></head><body></body></html>", "text/html"};
    if (path == "assets/app.js") return Asset{"console.log(1)", "text/javascript"};
    return std::nullopt;
  };
  cfg.call = [calls](const std::string&, const core::Json&) -> core::Result<std::string> {
    ++*calls;
    // The result is JSON text, not a C++ bool; it appears unquoted as "v":true in the reply.
    return std::string("true");
  };
  return cfg;
}

// A raw loopback connection.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The socket blocks, so a short count means failure. MSG_NOSIGNAL turns a write to a closed
  // connection into a false result; the test that keeps pushing a refused body depends on that.
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Everything received on the connection so far, once `until` is in it (or the peer has closed,
  // or the generous wait has ended).
  std::string Read(std::string_view until = {}) {
    // With an empty until, this returns when the peer closes or the wait ends, so such callers
    // need an answer that ends the connection. got_ is kept between calls: a later Read returns
    // the earlier bytes too.
    auto deadline = std::chrono::steady_clock::now() + testsupport::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      // Polls in slices of 100 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// "HTTP/1.1 " is 9 characters and the code 3 more, hence the minimum of 12. Anything else, an
// empty answer included, gives 0, which equals no expected status.
int statusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Sends one head per connection and checks the status. Most cases spoil a single thing in an
// otherwise good request, so the status shows which rule refused it; the two huge bodies differ
// only in the token and show that it is judged before the length.
TEST(BrowserBridgeNeighbour, RequestsAreJudgedOnTheirHeadBeforeTheBody) {
  std::atomic<int> calls{0};
  BrowserBridge bridge(bridgeConfig(&calls), kToken);
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  const std::string port = std::to_string(bridge.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // The name is in mixed case here while the bridge looks for it in lower case, so the cases also
  // depend on header names being folded.
  const std::string token = std::string("X-ZV-Token: ") + kToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string cookie = "Cookie: zv_token_" + port + "=" + kToken + "\r\n";

  struct Case {
    const char* name;
    std::string head;  // the body is never sent: an answer proves it was not waited for
    int status;
  } cases[] = {
      {"call without token", "POST /__zv/call/Session HTTP/1.1\r\n" + host + json + "Content-Length: 2\r\n\r\n", 403},
      {"call with a wrong token",
       "POST /__zv/call/Session HTTP/1.1\r\n" + host + json + "X-ZV-Token: 0123456789abcdef0123456789abcdeX\r\n" +
           "Content-Length: 2\r\n\r\n",
       403},
      {"call with a foreign Host", "POST /__zv/call/Session HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n" + token + json +
                                       "Content-Length: 2\r\n\r\n",
       421},
      {"call from a foreign Origin",
       "POST /__zv/call/Session HTTP/1.1\r\n" + host + token + json + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n",
       403},
      {"call as text/plain (no preflight)", "POST /__zv/call/Session HTTP/1.1\r\n" + host + token +
                                                "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n",
       415},
      {"huge body without token", "POST /__zv/call/Session HTTP/1.1\r\n" + host + json + "Content-Length: 314572800\r\n\r\n", 403},
      {"huge body with the token", "POST /__zv/call/Session HTTP/1.1\r\n" + host + token + json +
                                       "Content-Length: 314572800\r\n\r\n",
       413},
      {"body of unknown length", "POST /__zv/call/Session HTTP/1.1\r\n" + host + token + json +
                                     "Transfer-Encoding: chunked\r\n\r\n",
       411},
      {"page with another port's cookie", "GET / HTTP/1.1\r\n" + host + "Cookie: zv_token_1=" + kToken + "\r\n\r\n", 403},
      {"page with the cookie but a foreign Host", "GET / HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n" + cookie + "\r\n", 421},
      {"asset with a foreign Host", "GET /assets/app.js HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 421},
      {"asset without Host", "GET /assets/app.js HTTP/1.1\r\n\r\n", 421},
      {"events with the token in a cookie of another port",
       "GET /__zv/events HTTP/1.1\r\n" + host + "Cookie: zv_token_1=" + kToken + "\r\n\r\n", 403},
      {"other method", "PUT /__zv/call/Session HTTP/1.1\r\n" + host + token + "\r\n", 405},
      {"asset", "GET /assets/app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200},
      {"page by localhost with the cookie", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n" + cookie +
                                                 "Connection: close\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(bridge.port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.head));
    // Reads until the bridge closes, so the cases expected to succeed ask for "Connection: close";
    // the refused ones are closed by the bridge itself.
    std::string answer = conn.Read();
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    if (c.status != 200) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << "a refused request ends its connection";
    }
  }
  // No case reached cfg.call, not even those that held the right token.
  EXPECT_EQ(calls.load(), 0);

  // The same call, done right, is answered with the code of its result.
  Conn good(bridge.port());
  // Adds the Origin a browser would send from the page itself, to show that a matching one is
  // accepted and not merely a missing one. The body is the smallest argument list, "[]".
  ASSERT_TRUE(good.Send("POST /__zv/call/Session HTTP/1.1\r\n" + host + token + json + "Origin: http://127.0.0.1:" + port +
                        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]"));
  std::string answer = good.Read();
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_NE(answer.find(R"({"ok":true,"v":true})"), std::string::npos) << answer;
  EXPECT_EQ(calls.load(), 1);
}

// Announces a body of 1048577 bytes, one more than 1 MiB, under the default limits, then keeps
// sending after the refusal.
TEST(BrowserBridgeNeighbour, AFullBodyBeyondTheCapIsRefusedAndSendingMoreFails) {
  std::atomic<int> calls{0};
  BrowserBridge bridge(bridgeConfig(&calls), kToken);
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  Conn conn(bridge.port());
  ASSERT_TRUE(conn.Send("POST /__zv/call/Session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                        "\r\nX-ZV-Token: " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string((1 << 20) + 1) + "\r\n\r\n"));
  // Waits for the text and not for the close, because the bridge may go on draining for a while
  // after its answer.
  std::string answer = conn.Read("request body too large");
  EXPECT_EQ(statusOf(answer), 413) << answer;
  // The server has closed: a neighbour pushing its body on finds no reader (reset or closed).
  std::string chunk(1 << 16, '[');
  bool refused = false;
  // The first chunks may still be taken, since the bridge drains up to 16 MiB and the sockets have
  // buffers. The loop is bounded at 4096 chunks of 64 KiB, which is 256 MiB, so a bridge that kept
  // reading would fail the test instead of hanging it.
  for (int i = 0; i < 4096 && !refused; ++i) refused = !conn.Send(chunk);
  EXPECT_TRUE(refused) << "256 MiB were taken after the refusal";
  EXPECT_EQ(calls.load(), 0);
}

// Short timeouts and low connection limits bring both ways of running out of patience within a
// test's time: the deadline of a slow request, and the refusal when all places are taken.
TEST(BrowserBridgeNeighbour, TricklingClientsAreCutOffAndNeverBlockTheCalls) {
  std::atomic<int> calls{0};
  BridgeLimits limits;
  limits.head_timeout = std::chrono::milliseconds(300);
  limits.body_timeout = std::chrono::milliseconds(300);
  // Three tricklers and the one real call fill the four places exactly.
  limits.max_connections = 4;
  BrowserBridge bridge(bridgeConfig(&calls), kToken, limits);
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.port()) + "\r\n";

  // Two trickle a head, one a body (with the token): each stops after its first bytes.
  Conn head1(bridge.port()), head2(bridge.port()), body(bridge.port());
  ASSERT_TRUE(head1.Send("POST /__zv/call/Session HTTP/1.1\r\n"));
  ASSERT_TRUE(head2.Send("GET / HTT"));
  ASSERT_TRUE(body.Send("POST /__zv/call/Session HTTP/1.1\r\n" + host + "X-ZV-Token: " + kToken +
                        "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[\"a"));
  // Accepting happens on another thread; waiting for the count makes sure the tricklers hold their
  // places before the real call connects.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bridge.OpenConnections() == 3; }));

  // The page's own call still has a connection and an answer.
  Conn call(bridge.port());
  ASSERT_TRUE(call.Send("POST /__zv/call/Session HTTP/1.1\r\n" + host + "X-ZV-Token: " + kToken +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]"));
  EXPECT_EQ(statusOf(call.Read()), 200);

  // Each trickler is timed out with 408 and closed; nothing of theirs was called.
  for (Conn* c : {&head1, &head2, &body}) EXPECT_EQ(statusOf(c->Read()), 408);
  // Waited for and not checked at once: the clients are still open, so each refused connection may
  // be drained for up to a second before its place is free.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bridge.OpenConnections() == 0; }));
  EXPECT_EQ(calls.load(), 1);

  // A full house answers at once instead of queueing the newcomer behind the others.
  BridgeLimits small;
  small.max_connections = 2;
  BrowserBridge full(bridgeConfig(&calls), kToken, small);
  ASSERT_TRUE(full.Start("127.0.0.1:0").ok());
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < small.max_connections; ++i) {
    held.push_back(std::make_unique<Conn>(full.port()));
    // A request line without the closing blank line keeps the connection waiting for the rest of
    // its head, and so occupies a place.
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\n"));
  }
  // Without this wait the extra connection could be accepted while a place was still free, and
  // would get no 503.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return full.OpenConnections() == small.max_connections; }));
  Conn extra(full.port());
  // No request was sent on this connection: the bridge answers right after accepting it.
  EXPECT_EQ(statusOf(extra.Read()), 503);
}

// The event stream's frames, without the keep-alive comments.
std::string eventsOf(Conn& c, std::string_view until) {
  // Waiting for "\n\n" cannot be satisfied by the response head, whose lines end in "\r\n", so it
  // really waits for a complete event frame.
  std::string got = c.Read(until);
  auto body = got.find("\r\n\r\n");
  // If no head arrived, everything received is returned, so that a failed comparison shows it.
  return body == std::string::npos ? got : got.substr(body + 4);
}

// The ring is cut to three events so that a few Emits are enough to push old ones out. The steps
// build on each other: the event numbers expected later count all the Emits before them.
TEST(BrowserBridgeEvents, AResumedStreamGetsWhatItMissedOrIsToldToReload) {
  std::atomic<int> calls{0};
  BridgeLimits limits;
  limits.ring = 3;
  BrowserBridge bridge(bridgeConfig(&calls), kToken, limits);
  ASSERT_TRUE(bridge.Start("127.0.0.1:0").ok());
  const std::string head = "GET /__zv/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port()) +
                           "\r\nCookie: zv_token_" + std::to_string(bridge.port()) + "=" + kToken + "\r\n";

  std::string firstId;
  {
    Conn live(bridge.port());
    ASSERT_TRUE(live.Send(head + "\r\n"));
    // The bridge fixes the stream's starting point before it writes the head, so an event emitted
    // after the head has been read is certain to be sent.
    std::string started = live.Read("\r\n\r\n");
    ASSERT_EQ(statusOf(started), 200) << started;
    bridge.Emit("e", "1");
    std::string frames = eventsOf(live, "\n\n");
    ASSERT_EQ(frames.compare(0, 4, "id: "), 0) << frames;
    // Cuts the id out from behind "id: " to the end of the line. The epoch is random, so the
    // expected texts below are built from this one.
    firstId = frames.substr(4, frames.find('\n') - 4);
    EXPECT_EQ(frames, "id: " + firstId + "\ndata: {\"name\":\"e\",\"payload\":1}\n\n");
  }
  const std::string epoch = firstId.substr(0, firstId.find('-'));
  // Sent after the first client has gone. The ring now holds 1, 2 and 3, which is what the first
  // case resumes from.
  bridge.Emit("e", "2");
  bridge.Emit("e", "3");

  // The order counts: the second case emits event 4, so the last two run against a ring of 2 to 4.
  // The future id, 99, is beyond the newest event and must reload like an unknown one.
  struct Case {
    const char* name;
    std::string last;
    std::string want;
  } cases[] = {
      {"resumed inside the ring", firstId,
       "id: " + epoch + "-2\ndata: {\"name\":\"e\",\"payload\":2}\n\nid: " + epoch + "-3\ndata: {\"name\":\"e\",\"payload\":3}\n\n"},
      {"already up to date, then the next one", epoch + "-3", "id: " + epoch + "-4\ndata: {\"name\":\"e\",\"payload\":4}\n\n"},
      {"an id of an earlier run", "deadbeef-1", "event: reload\ndata: {}\n\n"},
      {"an id from the future", epoch + "-99", "event: reload\ndata: {}\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(bridge.port());
    ASSERT_TRUE(conn.Send(head + "Last-Event-ID: " + c.last + "\r\n\r\n"));
    ASSERT_EQ(statusOf(conn.Read("\r\n\r\n")), 200);  // the stream's head: its starting point is fixed
    // Selected by the word "next" in the case's name, so renaming that case changes what it does.
    // Emitted only after the head was read, to prove that an up-to-date stream goes on live.
    if (std::string(c.name).find("next") != std::string::npos) bridge.Emit("e", "4");
    EXPECT_EQ(eventsOf(conn, c.want), c.want);
  }
  // Events 5..7 push 1..4 out of a ring of three: a stream resumed at 1 must reload.
  for (const char* p : {"5", "6", "7"}) bridge.Emit("e", p);
  Conn old(bridge.port());
  ASSERT_TRUE(old.Send(head + "Last-Event-ID: " + firstId + "\r\n\r\n"));
  // 1 + 1 is less than the oldest id held, 5, so the missed events cannot be replayed in full.
  EXPECT_EQ(eventsOf(old, "\n\n"), "event: reload\ndata: {}\n\n");
  // Resumed right at the ring's edge: nothing is lost, nothing to reload.
  Conn edge(bridge.port());
  ASSERT_TRUE(edge.Send(head + "Last-Event-ID: " + epoch + "-4\r\n\r\n"));
  const std::string tail = "id: " + epoch + "-7\ndata: {\"name\":\"e\",\"payload\":7}\n\n";
  std::string got = eventsOf(edge, tail);
  // Having seen 4, the client needs 5 next, and 5 is the oldest still held. Starting with "-5"
  // shows that nothing was skipped and no reload was sent.
  EXPECT_TRUE(core::HasPrefix(got, "id: " + epoch + "-5\n")) << got;
}

// Checks the short code the page receives for each kind of error, both directly and inside the
// encoded reply.
TEST(BrowserBridgeErrors, EveryFailureCarriesTheCodeOfItsKind) {
  using core::Error;
  using core::ErrorKind;
  // Wrapping keeps the inner kind when no other is given, and a cancellation stays "canceled" even
  // when the wrapper names another kind. 16 and 14 are the gRPC codes for Unauthenticated and
  // Unavailable.
  struct Case {
    const char* name;
    Error err;
    const char* code;
  } cases[] = {
      {"refused credentials", Error::New("login HTTP 401: bad", ErrorKind::kAuthRejected), "auth_rejected"},
      {"wrapped refusal", Error::Wrap("sign-in: login HTTP 401", Error::New("x", ErrorKind::kAuthRejected)), "auth_rejected"},
      {"no connection", Error::New("Connection refused", ErrorKind::kUnreachable), "unreachable"},
      {"deadline", Error::DeadlineExceeded(), "timeout"},
      {"canceled", Error::Wrap("login: context canceled", Error::Canceled()), "canceled"},
      {"canceled while unreachable", Error::Wrap("x", Error::Canceled(), ErrorKind::kUnreachable), "canceled"},
      {"bad input", Error::New("email and password are required", ErrorKind::kInvalidInput), "invalid_input"},
      {"missing file", Error::New("open x: no such file", ErrorKind::kNotExist), "not_found"},
      {"newer file", Error::New("written by a newer version", ErrorKind::kConflict), "conflict"},
      {"email taken", Error::New("taken", ErrorKind::kEmailTaken), "conflict"},
      {"no account service", Error::New("master auth API not available", ErrorKind::kAuthNotAvailable), "unavailable"},
      {"RPC unauthenticated", Error::Rpc(16, "no", "rpc error: code = Unauthenticated desc = no"), "auth_rejected"},
      {"RPC unavailable", Error::Rpc(14, "down", "rpc error: code = Unavailable desc = down"), "unreachable"},
      {"anything else", Error::New("boom"), "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCode(c.err), c.code);
    // The failure reply is compared as exact text: ok is false, e holds the message as a quoted
    // JSON string, and code comes last.
    EXPECT_EQ(EncodeReply(c.err),
              std::string(R"({"ok":false,"e":)") + core::JsonQuote(c.err.message()) + R"(,"code":")" + c.code + "\"}");
  }
}

// Follows the token from the page's file to the program that opens it: the file is readable and
// writable by its owner alone, and neither its name nor the opener's arguments contain the token.
TEST(OpenerPage, HoldsTheTokenInAFileOnlyTheUserReads) {
  testsupport::TempDir tmp;
  testsupport::EnvGuard env;
  testsupport::UmaskGuard umask(0);  // the mode must not depend on the caller's mask
  const std::string url = std::string("http://127.0.0.1:4242/?token=") + kToken;
  auto page = WriteOpenerPage(tmp.path(), url);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(core::DirName(*page), tmp.path());
  EXPECT_EQ(page->find(kToken), std::string::npos) << "the file's name is an argument: no token in it";
  EXPECT_EQ(testsupport::FileMode(*page), 0600u);
  auto text = core::ReadFile(*page);
  ASSERT_TRUE(text.ok());
  // The address with the token is inside the file, as the target of an immediate refresh, so a
  // browser that opens the file moves on to the bridge.
  EXPECT_NE(text->find("content=\"0;url=" + url + "\""), std::string::npos) << *text;

  // The opener gets the file's path: the process list never shows the token.
  std::string record = tmp / "record", done = tmp / "done";
  for (const char* name : {"xdg-open", "open"}) {
    std::ofstream(tmp / name) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> " << record << "; done\ntouch " << done << "\n";
    ::chmod((tmp / name).c_str(), 0755);
  }
  env.Set("PATH", tmp.path() + ":" + core::Getenv("PATH"));
  // A relative path must be refused; the record compared below would otherwise hold a second line.
  EXPECT_FALSE(OpenSystemBrowserFile("relative.html").ok());
  ASSERT_TRUE(OpenSystemBrowserFile(*page).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ::access(done.c_str(), F_OK) == 0; }));
  auto args = core::ReadFile(record);
  ASSERT_TRUE(args.ok());
  // Exactly one argument, the file's path: any further argument would add a line.
  EXPECT_EQ(*args, *page + "\n");

  env.Set("XDG_RUNTIME_DIR", tmp.path());
  EXPECT_EQ(UserRuntimeDir(), tmp.path());
  // Names a directory that does not exist, so the lookup has to pass over it and fall back to
  // TMPDIR.
  env.Set("XDG_RUNTIME_DIR", tmp / "missing");
  env.Set("TMPDIR", tmp.path());
  EXPECT_EQ(UserRuntimeDir(), tmp.path());
}

}  // namespace
}  // namespace zelvorant::shell
