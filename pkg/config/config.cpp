#include "pkg/config/config.hpp"

#include <tuple>

#include "pkg/envloader/envloader.hpp"

namespace zelvorant::config {

namespace {

std::string trimmed(const Lookup& env, const char* key) { return core::TrimSpaceCopy(env(key)); }

// A positive duration in the variable, else the default (also when the text does not parse).
core::Duration positiveDuration(const Lookup& env, const char* key, core::Duration fallback) {
  auto d = core::ParseDuration(trimmed(env, key));
  if (!d.ok() || d->count() <= 0) return fallback;
  return *d;
}

std::string orDefault(std::string v, const char* fallback) { return v.empty() ? fallback : v; }

}  // namespace

Config::Config() : CompleteRegistrationURL(envloader::BuiltInCompleteRegistrationURL()) {}

std::string BaseURLFromEnv(const Lookup& env) {
  std::string v = trimmed(env, kEnvMasterAPIURL);
  return v.empty() ? trimmed(env, kEnvRegistrationHTTPAddr) : v;
}

bool skipMLMLightRegister(const Lookup& env) {
  std::string v = trimmed(env, kEnvSkipLightRegister);
  return v.empty() || v == "1";
}

std::string readMasterNodeGRPCAddr(const Lookup& env) {
  std::string v = trimmed(env, kEnvMasterGRPCURL);
  if (v.empty()) v = trimmed(env, kEnvMasterAddr);
  return orDefault(std::move(v), kDefaultMasterGRPCAddr);
}

std::pair<std::string, std::string> readOllamaMiningEnv(const Lookup& env) {
  return {orDefault(trimmed(env, kEnvOllamaHost), kDefaultOllamaHost),
          orDefault(trimmed(env, kEnvOllamaModel), kDefaultOllamaModel)};
}

core::Duration readOllamaPullTimeout(const Lookup& env) {
  return positiveDuration(env, kEnvOllamaPullTimeout, kDefaultPullTimeout);
}

Config Read(const Lookup& env) {
  Config c;
  c.MasterAPIBase = BaseURLFromEnv(env);
  c.MasterGRPCAddr = readMasterNodeGRPCAddr(env);
  c.SignupToken = trimmed(env, kEnvSignupToken);
  if (std::string page = trimmed(env, kEnvCompleteRegistrationURL); !page.empty()) c.CompleteRegistrationURL = page;
  // Exact, untrimmed: " 1" leaves polling on.
  c.RegistrationPollOff = env(kEnvRegistrationPollOff) == "1";
  c.SkipLightRegister = skipMLMLightRegister(env);
  std::tie(c.OllamaHost, c.OllamaModel) = readOllamaMiningEnv(env);
  c.OllamaPullTimeout = readOllamaPullTimeout(env);
  c.InferenceTimeout = positiveDuration(env, kEnvOllamaTimeout, kDefaultInferenceTimeout);
  c.InferenceMock = env(kEnvInferenceMock) == "1";
  c.EngineData = trimmed(env, kEnvEngineData);
  c.PowerSupplyDir = trimmed(env, kEnvPowerSupplyDir);
  c.HwmonDir = trimmed(env, kEnvHwmonDir);
  c.ThermalDir = trimmed(env, kEnvThermalDir);
  c.UIAddr = trimmed(env, kEnvUIAddr);
  c.WebviewGPU = trimmed(env, kEnvWebviewGPU);
  c.UITrace = !env(kEnvUITrace).empty();
  c.LogLevel = core::ParseLogLevel(env(kEnvLogLevel)).value_or(core::LogLevel::kInfo);
  return c;
}

Config FromEnvironment() {
  return Read([](const char* key) { return core::Getenv(key); });
}

Lookup LookupIn(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
}

}  // namespace zelvorant::config
