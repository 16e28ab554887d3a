// Status report and Program against real loopback servers and the real ollama-stub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "engine/internal/engine/engine_testutil.hpp"
#include "engine/internal/svc/svc.hpp"
#include "tests/support/http_server.hpp"

namespace zelvorant::svc {
namespace {

using enginetest::LogCapture;
using enginetest::PidIn;
using enginetest::ProcessGone;
using enginetest::TempDir;
using namespace std::chrono_literals;

// A loopback inference server whose /api/version answers with status.
struct VersionServer : testsupport::FixedAnswerServer {
  explicit VersionServer(int status) : FixedAnswerServer("/api/version", status, R"({"version":"0.0.0"})") {}
};

engine::Config sampleConfig(const std::string& base) {
  return {base, "127.0.0.1:11434", "/data/<models>", "/opt/a&b/ollama", "/data"};
}

TEST(StatusTest, HealthyReportHasNoErrorKey) {
  VersionServer srv(200);
  auto text = StatusJSON(sampleConfig(srv.base()));
  ASSERT_TRUE(text.ok());
  const std::string want = "{\n"
                           "  \"healthy\": true,\n"
                           "  \"api_base\": \"" + srv.base() + "\",\n"
                           "  \"ollama_host\": \"127.0.0.1:11434\",\n"
                           "  \"models_dir\": \"/data/\\u003cmodels\\u003e\",\n"
                           "  \"ollama_bin\": \"/opt/a\\u0026b/ollama\",\n"
                           "  \"data_dir\": \"/data\"\n"
                           "}";
  EXPECT_EQ(*text, want);
}

TEST(StatusTest, UnhealthyReportCarriesTheProbeError) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
  };
  for (const Case& c : {Case{"refused", 0}, Case{"404", 404}, Case{"500", 500}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<VersionServer> srv;
    std::string base = "http://127.0.0.1:" + std::to_string(enginetest::FreePort());
    if (c.status != 0) {
      srv = std::make_unique<VersionServer>(c.status);
      base = srv->base();
    }
    Status st = CollectStatus(sampleConfig(base));
    EXPECT_FALSE(st.Healthy);
    if (c.status == 0) {
      EXPECT_TRUE(core::HasPrefix(st.Error, "cannot reach inference API at " + base + " (")) << st.Error;
    } else {
      EXPECT_EQ(st.Error, "inference API at " + base + " returned HTTP " + std::to_string(c.status));
    }
    auto parsed = core::ParseJson(StatusText(st));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["healthy"], false);
    EXPECT_EQ((*parsed)["error"], st.Error);
    // Key order as written (nlohmann sorts, so check the text).
    const std::string text = StatusText(st);
    EXPECT_LT(text.find("\"data_dir\""), text.find("\"error\""));
    EXPECT_LT(text.find("\"healthy\""), text.find("\"api_base\""));
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int port = enginetest::FreePort();
    cfg_ = {"http://127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port), tmp_ / "data/models",
            enginetest::StubPath(), tmp_ / "data"};
    opts_.tick = 300ms;
    opts_.ready_pause = 100ms;
    opts_.logger = &log_.logger();
  }
  TempDir tmp_;
  engine::Config cfg_;
  engine::SupervisorOptions opts_;
  LogCapture log_;
};

TEST_F(ProgramTest, StopWaitsUntilTheChildIsGone) {
  Program program(cfg_, opts_);
  ASSERT_TRUE(program.Start().ok());
  ASSERT_TRUE(log_.WaitFor("inference API ready at " + cfg_.APIBase)) << log_.Text();
  const auto started = log_.Matching("started ");
  ASSERT_EQ(started.size(), 1u);
  const pid_t pid = static_cast<pid_t>(PidIn(started[0]));
  ASSERT_TRUE(program.Stop().ok());
  // No waiting after Stop: the child is already killed and reaped.
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(log_.Matching("stopped ollama serve pid=" + std::to_string(pid)).size(), 1u);
  EXPECT_TRUE(log_.Matching("supervisor exited").empty());
}

TEST_F(ProgramTest, SupervisorFailureIsLoggedOnly) {
  enginetest::WriteText(tmp_ / "file", "x");
  cfg_.ModelsDir = tmp_ / "file/models";
  Program program(cfg_, opts_);
  ASSERT_TRUE(program.Start().ok());
  ASSERT_TRUE(log_.WaitFor("[zelvorant-engine] supervisor exited: create models dir: ")) << log_.Text();
  EXPECT_TRUE(program.Stop().ok());
  EXPECT_TRUE(log_.Matching("started ").empty());
}

TEST_F(ProgramTest, StopWithoutStartAndTwiceIsHarmless) {
  Program idle(cfg_, opts_);
  EXPECT_TRUE(idle.Stop().ok());
  Program program(cfg_, opts_);
  ASSERT_TRUE(program.Start().ok());
  EXPECT_TRUE(program.Stop().ok());
  EXPECT_TRUE(program.Stop().ok());
}

}  // namespace
}  // namespace zelvorant::svc
