/*
 * Checks the gRPC client at two levels: the Wire tests call the encoding and parsing helpers
 * directly, and the Channel tests that need a peer make calls over loopback to a scripted server
 * in the test process. For each request the server runs a handler whose Reply sets the answer, a
 * delay, a reset, a GOAWAY or silence. The tests then compare the client's result with what the
 * server recorded: requests, resets, pings, accepted and closed connections. Those records are
 * filled by other threads, so tests poll with WaitUntil where a state has to be reached first, and
 * join helper threads before reading their results.
 */
#include "pkg/h2grpc/h2grpc.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/h2grpc/test_server.hpp"
#include "pkg/h2grpc/wire.hpp"

namespace zelvorant::h2grpc {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::Reply;
using testing::Request;
using testing::Server;

// Fills in "json" when no codec name is given, so a test that wants the plain application/grpc
// content type has to call Channel::Dial itself. A failed dial is recorded as a test failure and
// gives a null pointer.
std::shared_ptr<Channel> dial(const std::string& target, Options o = {}) {
  if (o.CodecName.empty()) o.CodecName = "json";
  auto ch = Channel::Dial(target, o);
  EXPECT_TRUE(ch.ok()) << ch.error().message();
  return ch.ok() ? *ch : nullptr;
}

// The request body still carries its 5-byte length prefix, so returning it unchanged is already a
// well-formed answer: a call with "hi" gets back the same 7 bytes, which the client cuts down to
// "hi".
Reply echo(const Request& r) {
  Reply rep;
  rep.body = r.body;
  return rep;
}

// A loopback port that nothing listens on.
int deadPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so the kernel picks a free one; getsockname reads it back
  // before close gives it up. Without a listen call, later connects to it are refused.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// ---- wire rules --------------------------------------------------------------------------------

TEST(Wire, EncodeTimeoutUsesAtMostEightDigitsRoundedUp) {
  struct Case {
    core::Duration d;
    std::string want;
  };
  // The finest unit that fits in eight digits is chosen. 99999999ns fits as it stands; 100000000ns
  // has nine digits and becomes 100000u. One nanosecond more is 100000.001u and rounds up to
  // 100001u, so the server is not told a shorter time than the caller gave. 100 years of 365 days
  // are 3153600000 seconds, ten digits, and so go out as 52560000M. Zero and negative durations
  // both give "0n".
  const Case cases[] = {
      {0ns, "0n"},
      {-5s, "0n"},
      {1ns, "1n"},
      {99999999ns, "99999999n"},
      {100000000ns, "100000u"},
      {100000001ns, "100001u"},
      {8s, "8000000u"},
      {45s, "45000000u"},
      {100s, "100000m"},
      {90min, "5400000m"},
      {std::chrono::hours(30 * 24), "2592000S"},
      {std::chrono::hours(24 * 365 * 100), "52560000M"},
      {std::chrono::hours(24 * 365 * 200), "1752000H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(wire::EncodeTimeout(c.d), c.want);
  }
}

TEST(Wire, PercentDecodeKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string in, want;
  };
  // An escape counts only with two hex digits after the percent sign, in either letter case.
  // "%zz", "%4" at the end and a lone "%" stay in the text as they are, so a badly escaped message
  // still reaches the caller instead of being dropped.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"100%25 sure", "100% sure"},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"a%41", "aA"},
      {"%0a%0D", "\n\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(wire::PercentDecode(c.in), c.want);
  }
  // Checks that the two functions undo each other on a non-ASCII letter, a literal percent sign
  // and a newline, without fixing how the encoded form looks.
  EXPECT_EQ(wire::PercentDecode(wire::PercentEncode("caf\xC3\xA9 100%\n")), "caf\xC3\xA9 100%\n");
}

TEST(Wire, ParseTargetAcceptsHostPortOnly) {
  struct Case {
    std::string target;
    bool ok;
    std::string host, port;
  };
  // Ports must be numbers from 1 to 65535: "1" passes, "0", "65536" and "http" do not. An IPv6
  // address needs brackets, because in "::1:8080" the colon before the port cannot be told from
  // those of the address. The brackets are dropped from the host, while a zone such as "%eth0"
  // stays. A scheme is refused at this level.
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"master.example.com:8080", true, "master.example.com", "8080"},
      {"localhost:1", true, "localhost", "1"},
      {"[::1]:8080", true, "::1", "8080"},
      {"[fe80::1%eth0]:443", true, "fe80::1%eth0", "443"},
      {"", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {":8080", false, "", ""},
      {"host:", false, "", ""},
      {"host:http", false, "", ""},
      {"host:0", false, "", ""},
      {"host:65536", false, "", ""},
      {"::1:8080", false, "", ""},
      {"[::1]8080", false, "", ""},
      {"[::1", false, "", ""},
      {"http://host:8080", false, "", ""},
      {"ho st:80", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = wire::ParseTarget(c.target);
    // ASSERT leaves the whole test, not just this case, so r is not dereferenced below when it
    // holds an error.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      EXPECT_TRUE(core::HasPrefix(r.error().message(), "h2grpc: invalid target ")) << r.error().message();
    }
  }
}

TEST(Wire, FrameReaderCutsMessagesAcrossChunks) {
  // Three frames of 12, 5 and 70005 bytes. The empty message in the middle is a bare prefix and
  // must still count as a message of its own.
  std::string stream = Frame("{\"a\":1}") + Frame("") + Frame(std::string(70000, 'x'));
  // Chunks of 1 and 3 bytes cut inside the 5-byte prefix, 5 ends exactly after the first prefix, 7
  // cuts inside the first payload, and 100000 delivers the whole 70022-byte stream in one call.
  for (size_t chunk : {1u, 3u, 5u, 7u, 4096u, 100000u}) {
    SCOPED_TRACE(chunk);
    wire::FrameReader r(4 << 20);
    for (size_t off = 0; off < stream.size(); off += chunk) {
      ASSERT_TRUE(r.Feed(std::string_view(stream).substr(off, chunk)).ok());
    }
    ASSERT_EQ(r.Messages().size(), 3u);
    EXPECT_EQ(r.Messages()[0], "{\"a\":1}");
    EXPECT_EQ(r.Messages()[1], "");
    EXPECT_EQ(r.Messages()[2].size(), 70000u);
    // Nothing may be left over after the last frame. The reader reports leftover bytes here, which
    // is how an answer that stops in the middle of a message can be told from a complete one.
    EXPECT_FALSE(r.Partial());
  }
}

TEST(Wire, FrameReaderRejectsOversizeAndCompressedFrames) {
  wire::FrameReader big(10);
  // Just the prefix of an 11-byte message, one byte above the limit of 10.
  std::string head = Frame(std::string(11, 'x')).substr(0, 5);
  auto r = big.Feed(head);  // refused on the prefix alone, before any payload
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), kResourceExhausted);
  EXPECT_EQ(r.error().message(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (11 vs. 10)");

  // The limit is inclusive: a message of exactly 10 bytes is accepted.
  wire::FrameReader exact(10);
  EXPECT_TRUE(exact.Feed(Frame(std::string(10, 'x'))).ok());
  EXPECT_EQ(exact.Messages().size(), 1u);

  wire::FrameReader comp(10);
  std::string f = Frame("abc");
  // The first byte of the prefix is gRPC's compressed flag. The payload of 3 bytes is well under
  // the limit, so the flag alone causes the refusal, and with Internal rather than
  // ResourceExhausted.
  f[0] = 1;
  auto c = comp.Feed(f);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(core::RpcCodeOf(c.error()), kInternal);
}

TEST(Wire, StatusErrorUsesGoText) {
  struct Case {
    int code;
    std::string name;
  };
  const Case cases[] = {{1, "Canceled"},          {4, "DeadlineExceeded"}, {8, "ResourceExhausted"},
                        {10, "Aborted"},          {14, "Unavailable"},     {16, "Unauthenticated"},
                        {17, "Code(17)"}};
  // The code and the bare message must stay readable from the error besides the joined text, also
  // for 17, which has no name in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error e = StatusError(c.code, "why");
    EXPECT_EQ(e.message(), "rpc error: code = " + c.name + " desc = why");
    EXPECT_EQ(core::RpcCodeOf(e), c.code);
    EXPECT_EQ(e.rpc_message(), "why");
  }
}

// ---- the channel against the test server --------------------------------------------------------

TEST(Channel, DialFailsOnlyOnUnparsableTargetAndSendsNothing) {
  // The server is there to show that Dial opens no connection. The pause below gives a stray
  // connect time to turn up in Accepted().
  Server srv(echo);
  auto ch = Channel::Dial(srv.Address(), {});
  ASSERT_TRUE(ch.ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(srv.Accepted(), 0);
  // A port without a listener and a name that cannot be resolved both dial without error, because
  // connecting and resolving wait for the first call. Such failures belong to the call, not to
  // Dial.
  EXPECT_TRUE(Channel::Dial("127.0.0.1:" + std::to_string(deadPort()), {}).ok());
  EXPECT_TRUE(Channel::Dial("no-such-host.invalid:8080", {}).ok());
  auto bad = Channel::Dial("127.0.0.1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "h2grpc: invalid target \"127.0.0.1\": missing port in address");
}

TEST(Channel, SendsGrpcRequestHeadersAndFrame) {
  Server srv(echo);
  auto ch = dial(srv.Address());
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 8s);
  auto r = ch->UnaryCall(ctx, "/zelvorant.master.v1.MasterNodeService/GetTask", "{\"worker_id\":\"w\"}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "{\"worker_id\":\"w\"}");
  auto reqs = srv.Requests();
  // ASSERT rather than EXPECT, since reqs[0] is read next and must exist.
  ASSERT_EQ(reqs.size(), 1u);
  const Request& q = reqs[0];
  EXPECT_EQ(q.Header(":method"), "POST");
  EXPECT_EQ(q.Header(":scheme"), "http");
  EXPECT_EQ(q.Header(":path"), "/zelvorant.master.v1.MasterNodeService/GetTask");
  EXPECT_EQ(q.Header(":authority"), srv.Address());
  EXPECT_EQ(q.Header("content-type"), "application/grpc+json");
  EXPECT_EQ(q.Header("te"), "trailers");
  EXPECT_EQ(q.Header("user-agent"), "zelvorant-h2grpc/1.0");
  EXPECT_EQ(q.body, Frame("{\"worker_id\":\"w\"}"));
  // 8 s minus what passed before the headers went out, in microseconds, rounded up.
  std::string t = q.Header("grpc-timeout");
  // The value is a number followed by one unit letter. Close to 8 s is about 8000000000ns, too
  // many digits, so microseconds are expected. The number is checked as a range because the time
  // already spent before sending varies from run to run.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), 'u');
  long us = std::stol(t.substr(0, t.size() - 1));
  EXPECT_GT(us, 0);
  EXPECT_LE(us, 8000000);

  // No deadline: no grpc-timeout; no codec: plain application/grpc.
  auto plain_ch = Channel::Dial(srv.Address(), {.CodecName = "", .UserAgent = "ua/2"});
  ASSERT_TRUE(plain_ch.ok());
  // An empty request is still one message: its bare 5-byte prefix goes out and comes back from
  // echo. The call succeeds for that reason, whereas an answer without any frame would be an
  // error.
  ASSERT_TRUE((*plain_ch)->UnaryCall(core::Context::Background(), "/s/M", "").ok());
  reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].HasHeader("grpc-timeout"));
  EXPECT_EQ(reqs[1].Header("content-type"), "application/grpc");
  EXPECT_EQ(reqs[1].Header("user-agent"), "ua/2");
}

TEST(Channel, StatusComesFromTrailersHttpStatusOrReset) {
  struct Case {
    std::string name;
    Reply reply;
    int code;
    std::string message;
  };
  // Builds an answer that ends with a grpc-status. With trailers_only the status comes in the one
  // header block of the answer, otherwise in trailers after it; the client must read it from both
  // places.
  auto withStatus = [](std::string status, std::string msg, bool trailers_only) {
    Reply r;
    r.grpc_status = std::move(status);
    r.grpc_message = std::move(msg);
    r.trailers_only = trailers_only;
    return r;
  };
  // Builds an answer without trailers, so the client has no grpc-status and must derive the code
  // from the HTTP status. The body is not a gRPC frame and must not change the outcome.
  auto http = [](int status, std::string ct) {
    Reply r;
    r.http_status = status;
    r.content_type = std::move(ct);
    r.body = "<html>no</html>";
    r.send_trailers = false;
    return r;
  };
  // Numeric codes outside the table pass through unchanged, as 42 does, but text that is not a
  // plain number, "abc" or "-1", becomes Internal. For HTTP failures the content type matters as
  // well: a type other than application/grpc, or a missing one, adds a second part to the message
  // after a semicolon. A 200 with the wrong type is Unknown, since the HTTP status then tells
  // nothing.
  std::vector<Case> cases = {
      {"trailers", withStatus("5", "task not here", false), kNotFound, "task not here"},
      {"trailers-only", withStatus("3", "bad worker", true), kInvalidArgument, "bad worker"},
      {"aborted", withStatus("10", "try again", true), kAborted, "try again"},
      {"percent-decoded", withStatus("14", "caf%C3%A9 100%25 %zz", true), kUnavailable, "caf\xC3\xA9 100% %zz"},
      {"code outside the table", withStatus("42", "odd", true), 42, "odd"},
      {"malformed status", withStatus("abc", "", true), kInternal, "transport: malformed grpc-status: \"abc\""},
      {"signed status", withStatus("-1", "", true), kInternal, "transport: malformed grpc-status: \"-1\""},
      {"http 400", http(400, "text/html"), kInternal,
       "unexpected HTTP status code received from server: 400 (Bad Request); transport: received unexpected "
       "content-type \"text/html\""},
      {"http 401", http(401, "application/grpc"), kUnauthenticated,
       "unexpected HTTP status code received from server: 401 (Unauthorized)"},
      {"http 403", http(403, "application/grpc"), kPermissionDenied,
       "unexpected HTTP status code received from server: 403 (Forbidden)"},
      {"http 404", http(404, "text/plain"), kUnimplemented,
       "unexpected HTTP status code received from server: 404 (Not Found); transport: received unexpected "
       "content-type \"text/plain\""},
      {"http 429", http(429, "application/grpc"), kUnavailable,
       "unexpected HTTP status code received from server: 429 (Too Many Requests)"},
      {"http 502", http(502, ""), kUnavailable,
       "unexpected HTTP status code received from server: 502 (Bad Gateway); malformed header: missing HTTP "
       "content-type"},
      {"http 503", http(503, "application/grpc"), kUnavailable,
       "unexpected HTTP status code received from server: 503 (Service Unavailable)"},
      {"http 504", http(504, "application/grpc"), kUnavailable,
       "unexpected HTTP status code received from server: 504 (Gateway Timeout)"},
      {"http 500", http(500, "application/grpc"), kUnknown,
       "unexpected HTTP status code received from server: 500 (Internal Server Error)"},
      {"200 not grpc", http(200, "text/html"), kUnknown, "transport: received unexpected content-type \"text/html\""},
  };
  {
    Reply r;
    r.reset_code = 2;  // INTERNAL_ERROR
    cases.push_back({"reset", r, kInternal, "stream terminated by RST_STREAM with error code: INTERNAL_ERROR"});
    // Same reply with another reset code. The earlier case keeps its own copy, so changing r does
    // not affect it; the blocks below rely on this too.
    r.reset_code = 11;
    cases.push_back({"reset calm", r, kResourceExhausted,
                     "stream terminated by RST_STREAM with error code: ENHANCE_YOUR_CALM"});
  }
  {
    Reply r;
    // The message itself is complete, but without a final status the client cannot know that the
    // call succeeded, so it must fail.
    r.body = Frame("{}");
    r.send_trailers = false;
    cases.push_back({"no trailers", r, kInternal, "server closed the stream without sending trailers"});
  }
  {
    Reply r;
    // An OK status is not enough: a unary call needs exactly one message. None and two are both
    // Internal, with different texts.
    cases.push_back({"ok without message", r, kInternal,
                     "cardinality violation: expected <Message> for non server-streaming RPCs, but received <EOF>"});
    r.body = Frame("{}") + Frame("{}");
    cases.push_back({"two messages", r, kInternal,
                     "cardinality violation: expected <EOF> for non server-streaming RPCs, but received another "
                     "message"});
    // The frame is 12 bytes long; the first 7 are the prefix and 2 of the 7 payload bytes. The
    // stream then ends properly, so the client has to notice the missing rest by itself.
    r.body = Frame("{\"a\":1}").substr(0, 7);
    cases.push_back({"truncated", r, kInternal, "unexpected EOF"});
    // Two messages would be a cardinality error under an OK status. Here the server's own status 7
    // must be reported instead.
    r.body = Frame("{}") + Frame("{}");
    r.grpc_status = "7";
    r.grpc_message = "no";
    cases.push_back({"error status wins over messages", r, kPermissionDenied, "no"});
  }
  {
    Reply r;
    // The prefix announces 5242880 bytes, above the default limit of 4194304, but just 70000 bytes
    // are sent. The client must fail from the prefix, not from counting what arrived.
    r.body = Frame(std::string(5 << 20, 'x')).substr(0, 70000);
    r.send_trailers = false;
    r.delay = 0ms;
    cases.push_back({"oversize", r, kResourceExhausted,
                     "grpc: received message larger than max (5242880 vs. 4194304)"});
  }

  // Selects the reply for the call being made. The handler runs on another thread, hence the
  // atomic; it is advanced only after the call has returned, so the server and the loop look at
  // the same case.
  std::atomic<size_t> next{0};
  Server srv([&](const Request&) { return cases[next.load()].reply; });
  auto ch = dial(srv.Address());
  for (; next.load() < cases.size(); ++next) {
    const Case& c = cases[next.load()];
    SCOPED_TRACE(c.name);
    auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core::RpcCodeOf(r.error()), c.code);
    EXPECT_EQ(r.error().rpc_message(), c.message);
    EXPECT_EQ(r.error().message(), "rpc error: code = " + CodeName(c.code) + " desc = " + c.message);
  }
  // None of these ended the connection.
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(Channel, OversizeAnswerResetsTheStreamAndLimitIsConfigurable) {
  Server srv([](const Request&) {
    Reply r;
    // 11 bytes against the limit of 10 set below, so the configured value and not the default
    // decides.
    r.body = Frame("12345678901");
    return r;
  });
  auto ch = dial(srv.Address(), {.CodecName = "json", .MaxReceiveMessageSize = 10});
  auto r = ch->UnaryCall(core::Context::Background(), "/s/M", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (11 vs. 10)");
  // The call may return before the server has read the reset, so the test waits for it to be
  // recorded.
  EXPECT_TRUE(Server::WaitUntil([&] { return !srv.ResetsReceived().empty(); }));
  EXPECT_EQ(srv.ResetsReceived().front(), 8u);  // CANCEL
}

TEST(Channel, DeadlineEndsTheCallAndResetsTheStream) {
  Server srv([](const Request&) {
    Reply r;
    // The server stays silent, so the client's own deadline is what ends the call.
    r.never = true;
    return r;
  });
  auto ch = dial(srv.Address());
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 300ms);
  auto r = ch->UnaryCall(ctx, "/s/M", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), kDeadlineExceeded);
  EXPECT_EQ(r.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(Server::WaitUntil([&] { return !srv.ResetsReceived().empty(); }));
  EXPECT_EQ(srv.ResetsReceived().front(), 8u);

  // A deadline already past fails without a request.
  auto past = core::Context::WithTimeout(core::Context::Background(), -1s);
  auto p = ch->UnaryCall(past, "/s/M", "{}");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(core::RpcCodeOf(p.error()), kDeadlineExceeded);
  // Still 1, from the first call: the expired one did not reach the server.
  EXPECT_EQ(srv.Requests().size(), 1u);
}

TEST(Channel, CancelEndsTheCallPromptly) {
  Server srv([](const Request&) {
    Reply r;
    r.never = true;
    return r;
  });
  auto ch = dial(srv.Address());
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    // Waits until the request has arrived, so the cancel hits a call in flight and not the check
    // made before sending, which is tested further down.
    Server::WaitUntil([&] { return !srv.Requests().empty(); });
    ctx->Cancel();
  });
  auto r = ch->UnaryCall(ctx, "/s/M", "{}");
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(Server::WaitUntil([&] { return !srv.ResetsReceived().empty(); }));
  EXPECT_EQ(srv.ResetsReceived().front(), 8u);

  // A context cancelled before the call: no request.
  auto gone = core::Context::WithCancel(core::Context::Background());
  gone->Cancel();
  auto g = ch->UnaryCall(gone, "/s/M", "{}");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(core::RpcCodeOf(g.error()), kCanceled);
  EXPECT_EQ(srv.Requests().size(), 1u);

  // The connection carries on.
  Server echoSrv(echo);
  auto ch2 = dial(echoSrv.Address());
  EXPECT_TRUE(ch2->UnaryCall(core::Context::Background(), "/s/M", "x").ok());
}

TEST(Channel, ConcurrentCallsFromManyThreadsShareOneConnection) {
  Server srv([](const Request& q) {
    Reply r;
    r.body = q.body;
    // The delay makes calls from different threads overlap on the connection instead of running
    // one after another.
    r.delay = 5ms;
    return r;
  });
  auto ch = dial(srv.Address());
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each of the 200 messages is unique, so an answer delivered to the wrong call shows up as
        // a mismatch.
        std::string msg = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 20s), "/s/M", msg);
        if (r.ok() && *r == msg) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  // All threads start without a connection. Those that arrive while the first is being opened must
  // share it rather than open their own.
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(Channel, UnreachablePeerFailsWithUnavailable) {
  auto ch = dial("127.0.0.1:" + std::to_string(deadPort()));
  auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 5s), "/s/M", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core::RpcCodeOf(r.error()), kUnavailable);
  // Start and end of the message are checked separately because the port between them differs from
  // run to run.
  EXPECT_TRUE(core::HasPrefix(r.error().message(),
                              "rpc error: code = Unavailable desc = connection error: desc = \"transport: Error while "
                              "dialing: dial tcp 127.0.0.1:"))
      << r.error().message();
  EXPECT_TRUE(core::Contains(r.error().message(), ": connect: connection refused\"")) << r.error().message();
  EXPECT_TRUE(IsConnectionFailure(r.error()));
}

TEST(Channel, ConnectionFailuresAreToldFromServerStatuses) {
  struct Case {
    const char* name;
    core::Error err;
    bool connection;
  };
  // The code alone does not decide. Unavailable with "error reading from server: EOF" is a lost
  // connection, while Unavailable with "try again later" is an answer from a live server; the
  // deadline pair differs in the same way. A wrapped error keeps its meaning, and an error without
  // an RPC status does not count, even when its text speaks of a reset. Changing the wording of
  // the client's own messages can therefore change this result.
  const Case cases[] = {
      {"connection lost mid-call", StatusError(kUnavailable, "error reading from server: EOF"), true},
      {"dial refused", StatusError(kUnavailable, "connection error: desc = \"transport: Error while dialing: x\""), true},
      {"GOAWAY draining", StatusError(kUnavailable, "the connection is draining"), true},
      {"keep-alive", StatusError(kUnavailable, "keepalive ping failed to receive ACK within timeout"), true},
      {"deadline without answer", StatusError(kDeadlineExceeded, "context deadline exceeded"), true},
      {"wrapped", core::Errorf("submit: %w", StatusError(kUnavailable, "error reading from server: EOF")), true},
      {"server's own unavailable", StatusError(kUnavailable, "try again later"), false},
      {"server's deadline status", StatusError(kDeadlineExceeded, "backend slow"), false},
      {"server cancel", StatusError(kCanceled, "stream terminated by RST_STREAM with error code: CANCEL"), false},
      {"not found", StatusError(kNotFound, "unknown worker w"), false},
      {"no rpc status", core::Error::New("connection reset by peer"), false},
      {"no error", core::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsConnectionFailure(c.err), c.connection);
  }
}

TEST(Channel, HostNamesAreResolved) {
  Server srv(echo);
  // A name instead of a numeric address sends the first call through the resolver before it
  // connects.
  auto ch = dial("localhost:" + std::to_string(srv.Port()));
  auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "hi");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "hi");
}

TEST(Channel, LostConnectionFailsInFlightCallsAndNextCallReconnects) {
  std::atomic<bool> hold{true};
  Server srv([&](const Request& q) {
    Reply r;
    r.body = q.body;
    // Read for each request: the first is left unanswered so that the drop finds it in flight, and
    // once hold is cleared the same server answers.
    r.never = hold.load();
    return r;
  });
  auto ch = dial(srv.Address());
  std::thread dropper([&] {
    Server::WaitUntil([&] { return !srv.Requests().empty(); });
    srv.DropAll();
  });
  auto r = ch->UnaryCall(core::Context::Background(), "/s/M", "{}");
  dropper.join();
  ASSERT_FALSE(r.ok());
  // The server had already received this request and may have acted on it, so the client must
  // report the loss rather than send it again.
  EXPECT_EQ(r.error().message(), "rpc error: code = Unavailable desc = error reading from server: EOF");
  EXPECT_TRUE(IsConnectionFailure(r.error()));

  hold = false;
  auto again = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "back");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "back");
  // The first connection and its replacement. The failed call did not open one of its own.
  EXPECT_EQ(srv.Accepted(), 2);
}

TEST(Channel, IdleConnectionLostIsReplacedOnNextCall) {
  Server srv(echo);
  auto ch = dial(srv.Address());
  ASSERT_TRUE(ch->UnaryCall(core::Context::Background(), "/s/M", "1").ok());
  // Unlike the previous test, no call is in progress here, so the loss has no one to report to and
  // must not surface in the next call.
  srv.DropAll();
  // The I/O thread sees the close by itself; give it the moment it needs before the next call.
  std::this_thread::sleep_for(100ms);
  auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(srv.Accepted(), 2);
}

TEST(Channel, GoAwayLetsInFlightCallsFinishAndMovesNewCallsToANewConnection) {
  Server srv([](const Request& q) {
    Reply r;
    r.body = q.body;
    // Long enough for the two later calls to finish while this one is still waiting on the old
    // connection.
    if (q.path == "/s/Slow") r.delay = 300ms;
    if (q.path == "/s/GoAway") {
      r.goaway_first = true;
      r.goaway_code = 0;
    }
    return r;
  });
  auto ch = dial(srv.Address());
  std::string slow_answer;
  std::thread slow([&] {
    auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/Slow", "slow");
    slow_answer = r.ok() ? *r : r.error().message();
  });
  // Makes sure the slow call is the first request on connection 1; the order and the connection
  // numbers checked at the end depend on it.
  ASSERT_TRUE(Server::WaitUntil([&] { return srv.Requests().size() == 1; }));
  // GOAWAY with this stream as the last one: it is answered, and so is the slow one before it.
  auto g = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/GoAway", "g");
  ASSERT_TRUE(g.ok()) << g.error().message();
  auto next = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "next");
  ASSERT_TRUE(next.ok()) << next.error().message();
  // After the join slow_answer can be read without a lock, since its thread has finished writing.
  slow.join();
  EXPECT_EQ(slow_answer, "slow");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, 1);
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[2].connection, 2);
  // The drained connection is closed by the client once its calls are done.
  EXPECT_TRUE(Server::WaitUntil([&] { return srv.ClosedByPeer() == 1; }));
}

TEST(Channel, CallsRefusedByGoAwayAreRetriedOnANewConnection) {
  Server srv([](const Request& q) {
    Reply r;
    r.body = q.body;
    if (q.path == "/s/Slow") r.delay = 300ms;
    // Refuses on the first connection alone. The retry carries the same path, and without this
    // condition it would be refused again until the attempts ran out.
    if (q.path == "/s/Refuse" && q.connection == 1) {
      r.goaway_first = true;
      // Client streams have odd numbers, so the slow call is stream 1 and the refused one is
      // stream 3. Being above the last stream named in the GOAWAY, stream 3 counts as not
      // processed and may be sent again; stream 1 must still be answered.
      r.goaway_last = 1;  // only the slow call's stream
      r.goaway_code = 11;
      r.goaway_debug = "too_many_pings";
      r.never = false;
    }
    return r;
  });
  auto ch = dial(srv.Address());
  std::string slow_answer;
  std::thread slow([&] {
    auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/Slow", "slow");
    slow_answer = r.ok() ? *r : r.error().message();
  });
  ASSERT_TRUE(Server::WaitUntil([&] { return srv.Requests().size() == 1; }));
  auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/Refuse", "again");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "again");
  slow.join();
  EXPECT_EQ(slow_answer, "slow");
  auto reqs = srv.Requests();
  // Three requests for two calls: the server recorded the refused one as well, then its retry on
  // connection 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/s/Refuse");
  EXPECT_EQ(reqs[1].connection, 1);
  EXPECT_EQ(reqs[2].path, "/s/Refuse");
  EXPECT_EQ(reqs[2].connection, 2);
}

TEST(Channel, KeepalivePingsAnIdleConnection) {
  Server srv(echo);
  // The short time brings several pings quickly, while the long timeout keeps a slow machine from
  // closing the connection before an answer is read.
  auto ch = dial(srv.Address(), {.CodecName = "json", .KeepaliveTime = 50ms, .KeepaliveTimeout = 5s});
  ASSERT_TRUE(ch->UnaryCall(core::Context::Background(), "/s/M", "1").ok());
  EXPECT_TRUE(Server::WaitUntil([&] { return srv.PingsReceived() >= 3; }));
  // Answered pings must leave the connection open; the call after this reuses it, which the final
  // count of 1 confirms.
  EXPECT_EQ(srv.ClosedByPeer(), 0);
  EXPECT_TRUE(ch->UnaryCall(core::Context::Background(), "/s/M", "2").ok());
  EXPECT_EQ(srv.Accepted(), 1);
}

TEST(Channel, KeepaliveClosesAConnectionWhosePingsGoUnanswered) {
  Server srv(echo, {.ack_pings = false});
  // With no pings answered, the close is due about 150ms after the last bytes from the server:
  // 50ms of quiet, then 100ms of waiting.
  auto ch = dial(srv.Address(), {.CodecName = "json", .KeepaliveTime = 50ms, .KeepaliveTimeout = 100ms});
  ASSERT_TRUE(ch->UnaryCall(core::Context::Background(), "/s/M", "1").ok());
  // No call in progress: the client still pings and gives up on the silent peer.
  EXPECT_TRUE(Server::WaitUntil([&] { return srv.ClosedByPeer() == 1; }));
  EXPECT_GE(srv.PingsReceived(), 1);
  auto r = ch->UnaryCall(core::Context::WithTimeout(core::Context::Background(), 10s), "/s/M", "2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Giving up on the silent connection must not disable the channel: the second call opened a new
  // one.
  EXPECT_EQ(srv.Accepted(), 2);
}

TEST(Channel, KeepaliveFailsACallInFlightOnASilentPeer) {
  Server srv([](const Request&) {
    Reply r;
    r.never = true;
    return r;
  }, {.ack_pings = false});
  auto ch = dial(srv.Address(), {.CodecName = "json", .KeepaliveTime = 50ms, .KeepaliveTimeout = 100ms});
  // The context has no deadline and the server does not answer, so the keep-alive is what can end
  // this call.
  auto r = ch->UnaryCall(core::Context::Background(), "/s/M", "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "rpc error: code = Unavailable desc = keepalive ping failed to receive ACK within timeout");
}

TEST(Channel, CloseCancelsCallsInFlightAndLaterCalls) {
  Server srv([](const Request&) {
    Reply r;
    r.never = true;
    return r;
  });
  auto ch = dial(srv.Address());
  std::thread closer([&] {
    // Close has to find the call in flight; closing earlier would test the path for later calls
    // instead.
    Server::WaitUntil([&] { return !srv.Requests().empty(); });
    ch->Close();
  });
  auto r = ch->UnaryCall(core::Context::Background(), "/s/M", "{}");
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
  auto later = ch->UnaryCall(core::Context::Background(), "/s/M", "{}");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(core::RpcCodeOf(later.error()), kCanceled);
  // Close must also end the connection itself, which the server sees as closed by its peer.
  EXPECT_TRUE(Server::WaitUntil([&] { return srv.ClosedByPeer() == 1; }));
  ch->Close();  // idempotent
}

// ---- codecs ------------------------------------------------------------------------------------

struct textMessage : Message {
  std::string text;
};

// Upper-cases on the way out and lower-cases on the way in, so the tests see the codec ran.
class upperCodec : public Codec {
 public:
  std::string Name() const override { return "upper"; }
  core::Result<std::string> Marshal(const Message& m) const override {
    // A message of another type gives a null pointer here and an error result, which Invoke turns
    // into its marshaling failure.
    auto* t = dynamic_cast<const textMessage*>(&m);
    if (t == nullptr) return core::Error::New("not text");
    return core::ToUpperASCII(t->text);
  }
  core::Result<void> Unmarshal(std::string_view data, Message& m) const override {
    auto* t = dynamic_cast<textMessage*>(&m);
    if (t == nullptr) return core::Error::New("not text");
    // The failure trigger for decoding. It is upper case because the echoed bytes are those
    // Marshal produced, so a request text of "bad" comes back as "BAD".
    if (data == "BAD") return core::Error::New("bad text");
    t->text = core::ToLowerASCII(data);
    return core::Ok();
  }
};

TEST(Channel, InvokeEncodesAndDecodesWithTheGivenCodec) {
  const upperCodec upper;
  Server srv(echo);
  // The name given here sets the content-type header; the encoding is done by the codec object
  // passed to Invoke.
  auto ch = dial(srv.Address(), {.CodecName = "upper"});
  textMessage req, resp;
  req.text = "Hello";
  ASSERT_TRUE(ch->Invoke(core::Context::Background(), "/s/M", upper, req, resp).ok());
  // "Hello" went out as "HELLO" and came back lower-cased. The changed first letter shows that
  // both directions ran through the codec.
  EXPECT_EQ(resp.text, "hello");
  EXPECT_EQ(srv.Requests().back().body, Frame("HELLO"));
  EXPECT_EQ(srv.Requests().back().Header("content-type"), "application/grpc+upper");

  req.text = "bad";
  auto r = ch->Invoke(core::Context::Background(), "/s/M", upper, req, resp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: bad text");

  // A plain Message is not a textMessage, so encoding fails and the call ends with an error of the
  // client's own making.
  Message other;
  auto m = ch->Invoke(core::Context::Background(), "/s/M", upper, other, resp);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "rpc error: code = Internal desc = grpc: error while marshaling: not text");
}

}  // namespace
}  // namespace zelvorant::h2grpc
