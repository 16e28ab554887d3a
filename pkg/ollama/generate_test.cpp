/*
 * Checks the generate call from its helpers up to whole requests. The first tests feed strings
 * straight to the address, strict, loose, merge and parse functions, mostly through tables of
 * named cases. The next group runs Generate against in-process loopback servers that return fixed
 * answers, record requests or hold a reply open until a gate is released. The last group talks to
 * a stub process configured through environment variables. Warnings are checked by capturing the
 * log around the call, and failures mostly by their exact message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"
#include "pkg/ollama/test_peers.hpp"

namespace zelvorant::ollama {
namespace {

using testing::Gate;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::StubProcess;

constexpr std::string_view kWarnPrefix = "[ZELVORANT:ollama] warning: missing token counts from API; using rough estimate ";

// The standard logger's line without its date and time ("2024/01/02 03:04:05 ").
std::string withoutStamp(const std::string& line) { return line.size() > 20 ? line.substr(20) : line; }

// The rows pin down that surrounding blanks and one trailing slash are removed, and that nothing
// else in the address changes, not even the case of the host.
TEST(BaseURL, AppliesTheAddressRule) {
  struct Case {
    std::string name, host, want;
  } cases[] = {
      {"empty", "", "http://127.0.0.1:11434"},
      {"blanks", "  \t ", "http://127.0.0.1:11434"},
      {"single slash", "/", "http://127.0.0.1:11434"},
      {"blanks around slash", " / ", "http://127.0.0.1:11434"},
      {"default with slash", "http://127.0.0.1:11434/", "http://127.0.0.1:11434"},
      {"two slashes lose one", "http://h:1//", "http://h:1/"},
      {"trimmed", "  http://h:2 \n", "http://h:2"},
      {"kept as given", "http://H:3/base", "http://H:3/base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BaseURL(c.host), c.want);
  }
  // The base loses its slash and the path brings its own, so exactly one remains between them.
  auto url = endpointURL("http://127.0.0.1:11434/", "/api/generate");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://127.0.0.1:11434/api/generate");
}

TEST(EndpointURL, MalformedAddressIsTheBuildersError) {
  // The bracket of the IPv6 host is never closed. The address is quoted in the error with the path
  // already appended, because the check runs on the joined string.
  auto url = endpointURL("http://[::1", "/api/generate");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(), "parse \"http://[::1/api/generate\": Bad IPv6 address");
}

// In the merged stream the last line is done but has no text, so "Hel" and "lo" are joined while
// the counts 7 and 2 come from that last line. Where the last line has text of its own, "b", the
// earlier "a" is dropped.
TEST(ParseGenerateResponse, ReadsEveryAnswerShape) {
  struct Case {
    std::string name, body;
    std::string response;
    bool done;
    // A count of the wrong type sends the line to the loose reader: the string "12" becomes 0,
    // while 12.0 becomes 12, 1e2 becomes 100 and -3.7 becomes -3.
    int64_t prompt, eval;
  } cases[] = {
      {"object without counts", R"({"response":"Hello","done":true})", "Hello", true, 0, 0},
      {"stream merged", "{\"response\":\"Hel\",\"done\":false}\n{\"response\":\"lo\",\"done\":false}\n"
                        "{\"response\":\"\",\"done\":true,\"prompt_eval_count\":7,\"eval_count\":2}",
       "Hello", true, 7, 2},
      {"last line with text stands alone",
       "{\"response\":\"a\"}\n{\"response\":\"b\",\"done\":true,\"prompt_eval_count\":1,\"eval_count\":4}", "b", true, 1,
       4},
      {"string count read loosely", R"({"response":"Hi there","prompt_eval_count":"12"})", "Hi there", false, 0, 0},
      {"fraction count read loosely", R"({"response":"x","prompt_eval_count":12.0,"eval_count":3})", "x", false, 12, 3},
      {"exponent count read loosely", R"({"response":"x","prompt_eval_count":1e2,"eval_count":-3.7})", "x", false, 100,
       -3},
      {"counts without text", R"({"prompt_eval_count":4,"eval_count":2})", "", false, 4, 2},
      {"surrounding blanks", "  \n {\"response\":\"ok\",\"done\":true} \n\n", "ok", true, 0, 0},
      {"CRLF stream", "{\"response\":\"A\"}\r\n{\"response\":\"\",\"done\":true,\"eval_count\":1}\r\n", "A", true, 0, 1},
      {"garbage last line skipped",
       "{\"response\":\"\",\"done\":true,\"prompt_eval_count\":2,\"eval_count\":3}\nnot json", "", true, 2, 3},
      {"unmeaningful last line skipped",
       "{\"response\":\"X\"}\n{\"response\":\"\",\"done\":true,\"eval_count\":1}\n{\"response\":\"  \"}", "X  ", true, 0,
       1},
      {"loose line taken as it is, no merge",
       "{\"response\":\"text\"}\n{\"response\":\"\",\"prompt_eval_count\":-3,\"eval_count\":\"x\"}", "", false, -3, 0},
      {"merge skips non-string pieces",
       "{\"response\":5}\n{\"response\":\"ok\"}\n[1]\n{\"response\":\"\",\"done\":true}", "ok", true, 0, 0},
      {"member names ignore case", R"({"Response":"Hi","DONE":true,"Eval_Count":2})", "Hi", true, 0, 2},
      {"done as text is not done", R"({"response":"y","done":"true"})", "y", false, 0, 0},
      {"unknown members ignored", R"({"response":"z","context":[1,2,3],"done_reason":"stop"})", "z", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseGenerateResponse(c.body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // In the row with an unmeaningful last line, the middle line is chosen for its done flag. Its
    // text is empty, so all three lines are joined, and the two blanks of the skipped line still
    // end up in "X  ".
    EXPECT_EQ(r->Response, c.response);
    EXPECT_EQ(r->Done, c.done);
    // The row with -3 and "x" fails the strict reader. The loose one accepts it because the sum is
    // not zero, and its empty text is kept although the first line holds "text".
    EXPECT_EQ(r->PromptEvalCount, c.prompt);
    EXPECT_EQ(r->EvalCount, c.eval);
  }
}

// The reported length is that of the trimmed body: "  <html>  " has ten bytes but is reported as
// 6, and a body of blanks as 0.
TEST(ParseGenerateResponse, FailsWithTheTrimmedLength) {
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"nothing meaningful", R"({"response":"","done":false})", "ollama response JSON: could not parse body (len=28)"},
      {"empty", "", "ollama response JSON: could not parse body (len=0)"},
      {"blanks only", " \n\t ", "ollama response JSON: could not parse body (len=0)"},
      {"not JSON", "  <html>  ", "ollama response JSON: could not parse body (len=6)"},
      {"array", "[1,2]", "ollama response JSON: could not parse body (len=5)"},
      {"null", "null", "ollama response JSON: could not parse body (len=4)"},
      {"zero counts", R"({"prompt_eval_count":0,"eval_count":0})",
       "ollama response JSON: could not parse body (len=38)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseGenerateResponse(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Strict means no conversion at all: 12.0 is refused although it is a whole number, and
// 9223372036854775808 is refused for being one above the largest int64. A null is accepted as if
// the member were absent.
TEST(ReadGenerateStrict, RejectsMembersOfAnotherType) {
  struct Case {
    std::string name, body;
    bool ok;
  } cases[] = {
      {"integers", R"({"prompt_eval_count":12,"eval_count":-1})", true},
      {"fraction", R"({"prompt_eval_count":12.0})", false},
      {"exponent", R"({"eval_count":1e3})", false},
      {"string count", R"({"eval_count":"3"})", false},
      {"too large", R"({"eval_count":9223372036854775808})", false},
      {"done as string", R"({"done":"true"})", false},
      {"response as number", R"({"response":1})", false},
      {"nulls leave zero", R"({"response":null,"done":null,"eval_count":null})", true},
      {"top-level array", "[]", false},
      {"two values", "{} {}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only acceptance is compared here; the values read are covered by the parser's table.
    EXPECT_EQ(readGenerateStrict(c.body).ok(), c.ok);
  }
}

// The lines mix usable pieces with ones that must add nothing: a null, a nested "response", an
// array value, a bare string, a truncated object and an empty line.
TEST(MergeNDJSONResponse, JoinsTextOnlyWhenTheChosenLineHasNone) {
  const std::vector<std::string_view> lines = {
      R"({"response":"a"})",
      R"(  {"Response":"b","done":false}  )",
      R"({"response":null})",
      R"({"x":{"response":"nested"},"response":"c"})",
      R"({"response":["d"]})",
      R"({"response":"e","extra":[1,{"response":"f"}]})",
      R"("response")",
      R"({"response":"g")",
      "",
      R"({"response":" "})",
  };
  generateAPIResponse chosen;
  // Blank but not empty: the text must be trimmed before it is judged, or the merge would not take
  // place.
  chosen.Response = " \t";
  chosen.Done = true;
  chosen.PromptEvalCount = 3;
  chosen.EvalCount = 4;
  generateAPIResponse merged = mergeNDJSONResponse(lines, chosen);
  // Traced by line: "a", "b" despite its capital letter, nothing for null, "c" without the nested
  // text, nothing for the array, "e" without the nested "f", nothing for the next three, then a
  // single blank. The chosen line's own " \t" is gone.
  EXPECT_EQ(merged.Response, "abce ");
  EXPECT_TRUE(merged.Done);
  EXPECT_EQ(merged.PromptEvalCount, 3);
  EXPECT_EQ(merged.EvalCount, 4);

  // With text of its own the chosen line is returned untouched, so none of the pieces appear.
  chosen.Response = "own";
  EXPECT_EQ(mergeNDJSONResponse(lines, chosen).Response, "own");
}

// Each member is read through both functions, so one row shows how the same value looks as text
// and as a number.
TEST(LooseFields, ConvertMembersAsDocumented) {
  auto doc = core::ParseJson(R"({"s":"text","i":42,"f":1.5,"big":1000000,"tiny":0.00001,"t":true,"n":null,
      "a":[1,"x"],"o":{"k":1},"neg":-3.7,"pos":12.9,"str":"12","huge":1e300,"u":18446744073709551615})");
  ASSERT_TRUE(doc.ok());
  struct Case {
    std::string key, text;
    // Numbers inside strings are not parsed, so "12" counts as 0. Fractions are cut toward zero,
    // 12.9 to 12 and -3.7 to -3, and values that do not fit stop at INT64_MAX.
    int64_t num;
  } cases[] = {
      {"s", "text", 0},     {"i", "42", 42},         {"f", "1.5", 1},
      {"big", "1e+06", 1000000}, {"tiny", "1e-05", 0}, {"t", "true", 0},
      {"n", "", 0},         {"missing", "", 0},      {"a", R"([1,"x"])", 0},
      {"o", R"({"k":1})", 0}, {"neg", "-3.7", -3},   {"pos", "12.9", 12},
      {"str", "12", 0},     {"huge", "1e+300", INT64_MAX}, {"u", "1.8446744073709552e+19", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stringField(*doc, c.key), c.text);
    EXPECT_EQ(numField(*doc, c.key), c.num);
  }
  // A document that is not an object has no members to find, so both readers give their empty
  // value.
  EXPECT_EQ(stringField(core::Json::array(), "s"), "");
  EXPECT_EQ(numField(core::Json::array(), "i"), 0);
}

// Several rows differ from the strict path on purpose: a single blank counts as text, a negative
// sum is accepted, and "Response" with a capital letter is not found.
TEST(FlexibleOllamaLine, AcceptsOnlyWhatCarriesSomething) {
  struct Case {
    std::string name, line;
    bool accepted;
  } cases[] = {
      {"single space text", R"({"response":" "})", true},
      {"negative sum", R"({"eval_count":-1})", true},
      {"done", R"({"done":true})", true},
      {"done as string", R"({"done":"true"})", false},
      {"sum zero", R"({"prompt_eval_count":2,"eval_count":-2})", false},
      {"empty object", "{}", false},
      {"not an object", "[1]", false},
      {"not JSON", "x", false},
      {"keys are exact here", R"({"Response":"a"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flexibleOllamaLine(c.line).has_value(), c.accepted);
  }
}

TEST(FlexibleOllamaLine, DeeplyNestedLinesAreNotReadLoosely) {
  // Builds a line whose "response" is the given number of arrays inside one another. The count of
  // 1 makes sure that only the nesting can be the reason for a refusal.
  auto nested = [](size_t levels) {
    return R"({"eval_count":1,"response":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The object is the first level: 999 arrays inside it reach the limit of 1000.
  auto atLimit = flexibleOllamaLine(nested(999));
  ASSERT_TRUE(atLimit.has_value());
  EXPECT_EQ(atLimit->Response, std::string(999, '[') + std::string(999, ']'));
  // With the object itself, 1000 arrays make 1001 levels, one over the limit.
  EXPECT_FALSE(flexibleOllamaLine(nested(1000)).has_value());

  // Goes through the whole parser: the strict reader refuses the array as text and the loose one
  // refuses the depth, so the result must be an ordinary error and not a stack overflow.
  const std::string deep = nested(200000);
  auto r = parseGenerateResponse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ollama response JSON: could not parse body (len=" + std::to_string(deep.size()) + ")");
}

// A server that answers /api/generate with a fixed status and body and records the requests.
struct FixedGenerate {
  LoopbackServer server;
  // Guards the recorded requests, which the server's handler writes while the test runs on its own
  // thread.
  std::mutex mu;
  std::vector<httplib::Request> seen;
  int status = 200;
  std::string body;

  FixedGenerate(int st, std::string b) : status(st), body(std::move(b)) {
    // Matches any path, so a request to an unexpected address is still recorded and the test can
    // compare the path it used.
    server.http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen.push_back(req);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    // Comes last, so that the handler is registered before a request can arrive.
    server.Start();
  }
  size_t requests() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Follows one call in both directions: what is trimmed before sending, and what is filled in when
// the answer has no counts.
TEST(Generate, SendsTrimmedRequestAndEstimatesMissingCounts) {
  FixedGenerate peer(200, R"({"response":"Hello","done":true})");
  LogCapture log;
  auto r = Generate(core::Context::Background(), peer.server.URL() + "/", "  llama3:8b ", "  abcdefghij \n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Response, "Hello");
  EXPECT_EQ(r->PromptTokens, 2);      // 10 bytes of trimmed prompt / 4
  EXPECT_EQ(r->CompletionTokens, 1);  // 5 bytes / 4, at least 1

  ASSERT_EQ(peer.requests(), 1u);
  // Read without the lock: the answer has been received, so the single request was recorded before
  // this point.
  const auto& req = peer.seen[0];
  EXPECT_EQ(req.path, "/api/generate");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  // The text is compared byte for byte, which also fixes the order of the members and the absence
  // of blanks.
  EXPECT_EQ(req.body, R"({"model":"llama3:8b","prompt":"abcdefghij","stream":false})");

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The estimate is reported in a single log line, with the same numbers the result carries.
  EXPECT_EQ(withoutStamp(lines[0]), std::string(kWarnPrefix) + "prompt=2 completion=1\n");
}

// Only one slash is removed from the host, so the other stays in front of the path and reaches the
// server.
TEST(Generate, HostEndingInTwoSlashesLosesOnlyOne) {
  FixedGenerate peer(200, R"({"response":"x","prompt_eval_count":1,"eval_count":1})");
  auto r = Generate(core::Context::Background(), peer.server.URL() + "//", "m", "p");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(peer.requests(), 1u);
  EXPECT_EQ(peer.seen[0].path, "//api/generate");
}

// A row with a message expects failure, one without expects the result. For the negative sum, 16
// bytes of prompt and 8 of text give 4 and 2; "short" and "Hello world" give 5/4 = 1 and 11/4 = 2.
TEST(Generate, AnswersTable) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string prompt;
    // Either a message or the result.
    std::string message;
    std::string response;
    int64_t prompt_tokens, completion_tokens;
    // Set only where the counts were estimated. Counts of 5 and 0 are kept without a warning, as
    // one positive number is enough.
    bool warned;
  } cases[] = {
      {"counts as received even with a zero", 200, R"({"response":"hi","prompt_eval_count":5,"eval_count":0})", "p",
       "", "hi", 5, 0, false},
      {"negative sum is estimated", 200, R"({"response":"abcdefgh","prompt_eval_count":-3,"eval_count":1})",
       "0123456789abcdef", "", "abcdefgh", 4, 2, true},
      {"string count is estimated", 200, R"({"response":"Hello world","prompt_eval_count":"12"})", "short", "",
       "Hello world", 1, 2, true},
      {"fraction counts read loosely", 200, R"({"response":"x","prompt_eval_count":12.0,"eval_count":3})", "p", "", "x",
       12, 3, false},
      {"counts without text", 200, R"({"prompt_eval_count":3,"eval_count":4})", "p", "", "", 3, 4, false},
      {"text kept untrimmed", 200, R"({"response":"  a b  ","prompt_eval_count":1,"eval_count":1})", "p", "",
       "  a b  ", 1, 1, false},
      {"not found", 404, " model not here \n", "p", "ollama HTTP 404: model not here", "", 0, 0, false},
      {"server error", 500, R"({"error":"boom"})", "p", R"(ollama HTTP 500: {"error":"boom"})", "", 0, 0, false},
      {"empty body", 200, "", "p", "ollama response JSON: could not parse body (len=0)", "", 0, 0, false},
      {"nothing meaningful", 200, R"({"response":"","done":false})", "p",
       "ollama response JSON: could not parse body (len=28)", "", 0, 0, false},
      {"done without counts or text", 200, R"({"response":"  ","done":true})", "p",
       "ollama response missing token counts and empty response body", "", 0, 0, false},
      // Ollama answers some failures with status 200 and its own text.
      {"in-band error", 200, R"({"error":"model requires more system memory (9.1 GiB) than is available"})", "p",
       "ollama error: model requires more system memory (9.1 GiB) than is available", "", 0, 0, false},
      {"stream ending in an error", 200,
       "{\"response\":\"Hel\",\"done\":false}\n{\"error\":\"runner process has terminated\"}\n", "p",
       "ollama error: runner process has terminated", "", 0, 0, false},
      {"multi-line error object", 200, "{\n  \"error\": \"out of memory\"\n}", "p", "ollama error: out of memory", "", 0,
       0, false},
      {"empty error member is no error", 200, R"({"error":"","response":"ok","prompt_eval_count":1,"eval_count":1})",
       "p", "", "ok", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and log capture for each row keep the answers and warnings of one case out of
    // the next.
    FixedGenerate peer(c.status, c.body);
    LogCapture log;
    auto r = Generate(core::Context::Background(), peer.server.URL(), "m", c.prompt);
    if (!c.message.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
      // An answer that ends in an error must not leave a warning about estimated counts behind.
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Response, c.response);
    EXPECT_EQ(r->PromptTokens, c.prompt_tokens);
    EXPECT_EQ(r->CompletionTokens, c.completion_tokens);
    EXPECT_EQ(log.Lines().size(), c.warned ? 1u : 0u);
  }
}

// With both texts blank the model is the one reported, which fixes the order of the two checks.
TEST(Generate, ChecksModelBeforePromptAndSendsNothing) {
  FixedGenerate peer(200, R"({"response":"x","eval_count":1})");
  struct Case {
    std::string name, model, prompt, message;
  } cases[] = {
      {"both empty", " ", "", "ollama model name is required (set ZELVORANT_OLLAMA_MODEL)"},
      {"model empty", "\t", "hello", "ollama model name is required (set ZELVORANT_OLLAMA_MODEL)"},
      {"prompt blank", "m", " \n ", "prompt is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Generate(core::Context::Background(), peer.server.URL(), c.model, c.prompt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The server would have answered, so a count of zero shows that the checks end the call before
  // anything is sent.
  EXPECT_EQ(peer.requests(), 0u);
  // A malformed address fails with the builder's error, after the texts were checked.
  auto bad = Generate(core::Context::Background(), "http://[::1", "m", "p");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse \"http://[::1/api/generate\": Bad IPv6 address");
}

// Here no answer arrives at all, so the error has to come from the transport and carry the request
// prefix.
TEST(Generate, RefusedConnectionKeepsTheTransportError) {
  int port = testing::ClosedPort();
  auto r = Generate(core::Context::Background(), "http://127.0.0.1:" + std::to_string(port), "m", "p");
  ASSERT_FALSE(r.ok());
  const std::string prefix = "ollama request: Post \"http://127.0.0.1:" + std::to_string(port) + "/api/generate\": ";
  // Only the beginning is compared, because the reason that follows depends on the platform and
  // the transport.
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
  // The wrapped error must still be there as the cause, not just as part of the message.
  ASSERT_FALSE(r.error().cause().ok());
  // A refused connection must not be mistaken for a call that was cancelled.
  EXPECT_FALSE(core::IsCanceled(r.error()));
}

TEST(Generate, EndedContextAbortsTheCallAtOnce) {
  // Waiting for the head, and waiting in the middle of the body.
  for (bool midBody : {false, true}) {
    SCOPED_TRACE(midBody ? "mid body" : "before head");
    // The two gates work in opposite directions: arrived tells the test that the server holds the
    // request, and gate keeps the handler from finishing until the test lets it go. Both are
    // declared before the server, so they outlive it.
    Gate gate, arrived;
    LoopbackServer server;
    server.http.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
      if (!midBody) {
        arrived.Open();
        gate.Wait();
        res.set_content(R"({"response":"late","eval_count":1})", "application/json");
        return;
      }
      res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
        // Twelve bytes: the opening brace, the quoted name and the colon. The client then has the
        // head and part of the body but no complete answer.
        sink.write("{\"response\":", 12);
        arrived.Open();
        gate.Wait();
        // Returning false ends the transfer without completing the body.
        return false;
      });
    });
    server.Start();
    auto ctx = core::Context::WithCancel(core::Context::Background());
    // Ends the call once the server holds it: before its head, or after part of its body.
    std::jthread canceller([&] {
      arrived.Wait();
      ctx->Cancel();
    });
    auto r = Generate(ctx, server.URL(), "m", "p");
    // The handler is still waiting at this point. It has to be released before the checks, since a
    // failed ASSERT leaves the loop body and the server would be torn down with a blocked handler.
    gate.Open();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(core::IsCanceled(r.error())) << r.error().message();
    // Once the head has arrived, the failure comes back as the body error, which Generate returns
    // without the prefix. The prefix is therefore expected only in the first round.
    if (!midBody) {
      EXPECT_EQ(r.error().message().rfind("ollama request: ", 0), 0u) << r.error().message();
    }
  }
}

// The handler does not answer before the gate opens, so the timeout of 200 ms is the only thing
// that can end the call.
TEST(Generate, DeadlineIsRecognisedThroughTheWrapping) {
  Gate gate;
  LoopbackServer server;
  server.http.Post("/api/generate", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("{}", "application/json");
  });
  server.Start();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto r = Generate(ctx, server.URL(), "m", "p");
  // Opened only after the call has returned; earlier, the server could answer in time and the
  // deadline would go untested.
  gate.Open();
  ASSERT_FALSE(r.ok());
  // Generate wraps the error in its own message, so this holds only if the check looks through to
  // the cause.
  EXPECT_TRUE(core::IsDeadlineExceeded(r.error())) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("ollama request: ", 0), 0u);
}

// The body is valid JSON padded with blanks beyond the limit, followed by text that is not JSON.
// Cut at the limit it trims down to the object; read in full, it would fail to parse.
TEST(Generate, ReadsAtMost64MiBOfTheBody) {
  // Valid up to the limit; past it comes text that would spoil the answer if it were read.
  std::string body = R"({"response":"x","prompt_eval_count":1,"eval_count":1})";
  // The 16 extra blanks put the trailing text clearly past the limit, so reading one byte more or
  // less does not decide the test.
  body.resize(kGenerateBodyLimit + 16, ' ');
  body += "not json";
  FixedGenerate peer(200, body);
  auto r = Generate(core::Context::Background(), peer.server.URL(), "m", "p");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Response, "x");
}

// Starts a separate stub for each call of start, so every test chooses its own settings.
class GenerateWithStub : public ::testing::Test {
 protected:
  // The list is taken by value because the model name is appended to it.
  std::unique_ptr<StubProcess> start(std::vector<std::string> env) {
    env.push_back("OLLAMA_STUB_MODELS=llama3:8b");
    auto stub = std::make_unique<StubProcess>(env);
    // An EXPECT, since ASSERT can only be used in functions that return void. A stub that failed
    // to start is reported with its log, and the test carries on.
    EXPECT_TRUE(stub->ok()) << stub->Log();
    return stub;
  }
};

// The same question is answered in five shapes. The text must not depend on the shape, only the
// origin of the counts may.
TEST_F(GenerateWithStub, EveryAnswerShapeGivesTheSameText) {
  const std::string prompt = "  Why is the sky blue? ";
  struct Case {
    std::string shape;
    bool estimated;
  } cases[] = {{"object", false}, {"ndjson", false}, {"fractioncounts", false}, {"nocounts", true},
               {"stringcounts", true}};
  std::string firstText;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    auto stub = start({"OLLAMA_STUB_GENERATE_SHAPE=" + c.shape});
    LogCapture log;
    auto r = Generate(core::Context::Background(), stub->URL(), "llama3:8b", prompt);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A search backwards from position 0 is a test for the beginning of the text. The question
    // appears without its blanks, which shows that the trimmed prompt was sent.
    EXPECT_EQ(r->Response.rfind("You asked: Why is the sky blue?", 0), 0u) << r->Response;
    // The first shape sets the reference for the others, and is compared with itself in its own
    // round.
    if (firstText.empty()) firstText = r->Response;
    EXPECT_EQ(r->Response, firstText);
    if (c.estimated) {
      // The trimmed question has 20 bytes, so the estimate is 5. The stub's word count is also 5,
      // so the log check is what really separates the two branches.
      EXPECT_EQ(r->PromptTokens, static_cast<int64_t>(std::string("Why is the sky blue?").size() / 4));
      // The answer is longer than four bytes, as it repeats the question, so the minimum of 1
      // plays no part.
      EXPECT_EQ(r->CompletionTokens, static_cast<int64_t>(r->Response.size() / 4));
      EXPECT_EQ(log.Lines().size(), 1u);
    } else {
      EXPECT_EQ(r->PromptTokens, 5);  // the stub counts words
      // The answer opens with "You asked:" and the five words of the question, which already makes
      // seven.
      EXPECT_GT(r->CompletionTokens, 5);
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// The stub knows only the model that start adds, so another name gives its 404. The JSON body goes
// into the message as it stands, with its escaped quotes.
TEST_F(GenerateWithStub, UnknownModelAndForcedStatus) {
  auto stub = start({});
  auto r = Generate(core::Context::Background(), stub->URL(), "qwen:1b", "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(ollama HTTP 404: {"error":"model \"qwen:1b\" not found, try pulling it first"})");

  // The forced body has blanks around it to show that they are trimmed before the body joins the
  // message.
  auto forced = start({"OLLAMA_STUB_STATUS_GENERATE=503", "OLLAMA_STUB_STATUS_GENERATE_BODY=  busy  "});
  auto f = Generate(core::Context::Background(), forced->URL(), "llama3:8b", "hello");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "ollama HTTP 503: busy");
}

// The stub would wait 30 seconds, so a call that ignored the cancellation would show up as a very
// slow test or as a success.
TEST_F(GenerateWithStub, CancelEndsALongGeneration) {
  auto stub = start({"OLLAMA_STUB_DELAY_GENERATE_MS=30000"});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::jthread canceller([&] {
    // Gives the request time to reach the stub, so that a running call is cancelled and not one
    // that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->Cancel();
  });
  auto r = Generate(ctx, stub->URL(), "llama3:8b", "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsCanceled(r.error()));
  // The prefix shows that the call ended while it was waiting for the head, not while reading the
  // body.
  EXPECT_EQ(r.error().message().rfind("ollama request: ", 0), 0u);
}

// The delay of 100 ms makes the calls overlap, so text mixed up between them would be noticed.
TEST_F(GenerateWithStub, ConcurrentCallsAreIndependent) {
  auto stub = start({"OLLAMA_STUB_DELAY_GENERATE_MS=100"});
  constexpr int kCalls = 6;
  // Filled with an error in advance: a slot that no thread wrote fails the check below instead of
  // passing for a result. The size is fixed before the threads start, so each can write its own
  // element without a lock.
  std::vector<core::Result<GenerateResult>> results(kCalls, core::Error::New("not run"));
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // results are complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      // The index is captured by value, because the loop variable changes while the threads run.
      threads.emplace_back([&, i] {
        results[i] = Generate(core::Context::Background(), stub->URL(), "llama3:8b", "prompt " + std::to_string(i));
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    // Each answer must repeat the prompt of its own call. With indices of one digit, no expected
    // beginning can match another call's answer.
    EXPECT_EQ(results[i]->Response.rfind("You asked: prompt " + std::to_string(i), 0), 0u);
  }
}

}  // namespace
}  // namespace zelvorant::ollama
