#include "engine/internal/engine/engine.hpp"
#include "pkg/core/url.hpp"
#include "pkg/httpc/httpc.hpp"

namespace zelvorant::engine {

namespace {
constexpr char kDefaultBase[] = "http://127.0.0.1:11434";
constexpr char kVersionPath[] = "/api/version";
constexpr char kMsgUnreachable[] = "cannot reach inference API at %s (%w)";
constexpr char kMsgBadStatus[] = "inference API at %s returned HTTP %d";
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBody = 65536;
}  // namespace

namespace {
std::string cleanBase(const std::string& base_in) {
  std::string base = core::PrepareBaseURL(base_in);
  if (base.empty()) base = kDefaultBase;
  return base;
}
}  // namespace

core::Result<int> internal::versionStatus(const core::ContextPtr& ctx, const std::string& base_in) {
  const std::string base = cleanBase(base_in);
  httpc::Request req;
  req.method = "GET";
  req.url = base + kVersionPath;
  req.timeout = kProbeTimeout;
  req.max_body = kMaxBody;
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return core::Errorf(kMsgUnreachable, base, resp.error());
  return resp->status;
}

core::Result<void> ProbeAPI(const core::ContextPtr& ctx, const std::string& base_in) {
  auto status = internal::versionStatus(ctx, base_in);
  if (!status.ok()) return status.error();
  if (*status != 200) return core::Errorf(kMsgBadStatus, cleanBase(base_in), *status);
  return core::Ok();
}

}  // namespace zelvorant::engine
