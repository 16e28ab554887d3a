#include "pkg/config/config.hpp"

#include <gtest/gtest.h>

#include "pkg/envloader/envloader.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

TEST(ConfigTest, EmptyEnvironmentGivesTheDefaults) {
  const Config read = Read(LookupIn({}));
  const Config made;
  for (const Config* c : {&read, &made}) {
    EXPECT_EQ(c->MasterAPIBase, "");
    EXPECT_EQ(c->MasterGRPCAddr, "127.0.0.1:8080");
    EXPECT_EQ(c->SignupToken, "");
    EXPECT_EQ(c->CompleteRegistrationURL, envloader::BuiltInCompleteRegistrationURL());
    EXPECT_FALSE(c->RegistrationPollOff);
    EXPECT_TRUE(c->SkipLightRegister);
    EXPECT_EQ(c->OllamaHost, "http://127.0.0.1:11434");
    EXPECT_EQ(c->OllamaModel, "deepseek-r1:latest");
    EXPECT_EQ(c->OllamaPullTimeout, hours(3));
    EXPECT_EQ(c->InferenceTimeout, minutes(90));
    EXPECT_FALSE(c->InferenceMock);
    EXPECT_EQ(c->EngineData + c->PowerSupplyDir + c->HwmonDir + c->ThermalDir + c->UIAddr + c->WebviewGPU, "");
    EXPECT_FALSE(c->UITrace);
  }
}

// Addresses and names: trimmed, a blank first choice gives way to the second, then the default.
TEST(ConfigTest, AddressesAndNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string base, grpc, host, model;
  };
  const Case cases[] = {
      {"first choices, trimmed",
       {{kEnvMasterAPIURL, " http://a:1/ \n"}, {kEnvRegistrationHTTPAddr, "http://b:2"},
        {kEnvMasterGRPCURL, " m:1 "}, {kEnvMasterAddr, "x:2"},
        {kEnvOllamaHost, " http://h:1/ "}, {kEnvOllamaModel, " llama3 "}},
       "http://a:1/", "m:1", "http://h:1/", "llama3"},
      {"blank first choices give way to the second",
       {{kEnvMasterAPIURL, "   "}, {kEnvRegistrationHTTPAddr, " http://b:2 "}, {kEnvMasterGRPCURL, "  "},
        {kEnvMasterAddr, " x:2"}, {kEnvOllamaModel, "  "}},
       "http://b:2", "x:2", "http://127.0.0.1:11434", "deepseek-r1:latest"},
      {"second choices alone", {{kEnvRegistrationHTTPAddr, "\thttp://b:3"}, {kEnvMasterAddr, "https://y:3"}},
       "http://b:3", "https://y:3", "http://127.0.0.1:11434", "deepseek-r1:latest"},
      {"all empty", {{kEnvMasterAPIURL, ""}, {kEnvRegistrationHTTPAddr, ""}, {kEnvOllamaHost, ""}},
       "", "127.0.0.1:8080", "http://127.0.0.1:11434", "deepseek-r1:latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = Read(LookupIn(c.env));
    EXPECT_EQ(got.MasterAPIBase, c.base);
    EXPECT_EQ(got.MasterGRPCAddr, c.grpc);
    EXPECT_EQ(got.OllamaHost, c.host);
    EXPECT_EQ(got.OllamaModel, c.model);
  }
}

TEST(ConfigTest, RegistrationSwitches) {
  struct Case {
    const char* skip;  // nullptr: unset
    bool want;
  };
  const Case cases[] = {{nullptr, true}, {"", true},      {"  ", true},     {"1", true},
                        {" 1 ", true},   {"0", false},    {"true", false},  {"11", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skip ? c.skip : "(unset)");
    std::map<std::string, std::string> env;
    if (c.skip) env[kEnvSkipLightRegister] = c.skip;
    EXPECT_EQ(Read(LookupIn(env)).SkipLightRegister, c.want);
  }
  // The poll switch and the mock switch are exact: no trimming.
  struct Exact {
    const char* value;
    bool on;
  };
  const Exact exact[] = {{"1", true}, {" 1", false}, {"1 ", false}, {"0", false}, {"", false}};
  for (const auto& e : exact) {
    SCOPED_TRACE(std::string("[") + e.value + "]");
    Config got = Read(LookupIn({{kEnvRegistrationPollOff, e.value}, {kEnvInferenceMock, e.value}}));
    EXPECT_EQ(got.RegistrationPollOff, e.on);
    EXPECT_EQ(got.InferenceMock, e.on);
  }
}

TEST(ConfigTest, TimeLimits) {
  struct Case {
    const char* value;  // nullptr: unset
    core::Duration pull, inference;
  };
  const Case cases[] = {
      {nullptr, hours(3), minutes(90)},     {"", hours(3), minutes(90)},
      {"45m", minutes(45), minutes(45)},    {" 1h30m ", minutes(90), minutes(90)},
      {"0", hours(3), minutes(90)},         {"-5m", hours(3), minutes(90)},
      {"90", hours(3), minutes(90)},        {"soon", hours(3), minutes(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> env;
    if (c.value) env = {{kEnvOllamaPullTimeout, c.value}, {kEnvOllamaTimeout, c.value}};
    Config got = Read(LookupIn(env));
    EXPECT_EQ(got.OllamaPullTimeout, c.pull);
    EXPECT_EQ(got.InferenceTimeout, c.inference);
  }
}

TEST(ConfigTest, LogLevel) {
  struct Case {
    const char* value;  // nullptr: unset
    core::LogLevel want;
  };
  const Case cases[] = {
      {nullptr, core::LogLevel::kInfo},  {"", core::LogLevel::kInfo},       {"error", core::LogLevel::kError},
      {" WARN ", core::LogLevel::kWarn}, {"Debug", core::LogLevel::kDebug}, {"verbose", core::LogLevel::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::map<std::string, std::string> env;
    if (c.value) env = {{kEnvLogLevel, c.value}};
    EXPECT_EQ(Read(LookupIn(env)).LogLevel, c.want);
  }
}

TEST(ConfigTest, FoldersAndWindow) {
  Config got = Read(LookupIn({{kEnvCompleteRegistrationURL, " https://portal.example/complete-registration?x=1 "},
                              {kEnvSignupToken, " tok "},
                              {kEnvEngineData, " /data/engine "},
                              {kEnvPowerSupplyDir, "/fake/power\n"},
                              {kEnvHwmonDir, " /fake/hwmon "},
                              {kEnvThermalDir, "/fake/thermal\n"},
                              {kEnvUIAddr, " 127.0.0.1:0 "},
                              {kEnvWebviewGPU, " never "},
                              {kEnvUITrace, "1"}}));
  EXPECT_EQ(got.CompleteRegistrationURL, "https://portal.example/complete-registration?x=1");
  EXPECT_EQ(got.SignupToken, "tok");
  EXPECT_EQ(got.EngineData, "/data/engine");
  EXPECT_EQ(got.PowerSupplyDir, "/fake/power");
  EXPECT_EQ(got.HwmonDir, "/fake/hwmon");
  EXPECT_EQ(got.ThermalDir, "/fake/thermal");
  EXPECT_EQ(got.UIAddr, "127.0.0.1:0");
  EXPECT_EQ(got.WebviewGPU, "never");
  EXPECT_TRUE(got.UITrace);
}

// The process environment is read at the call, and only then: a later change is not seen by the
// Config already read.
TEST(ConfigTest, FromEnvironmentReadsOnce) {
  testsupport::EnvGuard env;
  env.Set(kEnvOllamaModel, " m:1 ");
  env.Unset(kEnvMasterGRPCURL);
  env.Set(kEnvMasterAddr, "master.example:443");
  Config got = FromEnvironment();
  env.Set(kEnvOllamaModel, "other");
  EXPECT_EQ(got.OllamaModel, "m:1");
  EXPECT_EQ(got.MasterGRPCAddr, "master.example:443");
}

}  // namespace
}  // namespace zelvorant::config
