/*
 * Tests the model pull from the line splitter up to whole pulls over HTTP. The first tests drive
 * lineReader directly with text cut into pieces. The later ones run PullModel against a loopback
 * server with a scripted body, or against the stub program as a child process, and compare the
 * reports handed to the callback and the exact error text. Context tests cancel from inside the
 * callback, so the moment of cancellation is tied to a line and not to a timer.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"
#include "pkg/ollama/test_peers.hpp"

namespace zelvorant::ollama {
namespace {

using testing::Gate;
using testing::LoopbackServer;
using testing::StubProcess;

using Report = std::tuple<std::string, int64_t, int64_t>;

// Feeds the text in pieces of `step` bytes (0: all at once) and collects the lines.
struct Scan {
  std::vector<std::string> lines;
  lineReader::State state = lineReader::State::kMore;
};
Scan scanText(std::string_view text, size_t step, size_t initial, size_t limit) {
  Scan s;
  lineReader reader(initial, limit);
  auto onLine = [&](std::string_view l) {
    s.lines.emplace_back(l);
    return true;
  };
  // One more than the size makes the first piece cover the whole text and keeps the step above
  // zero even for empty text.
  if (step == 0) step = text.size() + 1;
  // Stops feeding as soon as the reader leaves kMore, so lines collected before a failure stay in
  // s.lines.
  for (size_t i = 0; i < text.size() && s.state == lineReader::State::kMore; i += step) {
    s.state = reader.Feed(text.substr(i, step), onLine);
  }
  // Finish hands out a last line that has no feed: for "a\nb" the "b" arrives only here. It is
  // skipped after a failure so that the failing state is kept.
  if (s.state == lineReader::State::kMore) s.state = reader.Finish(onLine);
  return s;
}

TEST(LineReader, SplitsLinesWhateverTheChunks) {
  struct Case {
    std::string name, text;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain", "a\nbb\nccc\n", {"a", "bb", "ccc"}},
      {"last line without feed", "a\nb", {"a", "b"}},
      {"carriage returns dropped", "a\r\nb\r\n\r\nc\r", {"a", "b", "", "c"}},
      {"inner carriage return kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // With step 1 a "\r\n" is split between two Feed calls, so a carriage return can be dropped
    // only once the byte after it, or the end, is known.
    for (size_t step : {0, 1, 2, 3}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      // An initial size of 4 makes the longer texts outgrow the first buffer, while the limit of
      // 64 is out of reach for all of them.
      Scan s = scanText(c.text, step, 4, 64);
      EXPECT_EQ(s.state, lineReader::State::kMore);
      EXPECT_EQ(s.lines, c.lines);
    }
  }
}

TEST(LineReader, LimitCountsTheLineWithItsFeed) {
  // limit 16: a line of 15 bytes and its "\n" fill the largest buffer; 16 bytes do not fit.
  struct Case {
    std::string name, text;
    lineReader::State state;
    // Lines handed out in total, including those before a failure: "a\n" followed by 16 bytes
    // still gives 1.
    size_t lines;
  } cases[] = {
      {"15 bytes and feed", std::string(15, 'x') + "\n", lineReader::State::kMore, 1},
      {"16 bytes and feed", std::string(16, 'x') + "\n", lineReader::State::kTooLong, 0},
      {"15 bytes at the end", "a\n" + std::string(15, 'x'), lineReader::State::kMore, 2},
      {"16 bytes at the end", "a\n" + std::string(16, 'x'), lineReader::State::kTooLong, 1},
      {"15 bytes with carriage return", std::string(14, 'x') + "\r\n", lineReader::State::kMore, 1},
  };
  for (const auto& c : cases) {
    for (size_t step : {0, 1, 5}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      // The limit holds at the end of the text too: 16 bytes without a feed fail although no feed
      // ever comes. A carriage return counts although it is dropped, so 14 bytes and "\r\n" fill
      // the 16 exactly.
      Scan s = scanText(c.text, step, 4, 16);
      EXPECT_EQ(s.state, c.state);
      EXPECT_EQ(s.lines.size(), c.lines);
    }
  }
}

TEST(LineReader, BufferStartsSmallAndGrowsToTheLimit) {
  lineReader reader(kPullLineStart, kPullLineLimit);
  EXPECT_GE(reader.capacity(), kPullLineStart);
  EXPECT_LT(reader.capacity(), 2 * kPullLineStart);
  auto ignore = [](std::string_view) { return true; };
  std::string piece(1 << 20, 'x');
  // 3 MiB without a single feed must stay one pending line, which forces the buffer to grow.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reader.Feed(piece, ignore), lineReader::State::kMore);
  EXPECT_LE(reader.capacity(), kPullLineLimit + 32);
  // The fourth piece brings the unfinished line to 4 MiB, which leaves no room for its feed.
  EXPECT_EQ(reader.Feed(piece, ignore), lineReader::State::kTooLong);
}

// Streams a fixed body from /api/pull (Content-Length, one write) and records the request.
struct FixedPull {
  LoopbackServer server;
  httplib::Request seen;
  FixedPull(int status, std::string body) {
    // Status and body are captured by value because the handler runs after the constructor's
    // parameters are gone. It also holds this, so a FixedPull must not be copied or moved.
    server.http.Post("/api/pull", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      // Written on a server thread before the response goes out; tests read it only after
      // PullModel has returned.
      seen = req;
      res.status = status;
      res.set_content(body, "application/x-ndjson");
    });
    server.Start();
  }
};

// Every line gets a feed, the last one too, so a body that must end without one is written out by
// hand.
std::string jsonLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(PullModel, ReportsEveryStatusOnTheCallingThread) {
  const std::string body = jsonLines({
      R"({"status":"pulling manifest"})",
      R"({"status":"downloading","digest":"sha256:ab","total":100,"completed":40})",
      R"({"status":"verifying sha256 digest"})",
      R"({"status":"writing manifest"})",
      R"({"status":"success"})",
  });
  FixedPull peer(200, body);
  std::vector<Report> reports;
  const auto caller = std::this_thread::get_id();
  bool sameThread = true;
  // The blanks around the name must be gone from the request body checked below.
  auto r = PullModel(core::Context::Background(), peer.server.URL(), "  llama3:8b ",
                     [&](const std::string& status, int64_t completed, int64_t total) {
                       sameThread = sameThread && std::this_thread::get_id() == caller;
                       reports.emplace_back(status, completed, total);
                     });
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(sameThread);
  EXPECT_EQ(reports, (std::vector<Report>{{"pulling manifest", 0, 0},
                                          {"downloading", 40, 100},
                                          {"verifying sha256 digest", 0, 0},
                                          {"writing manifest", 0, 0},
                                          {"success", 0, 0}}));
  EXPECT_EQ(peer.seen.body, R"({"name":"llama3:8b"})");
  EXPECT_EQ(peer.seen.get_header_value("Content-Type"), "application/json");
}

// A wrongly typed field drops the whole line: total 1.5 loses status "a". Status text is trimmed,
// so " b " is reported as "b", but error text is not, which gives two blanks in "ollama:  spaced
// ". An error wins over a status in the same line, and nothing after "success" is reported.
TEST(PullModel, StreamTable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string message;  // empty: success
    // Checked for failing pulls as well: lines that came before the failure have already been
    // reported.
    std::vector<Report> reports;
  } cases[] = {
      {"non-JSON and odd lines skipped", 200,
       jsonLines({"garbage", R"({"status":"a","total":1.5})", "[1]", R"({"status":5})", "  ", R"({"status":" b "})",
                  R"({"status":"success","completed":7,"total":7})"}),
       "", {{"b", 0, 0}, {"success", 7, 7}}},
      {"blank status not reported", 200, jsonLines({R"({"status":"   ","total":3})", R"({"status":"success"})"}), "",
       {{"success", 0, 0}}},
      {"error line ends the pull", 200,
       jsonLines({R"({"status":"downloading","total":2,"completed":1})",
                  R"({"status":"downloading","error":"disk full"})", R"({"status":"success"})"}),
       "ollama: disk full", {{"downloading", 1, 2}}},
      {"error text as sent", 200, jsonLines({R"({"error":" spaced "})"}), "ollama:  spaced ", {}},
      {"ends without success", 200, jsonLines({R"({"status":"downloading","total":2,"completed":2})"}),
       "ollama pull ended without success", {{"downloading", 2, 2}}},
      {"empty stream", 200, "", "ollama pull ended without success", {}},
      {"CRLF and no final feed", 200, "{\"status\":\"pulling manifest\"}\r\n{\"status\":\"success\"}", "",
       {{"pulling manifest", 0, 0}, {"success", 0, 0}}},
      {"success status trimmed", 200, jsonLines({R"({"status":" success "})", R"({"status":"after"})"}), "",
       {{"success", 0, 0}}},
      {"HTTP error", 500, "  {\"error\":\"pull failed\"}\n", R"(ollama pull HTTP 500: {"error":"pull failed"})", {}},
      {"HTTP error without body", 404, "", "ollama pull HTTP 404: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedPull peer(c.status, c.body);
    std::vector<Report> reports;
    auto r = PullModel(core::Context::Background(), peer.server.URL(), "m",
                       [&](const std::string& s, int64_t done, int64_t total) { reports.emplace_back(s, done, total); });
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(reports, c.reports);
  }
}

// Calling an empty std::function throws, so both the downloading and the success line must check
// for a callback first.
TEST(PullModel, NoCallbackIsFine) {
  FixedPull peer(200, jsonLines({R"({"status":"downloading"})", R"({"status":"success"})"}));
  EXPECT_TRUE(PullModel(core::Context::Background(), peer.server.URL(), "m", nullptr).ok());
}

TEST(PullModel, ErrorBodyIsCutAt64KiB) {
  FixedPull peer(502, std::string(kErrorBodyLimit + 100, 'e'));
  auto r = PullModel(core::Context::Background(), peer.server.URL(), "m", nullptr);
  ASSERT_FALSE(r.ok());
  // The cut adds no marker, and the 100 bytes over the limit do not turn the HTTP error into a
  // read error.
  EXPECT_EQ(r.error().message(), "ollama pull HTTP 502: " + std::string(kErrorBodyLimit, 'e'));
}

TEST(PullModel, LineOf4MiBFailsTheStream) {
  struct Case {
    std::string name;
    size_t length;
    bool ok;
  } cases[] = {{"just fits", kPullLineLimit - 1, true}, {"too long", kPullLineLimit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid status line padded with blanks inside the object to the wanted length.
    std::string line = R"({"status":"downloading")";
    // The 1 is the closing brace. With its feed, a line of kPullLineLimit - 1 bytes fills the
    // limit exactly.
    line += std::string(c.length - line.size() - 1, ' ');
    line += "}";
    ASSERT_EQ(line.size(), c.length);
    FixedPull peer(200, line + "\n" + R"({"status":"success"})" + "\n");
    int calls = 0;
    auto r = PullModel(core::Context::Background(), peer.server.URL(), "m",
                       [&](const std::string&, int64_t, int64_t) { ++calls; });
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(calls, 2);
    } else {
      ASSERT_FALSE(r.ok());
      // The wording after the prefix is that of Go's bufio.ErrTooLong.
      EXPECT_EQ(r.error().message(), "ollama pull stream: bufio.Scanner: token too long");
      // The success line behind the long one is not reached either.
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(PullModel, BlankModelAndUnreachableServer) {
  // This exact message, not a request error, shows that the name is checked before connecting.
  auto blank = PullModel(core::Context::Background(), "http://127.0.0.1:1", "  ", nullptr);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "ollama model name is required");

  const std::string base = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto r = PullModel(core::Context::Background(), base, "m", nullptr);
  ASSERT_FALSE(r.ok());
  const std::string prefix = "ollama pull request: Post \"" + base + "/api/pull\": ";
  // Only the prefix is compared, as the rest is the reason the connection failed.
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
}

TEST(PullModel, ContextEndedBetweenLinesIsReturnedUnchanged) {
  FixedPull peer(200, jsonLines({R"({"status":"pulling manifest"})", R"({"status":"downloading"})",
                                 R"({"status":"success"})"}));
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::vector<std::string> seen;
  // The body comes in one write and the first line cancels. The check before the next line returns
  // the context's error as it is, without the stream prefix.
  auto r = PullModel(ctx, peer.server.URL(), "m", [&](const std::string& s, int64_t, int64_t) {
    seen.push_back(s);
    ctx->Cancel();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(seen, std::vector<std::string>{"pulling manifest"});
}

TEST(PullModel, ContextEndedWhileWaitingBreaksTheStream) {
  // Declared before the server, so it outlives the handler that waits on it.
  Gate gate;
  LoopbackServer server;
  server.http.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      std::string first = R"({"status":"pulling manifest"})" "\n";
      sink.write(first.data(), first.size());
      // Keeps the connection open and silent, so PullModel is left waiting in a read that only the
      // cancelled context can end.
      gate.Wait();
      return false;
    });
  });
  server.Start();
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::vector<std::string> seen;
  auto r = PullModel(ctx, server.URL(), "m", [&](const std::string& s, int64_t, int64_t) {
    seen.push_back(s);
    ctx->Cancel();  // nothing else is buffered: the read in progress is what breaks
  });
  // Must come before the first ASSERT: an early return would leave the handler waiting, and the
  // server's destructor would hang joining its thread.
  gate.Open();
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().message().rfind("ollama pull stream: ", 0), 0u) << r.error().message();
  // The prefix must not hide the cancellation from callers who ask for the kind of error.
  EXPECT_TRUE(core::IsCanceled(r.error()));
  EXPECT_EQ(seen, std::vector<std::string>{"pulling manifest"});
}

TEST(PullModel, BrokenConnectionIsAStreamError) {
  LoopbackServer server;
  server.http.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      std::string first = R"({"status":"downloading"})" "\n";
      sink.write(first.data(), first.size());
      return false;  // drops the connection without the closing chunk
    });
  });
  server.Start();
  // A broken body must differ from one that ends cleanly, which gives "ended without success".
  auto r = PullModel(core::Context::Background(), server.URL(), "m", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ollama pull stream: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(r.error().cause().ok());
}

TEST(PullModel, AgainstTheStub) {
  StubProcess stub({"OLLAMA_STUB_PULL_STEPS=3", "OLLAMA_STUB_PULL_SIZE=300"});
  ASSERT_TRUE(stub.ok()) << stub.Log();
  auto ctx = core::Context::Background();
  auto before = IsModelInstalled(ctx, stub.URL(), "deepseek-r1:8b");
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_FALSE(*before);

  std::vector<Report> reports;
  auto r = PullModel(ctx, stub.URL(), "deepseek-r1:8b",
                     [&](const std::string& s, int64_t done, int64_t total) { reports.emplace_back(s, done, total); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  // One manifest line, three downloading steps, verifying, writing and success make 7. ASSERT
  // protects the indexing below.
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(std::get<0>(reports.front()), "pulling manifest");
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(std::get<0>(reports[i]), "downloading");
    EXPECT_EQ(std::get<2>(reports[i]), 300);
  }
  EXPECT_EQ(std::get<1>(reports[3]), 300);
  EXPECT_EQ(std::get<0>(reports[4]), "verifying sha256 digest");
  EXPECT_EQ(std::get<0>(reports[5]), "writing manifest");
  EXPECT_EQ(std::get<0>(reports[6]), "success");
  // The name without its tag must find the model just pulled as "deepseek-r1:8b".
  EXPECT_TRUE(CheckServerAndModel(ctx, stub.URL(), "deepseek-r1").ok());
}

TEST(PullModel, StubFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {"error line", {"OLLAMA_STUB_PULL_ERROR=no space left on device"}, "ollama: no space left on device"},
      {"no success", {"OLLAMA_STUB_PULL_NO_SUCCESS=1"}, "ollama pull ended without success"},
      {"forced status", {"OLLAMA_STUB_STATUS_PULL=500", "OLLAMA_STUB_STATUS_PULL_BODY=registry down"},
       "ollama pull HTTP 500: registry down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stub for each row, so no environment carries over.
    StubProcess stub(c.env);
    ASSERT_TRUE(stub.ok()) << stub.Log();
    auto r = PullModel(core::Context::Background(), stub.URL(), "llama3", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // A failed pull must not leave the model listed as installed.
    auto installed = IsModelInstalled(core::Context::Background(), stub.URL(), "llama3");
    ASSERT_TRUE(installed.ok());
    EXPECT_FALSE(*installed);
  }
}

TEST(PullModel, DeadlineDuringAPacedStream) {
  StubProcess stub({"OLLAMA_STUB_DELAY_PULL_MS=400", "OLLAMA_STUB_PULL_STEPS=50"});
  ASSERT_TRUE(stub.ok()) << stub.Log();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(1000));
  auto r = PullModel(ctx, stub.URL(), "llama3", nullptr);
  ASSERT_FALSE(r.ok());
  // Only the kind is checked: the deadline may be noticed between lines, giving the bare error, or
  // during a read, giving the prefixed one.
  EXPECT_TRUE(core::IsDeadlineExceeded(r.error())) << r.error().message();
}

}  // namespace
}  // namespace zelvorant::ollama
