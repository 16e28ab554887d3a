#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace {
constexpr auto kStatusProbeLimit = std::chrono::seconds(10);
constexpr char kIndent[] = "  ";
constexpr char kKeyHealthy[] = "healthy";
constexpr char kKeyAPIBase[] = "api_base";
constexpr char kKeyOllamaHost[] = "ollama_host";
constexpr char kKeyModelsDir[] = "models_dir";
constexpr char kKeyOllamaBin[] = "ollama_bin";
constexpr char kKeyDataDir[] = "data_dir";
constexpr char kKeyError[] = "error";
}  // namespace

Status CollectStatus(const engine::Config& cfg) {
  Status st;
  auto ctx = core::Context::WithTimeout(core::Context::Background(), kStatusProbeLimit);
  auto probe = engine::ProbeAPI(ctx, cfg.APIBase);
  ctx->Cancel();
  st.Healthy = probe.ok();
  if (!probe.ok()) st.Error = probe.error().message();
  st.APIBase = cfg.APIBase;
  st.OllamaHost = cfg.OllamaHost;
  st.ModelsDir = cfg.ModelsDir;
  st.OllamaBin = cfg.OllamaBin;
  st.DataDir = cfg.DataDir;
  return st;
}

std::string StatusText(const Status& st) {
  core::JsonWriter w(kIndent);
  w.BeginObject();
  w.Member(kKeyHealthy, st.Healthy);
  w.Member(kKeyAPIBase, st.APIBase);
  w.Member(kKeyOllamaHost, st.OllamaHost);
  w.Member(kKeyModelsDir, st.ModelsDir);
  w.Member(kKeyOllamaBin, st.OllamaBin);
  w.Member(kKeyDataDir, st.DataDir);
  if (!st.Error.empty()) w.Member(kKeyError, st.Error);
  w.EndObject();
  return w.Take();
}

core::Result<std::string> StatusJSON(const engine::Config& cfg) { return StatusText(CollectStatus(cfg)); }

}  // namespace zelvorant::svc
