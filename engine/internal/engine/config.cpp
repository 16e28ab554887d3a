#include "engine/internal/engine/engine.hpp"

extern char** environ;

namespace zelvorant::engine {

namespace {

constexpr char kEnvData[] = "ZELVORANT_ENGINE_DATA";
constexpr char kEnvModels[] = "OLLAMA_MODELS";
constexpr char kEnvOllamaBin[] = "ZELVORANT_OLLAMA_BIN";
constexpr char kEnvAPIBase[] = "ZELVORANT_OLLAMA_HOST";
constexpr char kEnvOllamaHost[] = "OLLAMA_HOST";
constexpr char kDefaultAPIBase[] = "http://127.0.0.1:11434";
constexpr char kDefaultOllamaHost[] = "127.0.0.1:11434";
constexpr char kModelsSubdir[] = "models";
constexpr char kOllamaName[] = "ollama";
constexpr char kEngineSubdir[] = "engine";
// None of the client's own settings reach the inference server: among them are its secrets
// (the password, the signup token), and the server needs none of them.
constexpr char kOwnPrefix[] = "ZELVORANT_";
constexpr char kMsgBinMissing[] = "ZELVORANT_OLLAMA_BIN=%q does not exist";
constexpr char kMsgNoExePath[] = "cannot find executable path";
constexpr char kMsgNotFound[] =
    "ollama binary not found — place %q next to zelvorant-engine or set ZELVORANT_OLLAMA_BIN";

// Blank counts as unset, so an empty string means "not set".
std::string envValue(const char* key) { return core::TrimSpaceCopy(core::Getenv(key)); }

}  // namespace

core::Result<std::string> DefaultDataDir() {
  std::string v = envValue(kEnvData);
  if (!v.empty()) return v;
  return internal::platformDataDir();
}

namespace internal {

bool fileExists(const std::string& path) { return core::IsFile(path); }

core::Result<std::string> resolveOllamaBin(const core::Result<std::string>& exe_path) {
  std::string override_path = envValue(kEnvOllamaBin);
  if (!override_path.empty()) {
    if (fileExists(override_path)) return override_path;
    return core::Errorf(kMsgBinMissing, override_path);
  }
  if (!exe_path.ok() || exe_path->empty()) return core::Error::New(kMsgNoExePath);
  std::string dir = core::DirName(*exe_path);
  for (const std::string& cand :
       {core::JoinPath(dir, kOllamaName), core::JoinPath(core::JoinPath(dir, kEngineSubdir), kOllamaName)}) {
    if (fileExists(cand)) return cand;
  }
  auto found = core::LookPath(kOllamaName);
  if (found.ok()) return *found;
  return core::Errorf(kMsgNotFound, kOllamaName);
}

std::vector<std::string> childEnv(const std::vector<std::string>& env, const Config& cfg) {
  const std::string host_key = std::string(kEnvOllamaHost) + "=";
  const std::string models_key = std::string(kEnvModels) + "=";
  std::vector<std::string> out;
  out.reserve(env.size() + 2);
  // The appended values must be the ones in force; dropping inherited copies keeps each key once,
  // so no reader of the environment can pick the stale one.
  for (const auto& kv : env) {
    if (core::HasPrefix(kv, host_key) || core::HasPrefix(kv, models_key)) continue;
    if (core::HasPrefix(kv, kOwnPrefix)) continue;
    out.push_back(kv);
  }
  out.push_back(host_key + cfg.OllamaHost);
  out.push_back(models_key + cfg.ModelsDir);
  return out;
}

}  // namespace internal

core::Result<std::string> ResolveOllamaBin() { return internal::resolveOllamaBin(core::ExecutablePath()); }

core::Result<Config> LoadConfig() {
  Config cfg;
  auto data = DefaultDataDir();
  if (!data.ok()) return data.error();
  cfg.DataDir = *data;
  cfg.ModelsDir = envValue(kEnvModels);
  if (cfg.ModelsDir.empty()) cfg.ModelsDir = core::JoinPath(cfg.DataDir, kModelsSubdir);
  auto bin = ResolveOllamaBin();
  if (!bin.ok()) return bin.error();
  cfg.OllamaBin = *bin;
  cfg.APIBase = envValue(kEnvAPIBase);
  if (cfg.APIBase.empty()) cfg.APIBase = kDefaultAPIBase;
  if (core::HasSuffix(cfg.APIBase, "/")) cfg.APIBase.pop_back();
  cfg.OllamaHost = envValue(kEnvOllamaHost);
  if (cfg.OllamaHost.empty()) cfg.OllamaHost = kDefaultOllamaHost;
  return cfg;
}

}  // namespace zelvorant::engine
