/*
 * Checks the inventory calls at three levels: name matching and the pull hint as plain functions,
 * the HTTP calls against FixedInventory, a loopback server in the test process with one fixed
 * answer, and the same calls against a StubProcess set up by "NAME=value" settings. Many failure
 * texts are compared word for word, so a changed message in inventory.cpp needs the same change
 * here. A port from testing::ClosedPort plays the part of a server that is not there.
 */
#include <gtest/gtest.h>

#include "pkg/ollama/ollama.hpp"
#include "pkg/ollama/ollama_internal.hpp"
#include "pkg/ollama/test_peers.hpp"

namespace zelvorant::ollama {
namespace {

using testing::LoopbackServer;
using testing::StubProcess;

// The table fixes the uneven treatment of tags: a wanted name without a tag takes any installed
// tag, whereas a wanted tag must be present in the installed name. "llama" must not match
// "llama3", since whole bases are compared.
TEST(ModelInstalled, MatchesBaseAndTagLikeOllamaNames) {
  const std::vector<std::string> installed = {"deepseek-r1:8b", "llama3:latest"};
  const std::vector<std::string> untagged = {"llama3"};
  struct Case {
    std::string name;
    // Points at one of the two lists above, which therefore have to stay alive for the whole loop.
    const std::vector<std::string>* names;
    std::string wanted;
    bool want;
  } cases[] = {
      {"base only", &installed, "deepseek-r1", true},
      {"case differs", &installed, "DeepSeek-R1:8B", true},
      {"other tag", &installed, "deepseek-r1:latest", false},
      {"empty tag", &installed, "deepseek-r1:", true},
      {"latest by base", &installed, "llama3", true},
      {"exact", &installed, "llama3:latest", true},
      {"blanks around", &installed, "  llama3:latest \t", true},
      {"blanks inside parts", &installed, "deepseek-r1 : 8b", true},
      {"unknown", &installed, "qwen", false},
      {"blank wanted", &installed, "   ", false},
      {"untagged vs latest", &untagged, "llama3:latest", false},
      {"untagged vs base", &untagged, "llama3", true},
      {"untagged vs empty tag", &untagged, "llama3: ", true},
      {"prefix is not a base", &installed, "llama", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modelInstalled(*c.names, c.wanted), c.want);
  }
}

// Outer blanks go, but the rest stays as configured, even odd forms such as ":8b", "x:" and
// "a:b:c" that splitName would take apart.
TEST(PullHint, KeepsTheTag) {
  struct Case {
    std::string model, hint;
  } cases[] = {{"deepseek-r1:8b", "deepseek-r1:8b"}, {"llama3", "llama3"}, {":8b", ":8b"}, {"a:b:c", "a:b:c"},
               {"x:", "x:"}, {" qwen2:7b ", "qwen2:7b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(pullHint(c.model), c.hint);
  }
}

// Answers /api/version and /api/tags with fixed statuses and bodies; counts the requests.
struct FixedInventory {
  LoopbackServer server;
  // Atomic because the handler may run on a server thread while the test reads the count.
  std::atomic<int> requests{0};
  FixedInventory(int status, std::string body) {
    // Captures this for the counter, so the object must stay where it is while the server runs;
    // status and body are copied into the handler.
    auto handler = [this, status, body](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(body, "application/json");
    };
    server.http.Get("/api/version", handler);
    server.http.Get("/api/tags", handler);
    // Started last, when both routes are in place, so no request can meet a server that lacks one
    // of them.
    server.Start();
  }
};

// A body that is not JSON passes with status 200, and a valid JSON body does not rescue a 404.
TEST(ProbeAPI, OnlyTheStatusCounts) {
  FixedInventory ok(200, "this is not JSON");
  EXPECT_TRUE(ProbeAPI(core::Context::Background(), ok.server.URL()).ok());

  FixedInventory missing(404, "{}");
  // The added "/" must not show up in the message: BaseURL removes one trailing slash before the
  // address is printed.
  auto r = ProbeAPI(core::Context::Background(), missing.server.URL() + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Ollama at " + missing.server.URL() + " returned HTTP 404 — is the Ollama service running?");
}

TEST(ProbeAPI, UnreachableKeepsTheCause) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto r = ProbeAPI(core::Context::Background(), base);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  // Fixes the text up to the transport's own reason, which is left open; the closing bracket
  // checked below shows that the reason sits inside the message.
  const std::string prefix = "cannot reach Ollama at " + base + " — is it installed and running? (Get \"" + base +
                             "/api/version\": ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  EXPECT_EQ(msg.back(), ')');
  EXPECT_FALSE(r.error().cause().ok());

  // The same closed port with a Context that has already ended: the cancellation must still be
  // recognisable through the wrapping message.
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx->Cancel();
  auto cancelled = ProbeAPI(ctx, base);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(core::IsCanceled(cancelled.error()));
}

// Covers what counts as a valid list. Order and inner blanks of the names are kept, absent or null
// parts give fewer names or none, and member names match in any letter case.
TEST(FetchInstalledModelNames, ReadsTheModelList) {
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  } cases[] = {
      {"two", R"({"models":[{"name":"b:1","size":5},{"name":"a:2"}]})", {"b:1", "a:2"}},
      {"empty object", "{}", {}},
      {"null models", R"({"models":null})", {}},
      {"empty names left out", R"({"models":[{"name":""},{"name":"x"},{"size":1},null]})", {"x"}},
      {"untrimmed", R"({"models":[{"name":" spaced "}]})", {" spaced "}},
      {"member case ignored", R"({"Models":[{"NAME":"c"}]})", {"c"}},
      {"null answer", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since its answer is fixed when it is built.
    FixedInventory peer(200, c.body);
    auto r = FetchInstalledModelNames(core::Context::Background(), peer.server.URL());
    // A failure here leaves the whole test, so the cases after it do not run; it also guards the
    // dereference below.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// One member of the wrong type spoils the whole answer, and an empty body is invalid JSON, unlike
// "{}", which is an empty list.
TEST(FetchInstalledModelNames, RejectsOddAnswers) {
  const std::string invalid = "ollama: invalid /api/tags response: ";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string prefix;
  } cases[] = {
      {"not JSON", 200, "<html>", invalid},
      {"models not a list", 200, R"({"models":{}})", invalid},
      {"name not text", 200, R"({"models":[{"name":5}]})", invalid},
      {"entry not an object", 200, R"({"models":["a"]})", invalid},
      {"top-level list", 200, "[]", invalid},
      {"empty body", 200, "", invalid},
      {"server error", 500, "{}", "Ollama at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedInventory peer(c.status, c.body);
    auto r = FetchInstalledModelNames(core::Context::Background(), peer.server.URL());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.prefix.size()), c.prefix) << r.error().message();
    // The expected text names HTTP 500 outright, so a new case with another failing status needs
    // this comparison changed too.
    if (c.status != 200) {
      EXPECT_EQ(r.error().message(),
                "Ollama at " + peer.server.URL() + " returned HTTP 500 — is the Ollama service running?");
    } else {
      // The parse or shape error must stay attached as the cause, not just be printed in the
      // message.
      EXPECT_FALSE(r.error().cause().ok());
    }
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(testing::ClosedPort());
  auto r = FetchInstalledModelNames(core::Context::Background(), base);
  ASSERT_FALSE(r.ok());
  // Differs from the probe's text in saying "is Ollama installed" where the probe says "is it
  // installed".
  const std::string prefix = "cannot reach Ollama at " + base + " — is Ollama installed and running? (";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
}

TEST(FetchInstalledModelNames, ReadsAtMost4MiB) {
  // Complete only when more than 4 MiB are read: the cut leaves invalid JSON.
  std::string body = R"({"models":[{"name":"a"}],"pad":")" + std::string(kTagsBodyLimit, 'x') + "\"}";
  // The body is 4194304 + 34 bytes long, so the cut falls inside the "pad" text. The entry "a"
  // arrives whole before it, yet the call must fail and not return a list of one.
  FixedInventory peer(200, body);
  auto r = FetchInstalledModelNames(core::Context::Background(), peer.server.URL());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("ollama: invalid /api/tags response: ", 0), 0u);
}

TEST(IsModelInstalled, BlankModelSendsNothing) {
  // This peer would answer properly, so a failure can come from the blank name alone.
  FixedInventory peer(200, R"({"models":[{"name":"a"}]})");
  auto r = IsModelInstalled(core::Context::Background(), peer.server.URL(), " \t ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no Ollama model configured (set ZELVORANT_OLLAMA_MODEL)");
  auto c = CheckServerAndModel(core::Context::Background(), peer.server.URL(), "");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no Ollama model configured (set ZELVORANT_OLLAMA_MODEL)");
  // Covers both calls above: neither the blank nor the empty name may reach the server.
  EXPECT_EQ(peer.requests.load(), 0);
}

TEST(CheckServerAndModel, ExplainsAMissingModel) {
  // "{}" is a valid answer without models, which leads to "not installed" and not to a read error.
  FixedInventory peer(200, "{}");
  auto r = CheckServerAndModel(core::Context::Background(), peer.server.URL(), " deepseek-r1:8b ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "model \"deepseek-r1:8b\" is not installed — run: ollama pull deepseek-r1:8b");

  // The empty body would fail as JSON, so the expected text also shows that the status is judged
  // before the body is parsed.
  FixedInventory down(503, "");
  auto d = CheckServerAndModel(core::Context::Background(), down.server.URL(), "x");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "Ollama at " + down.server.URL() + " returned HTTP 503 — is the Ollama service running?");
}

TEST(Inventory, AgainstTheStub) {
  StubProcess stub({"OLLAMA_STUB_MODELS=llama3,deepseek-r1:8b"});
  ASSERT_TRUE(stub.ok()) << stub.Log();
  auto ctx = core::Context::Background();
  EXPECT_TRUE(ProbeAPI(ctx, stub.URL()).ok());
  auto names = FetchInstalledModelNames(ctx, stub.URL());
  ASSERT_TRUE(names.ok()) << names.error().message();
  // The ":latest" and the order come from the stub, as FetchInstalledModelNames changes neither.
  EXPECT_EQ(*names, (std::vector<std::string>{"deepseek-r1:8b", "llama3:latest"}));
  EXPECT_TRUE(CheckServerAndModel(ctx, stub.URL(), "deepseek-r1").ok());
  EXPECT_TRUE(CheckServerAndModel(ctx, stub.URL(), "LLAMA3").ok());
  auto missing = CheckServerAndModel(ctx, stub.URL(), "qwen2:7b");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "model \"qwen2:7b\" is not installed — run: ollama pull qwen2:7b");

  // Both routes fail alike, so the probe and the model check must end with the same message,
  // compared at the end.
  StubProcess broken({"OLLAMA_STUB_STATUS_VERSION=500", "OLLAMA_STUB_STATUS_TAGS=500"});
  ASSERT_TRUE(broken.ok()) << broken.Log();
  auto probe = ProbeAPI(ctx, broken.URL());
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().message(), "Ollama at " + broken.URL() + " returned HTTP 500 — is the Ollama service running?");
  auto installed = IsModelInstalled(ctx, broken.URL(), "llama3");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(), probe.error().message());
}

TEST(Inventory, DeadlineEndsAHangingProbe) {
  StubProcess stub({"OLLAMA_STUB_HANG=1"});
  ASSERT_TRUE(stub.ok()) << stub.Log();
  // ProbeAPI sets no time limit itself, so this deadline of 300 ms is what ends the call to the
  // hanging stub.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(300));
  auto r = ProbeAPI(ctx, stub.URL());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::IsDeadlineExceeded(r.error())) << r.error().message();
}

}  // namespace
}  // namespace zelvorant::ollama
