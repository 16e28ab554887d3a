/*
 * Enrols a device with the Master Node and fetches its network summary, one HTTP request per call.
 * Both operations check their inputs before any network use, build the request through masterhttp,
 * send it with the default httpc client and turn the status into a result or an error text. A
 * summary body then goes through decodeSummary, which reads the scalar fields and uses readList
 * with one reader per element type for the two lists. The operations share only constants, so
 * calls need no particular order.
 */
#include "pkg/masternetwork/masternetwork.hpp"

#include <chrono>

#include "pkg/httpc/httpc.hpp"
#include "pkg/masterhttp/masterhttp.hpp"

namespace zelvorant::masternetwork {

namespace {

using namespace std::chrono_literals;

constexpr char kMsgNoBaseURL[] = "master node API base URL is not configured";
constexpr char kMsgNoSession[] = "session is required";
constexpr char kMsgNoNodeID[] = "node id is required";
constexpr char kMsgSessionRejected[] = "session expired or invalid \u2014 sign in again";
constexpr char kFmtEnrollHTTP[] = "enroll device HTTP %d: %s";
constexpr char kFmtInvalidSummary[] = "invalid network summary JSON: %w";
constexpr char kFmtSummaryHTTP[] = "network summary HTTP %d: %s";

constexpr char kPathEnroll[] = "/v1/network/enroll-device";
constexpr char kPathSummary[] = "/v1/network/summary";

constexpr auto kEnrollTimeout = 20s;
constexpr auto kSummaryTimeout = 25s;
// 1 MiB (1048576 bytes), passed as max_body for both operations, so it applies to error answers
// too.
constexpr size_t kCap = 1024 * 1024;

// Words a type mismatch in the style of a Go decoder. For {"nodes":[[1]]} it gives "json: cannot
// unmarshal array into field nodes of type NodeRow".
core::Error listTypeError(const core::Json& v, std::string_view key, std::string_view want) {
  return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(v) + " into field " + std::string(key) +
                          " of type " + std::string(want));
}

// Reads an optional list: absent or null leaves `out` absent; each element must be an object (or null,
// which reads as a zero element).
template <typename T, typename ReadOne>
core::Result<void> readList(const core::Json& obj, std::string_view key, std::string_view elemType,
                            std::optional<std::vector<T>>& out, ReadOne readOne) {
  // The lookup also accepts a key in different letter case: the tests send "Downline_Nodes" and
  // expect it to fill DownlineNodes.
  const core::Json* list = core::Member(obj, key);
  if (list == nullptr || list->is_null()) return core::Ok();
  if (!list->is_array()) return listTypeError(*list, key, "[]" + std::string(elemType));
  std::vector<T> items;
  items.reserve(list->size());
  for (const core::Json& e : *list) {
    // A null element skips the reader and is still appended, so [{...}, null] yields two items,
    // the second with its default values.
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) return listTypeError(e, key, elemType);
      if (auto r = readOne(e, item); !r.ok()) return r;
    }
    items.push_back(std::move(item));
  }
  // Assigned only once every element has been read, so a failure leaves `out` as it was. An empty
  // array reaches this line too and gives a present but empty list.
  out = std::move(items);
  return core::Ok();
}

core::Result<void> readNodeRow(const core::Json& o, NodeRow& n) {
  // All the readers run, in this order, while the array is being initialised; the loop below then
  // returns the first failure. A failed row can therefore be partly filled, which is harmless
  // because readList drops the item.
  core::Result<void> steps[] = {
      core::ReadString(o, "id", n.ID),
      core::ReadString(o, "os", n.OS),
      core::ReadString(o, "gpu_model", n.GPUModel),
      core::ReadDouble(o, "vram_gb", n.VRAMGB),
      core::ReadInt32(o, "hardware_score", n.HardwareScore),
      core::ReadString(o, "first_seen_at", n.FirstSeenAt),
      core::ReadString(o, "last_seen_at", n.LastSeenAt),
      core::ReadBool(o, "online", n.Online),
  };
  for (auto& r : steps) {
    if (!r.ok()) return r;
  }
  return core::Ok();
}

core::Result<void> readDownline(const core::Json& o, DownlineNode& d) {
  // Stops at the first failure, so active_nodes is not read when user_id has the wrong type.
  if (auto r = core::ReadString(o, "user_id", d.UserID); !r.ok()) return r;
  return core::ReadInt32(o, "active_nodes", d.ActiveNodes);
}

}  // namespace

core::Result<Summary> decodeSummary(std::string_view body) {
  auto obj = masterhttp::DecodeObject(body, "Summary");
  if (!obj.ok()) return obj.error();
  const core::Json& o = *obj;
  Summary s;
  // As in readNodeRow, every field is read before any result is checked. With several bad fields
  // the error names the one listed first here, not the one that comes first in the body. Members
  // of the body that are not listed are ignored.
  core::Result<void> steps[] = {
      core::ReadInt32(o, "active_nodes", s.ActiveNodes),
      core::ReadInt32(o, "registered_nodes", s.RegisteredNodes),
      core::ReadInt64(o, "total_network_score", s.TotalNetworkScore),
      core::ReadInt32(o, "assignments_in_progress", s.AssignmentsInProgress),
      core::ReadDouble(o, "avg_uptime_pct", s.AvgUptimePct),
      core::ReadDouble(o, "estimated_daily_usd", s.EstimatedDailyUSD),
      core::ReadDouble(o, "estimated_hourly_usd", s.EstimatedHourlyUSD),
      core::ReadInt64(o, "active_window_seconds", s.ActiveWindowSeconds),
      core::ReadInt64(o, "total_tokens_generated", s.TotalTokensGenerated),
      core::ReadDouble(o, "token_rate_usd", s.TokenRateUSD),
      core::ReadDouble(o, "token_earnings_usd", s.TokenEarningsUSD),
      readList(o, "nodes", "NodeRow", s.Nodes, readNodeRow),
      readList(o, "downline_nodes", "DownlineNode", s.DownlineNodes, readDownline),
  };
  for (auto& r : steps) {
    if (!r.ok()) return r.error();
  }
  return s;
}

core::Result<void> EnrollDevice(const core::ContextPtr& ctx, std::string_view baseURL, std::string_view sessionToken,
                                std::string_view nodeID, std::string_view os, std::string_view gpuModel, double vramGB,
                                int32_t hardwareScore) {
  // Gives a base without surrounding blanks or a trailing slash, so the path constants, which
  // start with a slash, can be appended directly. A base of " / " comes out empty and is refused.
  std::string base = core::PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  if (core::TrimSpace(sessionToken).empty()) return core::Error::New(kMsgNoSession);
  if (core::TrimSpace(nodeID).empty()) return core::Error::New(kMsgNoNodeID);

  core::JsonWriter w;
  // The members are written in alphabetical order, and a test compares the exact text, so a new
  // member belongs at its alphabetical place.
  w.BeginObject()
      .Member("gpu_model", gpuModel)
      .Member("hardware_score", hardwareScore)
      .Member("node_id", core::TrimSpace(nodeID))
      .Member("os", os)
      .Member("vram_gb", vramGB)
      .EndObject();
  auto body = w.Finish();
  if (!body.ok()) return body.error();
  httpc::Request req =
      masterhttp::NewRequest("POST", base + kPathEnroll, sessionToken, std::move(body).value(), kEnrollTimeout, kCap);
  auto resp = httpc::DefaultClient().Do(ctx, req);
  // Transport failures are returned without a prefix, so callers can still recognise a cancelled
  // context with core::IsCanceled.
  if (!resp.ok()) return resp.error();
  // A body that breaks off does not undo an enrolment the status already confirmed.
  if (resp->status == 401) return core::Error::New(kMsgSessionRejected);
  // Only 200 counts as success; a 201 with body "{}" gives "enroll device HTTP 201: {}".
  if (resp->status == 200) return core::Ok();
  return core::Errorf(kFmtEnrollHTTP, resp->status, core::Excerpt(resp->body));
}

core::Result<Summary> FetchSummary(const core::ContextPtr& ctx, std::string_view baseURL,
                                   std::string_view sessionToken) {
  std::string base = core::PrepareBaseURL(baseURL);
  if (base.empty()) return core::Error::New(kMsgNoBaseURL);
  if (core::TrimSpace(sessionToken).empty()) return core::Error::New(kMsgNoSession);

  httpc::Request req =
      masterhttp::NewRequest("GET", base + kPathSummary, sessionToken, std::nullopt, kSummaryTimeout, kCap);
  auto resp = httpc::DefaultClient().Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Unlike in EnrollDevice, the body is the result here, so a broken-off answer is an error. This
  // comes before decoding so that a cut-off body is reported as a failed read and not as invalid
  // JSON.
  if (!resp->body_error.ok()) return resp->body_error;
  if (resp->status == 401) return core::Error::New(kMsgSessionRejected);
  if (resp->status != 200) return core::Errorf(kFmtSummaryHTTP, resp->status, core::Excerpt(resp->body));
  auto s = decodeSummary(resp->body);
  // Wraps the decoder's error with %w, which keeps it reachable through cause().
  if (!s.ok()) return core::Errorf(kFmtInvalidSummary, s.error());
  return s;
}

}  // namespace zelvorant::masternetwork
