#pragma once
// The client's settings, read from its environment once at start (after envloader has applied the
// .env files and the embedded defaults) and handed down as a value: the App, the headless node and
// the shell take a Config; no package below them reads these variables itself. The platform's own
// variables (HOME, XDG_*, PATH, DISPLAY, LIBGL_ALWAYS_SOFTWARE) stay with the code that asks the
// platform.
//
// A default-constructed Config is the configuration of an empty environment.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/core.hpp"

namespace zelvorant::config {

inline constexpr char kEnvMasterAPIURL[] = "ZELVORANT_MASTER_NODE_API_URL";
inline constexpr char kEnvRegistrationHTTPAddr[] = "ZELVORANT_REGISTRATION_HTTP_ADDR";
inline constexpr char kEnvMasterGRPCURL[] = "ZELVORANT_MASTER_NODE_GRPC_URL";
inline constexpr char kEnvMasterAddr[] = "ZELVORANT_MASTER_ADDR";
inline constexpr char kEnvSignupToken[] = "ZELVORANT_DESKTOP_SIGNUP_TOKEN";
inline constexpr char kEnvCompleteRegistrationURL[] = "ZELVORANT_MLM_COMPLETE_REGISTRATION_URL";
inline constexpr char kEnvSkipLightRegister[] = "ZELVORANT_SKIP_MLM_LIGHT_REGISTER";
inline constexpr char kEnvRegistrationPollOff[] = "ZELVORANT_REGISTRATION_POLL_OFF";
inline constexpr char kEnvOllamaHost[] = "ZELVORANT_OLLAMA_HOST";
inline constexpr char kEnvOllamaModel[] = "ZELVORANT_OLLAMA_MODEL";
inline constexpr char kEnvOllamaPullTimeout[] = "ZELVORANT_OLLAMA_PULL_TIMEOUT";
inline constexpr char kEnvOllamaTimeout[] = "ZELVORANT_OLLAMA_TIMEOUT";
inline constexpr char kEnvInferenceMock[] = "ZELVORANT_INFERENCE_MOCK";
inline constexpr char kEnvEngineData[] = "ZELVORANT_ENGINE_DATA";
inline constexpr char kEnvPowerSupplyDir[] = "ZELVORANT_POWER_SUPPLY_DIR";
inline constexpr char kEnvHwmonDir[] = "ZELVORANT_HWMON_DIR";
inline constexpr char kEnvThermalDir[] = "ZELVORANT_THERMAL_DIR";
inline constexpr char kEnvUIAddr[] = "ZELVORANT_UI_ADDR";
inline constexpr char kEnvWebviewGPU[] = "ZELVORANT_WEBVIEW_GPU";
inline constexpr char kEnvUITrace[] = "ZELVORANT_UI_TRACE";
inline constexpr char kEnvLogLevel[] = "ZELVORANT_LOG_LEVEL";

inline constexpr char kDefaultMasterGRPCAddr[] = "127.0.0.1:8080";
inline constexpr char kDefaultOllamaHost[] = "http://127.0.0.1:11434";
inline constexpr char kDefaultOllamaModel[] = "deepseek-r1:latest";
inline constexpr core::Duration kDefaultPullTimeout = std::chrono::hours(3);
inline constexpr core::Duration kDefaultInferenceTimeout = std::chrono::minutes(90);

struct Config {
  // Base URL of the Master Node HTTP API; empty: no cloud API (sign-in is local only).
  std::string MasterAPIBase;
  // Target of the task channel, never empty.
  std::string MasterGRPCAddr = kDefaultMasterGRPCAddr;
  std::string SignupToken;  // sent only when not empty
  // The portal page that completes a registration; never empty (the built-in page by default).
  std::string CompleteRegistrationURL;
  bool RegistrationPollOff = false;
  // Registration counts as complete without asking the Master Node.
  bool SkipLightRegister = true;
  std::string OllamaHost = kDefaultOllamaHost;
  std::string OllamaModel = kDefaultOllamaModel;
  core::Duration OllamaPullTimeout = kDefaultPullTimeout;
  core::Duration InferenceTimeout = kDefaultInferenceTimeout;
  bool InferenceMock = false;
  // The engine's data folder; empty: the platform's.
  std::string EngineData;
  // Where the power supplies are listed; empty: /sys/class/power_supply.
  std::string PowerSupplyDir;
  // Where the temperature sensors are listed; empty: /sys/class/hwmon and /sys/class/thermal.
  std::string HwmonDir;
  std::string ThermalDir;
  // Loopback address of the browser bridge; empty: none (a window only).
  std::string UIAddr;
  // "always", "on-demand" or "never"; empty: chosen by the machine.
  std::string WebviewGPU;
  // The steps of the first paint go to standard error.
  bool UITrace = false;
  // error, warn, info or debug (any case); anything else: info.
  core::LogLevel LogLevel = core::LogLevel::kInfo;

  Config();
};

// Answers a variable's value, empty when unset.
using Lookup = std::function<std::string(const char* key)>;

// The configuration that these values give, each read by its own rule (trimmed or exact, with its
// default when empty or invalid). Tests pass their own lookup instead of changing the environment.
Config Read(const Lookup& env);
// Read over the process environment: once, at start.
Config FromEnvironment();
// A lookup over fixed values (tests, and callers that hold their settings elsewhere).
Lookup LookupIn(std::map<std::string, std::string> values);

// The rules with names of their own, over one lookup.
std::string BaseURLFromEnv(const Lookup& env);
bool skipMLMLightRegister(const Lookup& env);
std::string readMasterNodeGRPCAddr(const Lookup& env);
// Host and model of the local inference server.
std::pair<std::string, std::string> readOllamaMiningEnv(const Lookup& env);
core::Duration readOllamaPullTimeout(const Lookup& env);

}  // namespace zelvorant::config
