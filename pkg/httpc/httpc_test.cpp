/*
 * Exercises DefaultClient().Do against real loopback servers: what goes out on the wire, what
 * comes back, and how a call ends early. Handlers run on the server's threads and hand what they
 * saw to the test through captured locals, atomics or a mutex. Calls that might hang run through a
 * future that is waited on for a bounded time. Failures before the answer's head are expected in
 * the Result's error, later ones in body_error next to a usable status. The client is shared by
 * the whole process, so its connection cache carries over from one test to the next.
 */
#include "pkg/httpc/httpc.hpp"
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace zelvorant::httpc {
namespace {

using namespace std::chrono_literals;

// Only a guard against a hang; the calls under test return long before it.
constexpr auto kHangGuard = 10s;
// The server compresses text types for a client that accepts it, and its compressor holds small
// chunks back; streaming tests use a type it leaves alone.
constexpr char kStreamType[] = "application/octet-stream";

core::ContextPtr bg() { return core::Context::Background(); }

// A cpp-httplib server on a free loopback port. Handlers that must stall call Hold(), which waits up to
// 30 s or until the test ends; Arrived() tells the test that a handler has started.
class Server {
 public:
  explicit Server(bool keepAlive = false) {
    if (keepAlive) {
      // In seconds. Without the short value, the join in the destructor would wait out httplib's
      // longer default for a connection that the client still keeps in its cache.
      svr.set_keep_alive_timeout(1);  // stop() waits out an idle kept-alive connection
    } else {
      // One request per connection, so the server closes it after the answer and no idle
      // connection delays the teardown.
      svr.set_keep_alive_max_count(1);
    }
    port = testsupport::ListenOnLoopback(svr, thread);
  }
  // The order matters: held handlers are released first, because the listening thread ends only
  // after its workers have finished. Joining before Release would wait for Hold's 30 s to run out.
  ~Server() {
    Release();
    svr.stop();
    thread.join();
  }

  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  void Hold() {
    std::unique_lock lock(mu);
    // The predicate makes this safe whichever side comes first: once released is set it stays set,
    // so a handler that starts after Release passes straight through.
    cv.wait_for(lock, 30s, [this] { return released; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    // Handlers in Hold and the test in WaitArrived share cv with different conditions, so a single
    // wake-up could go to the wrong waiter and be lost.
    cv.notify_all();
  }
  void Arrive() {
    {
      std::lock_guard lock(mu);
      arrived = true;
    }
    cv.notify_all();
  }
  // False means that no handler called Arrive within kHangGuard. An arrival before this call still
  // counts, since the flag is never reset.
  bool WaitArrived() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kHangGuard, [this] { return arrived; });
  }

  httplib::Server svr;
  int port = -1;

 private:
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  bool arrived = false;   // guarded by mu
};

// Runs Do on its own thread so that a hang fails the test instead of stalling the suite.
std::future<core::Result<Response>> doAsync(core::ContextPtr ctx, Request req) {
  // ctx and req are copied into the task, so temporaries may be passed in. Whatever an on_body
  // callback captured by reference is not copied and must outlive the call. The future's
  // destructor blocks until Do has returned.
  return std::async(std::launch::async, [ctx, req] { return DefaultClient().Do(ctx, req); });
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

int refusedPort() { return testsupport::FreePort(); }

TEST(Do, SendsMethodHeadersBodyAndReadsAnswer) {
  Server srv;
  std::string method, body, ctype, custom;
  // The handler fills these locals before httplib sends the answer, so they are set by the time Do
  // has returned it.
  srv.svr.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    body = req.body;
    ctype = req.get_header_value("Content-Type");
    custom = req.get_header_value("X-Thing");
    res.status = 201;
    res.set_header("X-Answer", "42");
    res.set_content("made", "text/plain");
  });
  Request req = get(srv.URL("/echo"));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"X-Thing", "a b"}};
  req.body = R"({"k":1})";
  auto r = DefaultClient().Do(bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_FALSE(r->capped);
  EXPECT_TRUE(r->body_error.ok());
  bool found = false;
  // The server sent "X-Answer"; the lookup uses lower case because Response promises lower-cased
  // names. Headers added by the server itself may surround it, hence the search instead of a fixed
  // position.
  for (const auto& [k, v] : r->headers) found = found || (k == "x-answer" && v == "42");
  EXPECT_TRUE(found);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(body, R"({"k":1})");
  EXPECT_EQ(ctype, "application/json");
  EXPECT_EQ(custom, "a b");
}

TEST(Do, HeaderWithLineBreakOrBadNameIsRefused) {
  Server srv;
  std::atomic<int> hits{0};
  srv.svr.Get("/h", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  // header and value are std::string, not C strings, so that the NUL case keeps its full three
  // bytes. Built from a plain literal, the value would end at the NUL and become the valid "a".
  struct Case {
    const char* name;
    std::string header, value;
    std::string want;
  } cases[] = {
      {"CR LF in value", "Authorization", "Bearer tok-SECRET\r\nX-Evil: 1",
       "invalid header field value for \"Authorization\""},
      {"LF in value", "X-A", "a\nb", "invalid header field value for \"X-A\""},
      {"NUL in value", "X-A", std::string("a\0b", 3), "invalid header field value for \"X-A\""},
      {"space in name", "X A", "v", "invalid header field name \"X A\""},
      {"colon in name", "X:A", "v", "invalid header field name \"X:A\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(srv.URL("/h"));
    req.headers = {{c.header, c.value}};
    auto r = DefaultClient().Do(bg(), req);
    ASSERT_FALSE(r.ok());
    // Comparing the whole text also proves that the value is not echoed: for the first case
    // "tok-SECRET" would break the equality. The header's name may appear.
    EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/h") + "\": " + c.want);
  }
  // Checked once after all cases: no refused call may have reached the handler.
  EXPECT_EQ(hits.load(), 0);
}

// The server library drops empty header values when it parses, so this one reads the raw request.
TEST(Do, EmptyHeaderValueIsSent) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays zero, so the kernel picks a free port; getsockname reads it back below for the
  // URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the peer thread exists, so the client's connection is queued even if
  // accept has not been called yet.
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string head;
  std::thread peer([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    // The head may arrive in several reads, so they are joined until the blank line that ends it.
    // A closed or failed connection ends the loop too.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The array includes a terminating NUL, which the send leaves off with sizeof minus one.
    // Content-Length 2 matches "ok".
    const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  Request req = get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  req.headers = {{"X-Empty", ""}, {"X-Tab", "a\tb"}};
  auto r = DefaultClient().Do(bg(), req);
  // The peer writes head without a lock, so it may be read only after the join.
  peer.join();
  ::close(lfd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  // Both spellings are valid HTTP for an empty value. The leading line break ties the match to the
  // start of a header line. libcurl reads a bare "Name:" as an order to leave the header out, so
  // an empty value is easily lost. The tab below is the control character that a value may
  // contain.
  EXPECT_TRUE(core::Contains(head, "\r\nX-Empty:\r\n") || core::Contains(head, "\r\nX-Empty: \r\n")) << head;
  EXPECT_TRUE(core::Contains(head, "\r\nX-Tab: a\tb\r\n")) << head;
}

TEST(Do, OtherMethods) {
  Server srv;
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.body);
    res.set_content("ok", "text/plain");
  };
  srv.svr.Patch("/x", record);
  srv.svr.Delete("/x", record);
  srv.svr.Put("/x", record);
  for (const char* m : {"PATCH", "DELETE", "PUT"}) {
    Request req = get(srv.URL("/x"));
    req.method = m;
    if (std::string(m) != "DELETE") req.body = "b";
    auto r = DefaultClient().Do(bg(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  // The calls run one after another, so the order is fixed. "DELETE " ends in a space because its
  // body is empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"PATCH b", "DELETE ", "PUT b"}));
}

TEST(Do, CancelWhileAwaitingHeadReturnsCanceled) {
  Server srv;
  srv.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    srv.Arrive();
    srv.Hold();
    res.set_content("late", "text/plain");
  });
  auto ctx = core::Context::WithCancel(bg());
  auto fut = doAsync(ctx, get(srv.URL("/slow")));
  // Cancelling only once the handler runs makes sure that the request was sent and the client is
  // waiting for the head, rather than still connecting.
  ASSERT_TRUE(srv.WaitArrived());
  ctx->Cancel();
  if (fut.wait_for(kHangGuard) != std::future_status::ready) {
    // fut is destroyed before srv and its destructor waits for Do. Without this release, a failing
    // test would stay blocked until Hold times out.
    srv.Release();
    FAIL() << "Do did not return after cancellation";
  }
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kCanceled);
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/slow") + "\": context canceled");
}

TEST(Do, CancelMidBodyReportsBodyError) {
  Server srv;
  srv.svr.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kStreamType, [&](size_t offset, httplib::DataSink& sink) {
      // offset counts the body bytes already sent. The first call sends "first"; the second comes
      // with offset 5 and stalls, which leaves the client in the middle of the body.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      srv.Hold();
      return false;
    });
  });
  auto ctx = core::Context::WithCancel(bg());
  std::promise<void> gotChunk;
  std::atomic<bool> once{false};
  Request req = get(srv.URL("/stream"));
  std::string seen;
  req.on_body = [&](int status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    seen.append(chunk);
    // A promise may be set only once, and a second set_value would throw; the flag allows for the
    // body arriving in more than one chunk.
    if (!once.exchange(true)) gotChunk.set_value();
    return true;
  };
  auto fut = std::async(std::launch::async, [&] { return DefaultClient().Do(ctx, req); });
  ASSERT_EQ(gotChunk.get_future().wait_for(kHangGuard), std::future_status::ready);
  ctx->Cancel();
  if (fut.wait_for(kHangGuard) != std::future_status::ready) {
    srv.Release();
    FAIL() << "Do did not return after cancellation";
  }
  auto r = fut.get();
  // The head had arrived, so the call itself succeeds, and the cancellation shows only in
  // body_error.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen, "first");
  ASSERT_FALSE(r->body_error.ok());
  EXPECT_EQ(r->body_error.kind(), core::ErrorKind::kCanceled);
  EXPECT_EQ(r->body_error.message(), "Get \"" + srv.URL("/stream") + "\": context canceled");
}

TEST(Do, AlreadyCanceledContextSendsNothing) {
  Server srv;
  std::atomic<int> hits{0};
  srv.svr.Get("/", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  auto ctx = core::Context::WithCancel(bg());
  ctx->Cancel();
  auto r = DefaultClient().Do(ctx, get(srv.URL()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kCanceled);
  EXPECT_EQ(hits.load(), 0);
}

// Both limits give the same kind and differ only in the text, where the request's own limit adds
// the "Client.Timeout" suffix. The 300 ms are far below both the 10 s guard and the 30 s hold, so
// an early return can come only from the limit.
TEST(Do, TimeLimitsGiveDeadlineExceeded) {
  struct Case {
    const char* name;
    bool ownLimit;  // the request's own time limit, else the Context's deadline
    const char* suffix;
  } cases[] = {
      {"request time limit", true, ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"context deadline", false, ": context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.svr.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      srv.Hold();
      res.set_content("late", "text/plain");
    });
    Request req = get(srv.URL("/slow"));
    core::ContextPtr ctx = bg();
    if (c.ownLimit) {
      req.timeout = 300ms;
    } else {
      ctx = core::Context::WithTimeout(bg(), 300ms);
    }
    auto fut = doAsync(ctx, req);
    if (fut.wait_for(kHangGuard) != std::future_status::ready) {
      srv.Release();
      FAIL() << "Do did not return at its time limit";
    }
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::kDeadlineExceeded);
    EXPECT_TRUE(core::IsDeadlineExceeded(r.error()));
    EXPECT_FALSE(core::IsCanceled(r.error()));
    EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/slow") + "\"" + c.suffix);
  }
}

TEST(Do, CapKeepsPrefixAndStopsReadingWithoutError) {
  Server srv;
  std::atomic<size_t> written{0};
  // Never ends by itself: only a client that stops reading lets this call return.
  srv.svr.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kStreamType, [&](size_t, httplib::DataSink& sink) {
      std::string block(16 * 1024, 'x');
      bool ok = sink.write(block.data(), block.size());
      if (ok) written += block.size();
      // Writing normally ends when the client closes and write fails. The 1 GiB bound is a
      // backstop, so that a client that never stops reading cannot keep the handler running
      // forever.
      return ok && written < (1u << 30);
    });
  });
  srv.svr.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'e'), "text/plain");
  });
  // The first endless block is 16384 bytes, so a cap of 1000 cuts inside it. A cap of 0 keeps
  // nothing and still yields the status. The last two rows cover a body exactly as long as the cap
  // and one below it, where 1000 bytes arrive whole.
  struct Case {
    const char* path;
    size_t cap;
    size_t want;
  } cases[] = {{"/endless", 1000, 1000}, {"/endless", 0, 0}, {"/exact", 1000, 1000}, {"/exact", 5000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    Request req = get(srv.URL(c.path));
    req.max_body = c.cap;
    auto fut = doAsync(bg(), req);
    ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
    auto r = fut.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.want);
    EXPECT_TRUE(r->body_error.ok()) << r->body_error.message();
    if (std::string(c.path) == "/endless") {
      EXPECT_TRUE(r->capped);
    }
  }
  // Staying under the backstop shows that the client stopped reading. The counter adds up both
  // endless cases.
  EXPECT_LT(written.load(), 1u << 30);
}

TEST(Do, ServerBreakingMidBodyGivesBodyError) {
  Server srv;
  srv.svr.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    // The length announces 1000 bytes, so the client can tell that the body is incomplete after
    // 10.
    res.set_content_provider(1000, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("0123456789", 10);
      return offset == 0;  // then the connection is dropped with 990 bytes owed
    });
  });
  auto r = DefaultClient().Do(bg(), get(srv.URL("/broken")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
  ASSERT_FALSE(r->body_error.ok());
  EXPECT_TRUE(core::HasPrefix(r->body_error.message(), "Get \"" + srv.URL("/broken") + "\": "))
      << r->body_error.message();
  // A broken connection must not pass for a cancellation or a time limit, which callers tell apart
  // by kind.
  EXPECT_FALSE(core::IsCanceled(r->body_error));
  EXPECT_FALSE(core::IsDeadlineExceeded(r->body_error));
}

TEST(Do, OnBodyStreamsChunksInOrderAndCanStop) {
  Server srv;
  srv.svr.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kStreamType, [](size_t offset, httplib::DataSink& sink) {
      static const char* parts[] = {"alpha\n", "beta\n", "gamma\n"};
      size_t sent = 0;
      for (const char* p : parts) {
        size_t n = std::strlen(p);
        // Finds the part that begins at offset: 0 sends "alpha\n", 6 sends "beta\n", 11 sends
        // "gamma\n". At 17 no part matches, the loop falls through and done() ends the body.
        if (offset == sent) {
          sink.write(p, n);
          std::this_thread::sleep_for(20ms);  // separate reads on the client
          return true;
        }
        sent += n;
      }
      sink.done();
      return true;
    });
  });
  srv.svr.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(kStreamType, [](size_t, httplib::DataSink& sink) {
      return sink.write("tick\n", 5);
    });
  });

  std::string streamed;
  int calls = 0;
  Request req = get(srv.URL("/chunks"));
  req.on_body = [&](int status, std::string_view chunk) {
    EXPECT_EQ(status, 200);
    streamed.append(chunk);
    ++calls;
    return true;
  };
  auto r = DefaultClient().Do(bg(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(streamed, "alpha\nbeta\ngamma\n");
  // Not exactly three, since neighbouring chunks may reach the client in one read. At least two
  // shows that the body was not collected first and delivered whole.
  EXPECT_GE(calls, 2);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(r->body_error.ok());

  size_t got = 0;
  Request stop = get(srv.URL("/endless"));
  stop.on_body = [&](int, std::string_view chunk) {
    got += chunk.size();
    // The body comes in pieces of 5 bytes, so the callback refuses at the twentieth piece or, if
    // reads are merged, at the first chunk that brings the total to 100 or more.
    return got < 100;
  };
  auto fut = doAsync(bg(), stop);
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  auto s = fut.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->body_error.ok()) << s->body_error.message();
  EXPECT_GE(got, 100u);
}

TEST(Do, ReusesOneConnectionAcrossCalls) {
  Server srv(/*keepAlive=*/true);
  std::mutex mu;
  std::set<int> ports;
  srv.svr.Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // remote_port is the client's end of the connection. A new connection would normally get
      // another port, so a single entry after three calls means that it was reused.
      ports.insert(req.remote_port);
    }
    res.set_content("ok", "text/plain");
  });
  for (int i = 0; i < 3; ++i) {
    auto r = DefaultClient().Do(bg(), get(srv.URL("/r")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Do, ConnectionRefusedIsATransportError) {
  std::string url = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
  auto r = DefaultClient().Do(bg(), get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::HasPrefix(r.error().message(), "Get \"" + url + "\": ")) << r.error().message();
  // Lower-cased first, so the check does not depend on how the reason is capitalised.
  EXPECT_TRUE(core::Contains(core::ToLowerASCII(r.error().message()), "connect")) << r.error().message();
  // The bridge tells the interface "unreachable" by this kind.
  EXPECT_EQ(r.error().kind(), core::ErrorKind::kUnreachable);
}

TEST(Do, ManyThreadsAtOnce) {
  Server srv(/*keepAlive=*/true);
  srv.svr.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  std::vector<std::future<bool>> futs;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the tasks run.
    futs.push_back(std::async(std::launch::async, [&, t] {
      bool all = true;
      for (int i = 0; i < 10; ++i) {
        // Each request gets a number of its own, for example 200 to 209 for t = 2, and the server
        // echoes it. An answer delivered to the wrong call therefore shows up as a mismatch.
        std::string n = std::to_string(t * 100 + i);
        auto r = DefaultClient().Do(bg(), get(srv.URL("/n/" + n)));
        all = all && r.ok() && r->body == n;
      }
      return all;
    }));
  }
  for (auto& f : futs) {
    ASSERT_EQ(f.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

}  // namespace
}  // namespace zelvorant::httpc
