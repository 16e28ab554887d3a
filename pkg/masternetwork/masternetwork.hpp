#pragma once
// Client of the Master Node's network API: enrol this computer as a compute node of the signed-in
// account, and fetch the network summary the dashboard shows. Stateless; follows the HTTP conventions
// of masterauth (base URL preparation, bearer header, JSON content type, time limits, answer caps).
// Both operations may run on any thread at the same time. Nothing is retried. The session token never
// appears in an error text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::masternetwork {

// One compute node of the user.
struct NodeRow {
  std::string ID;
  std::string OS;
  std::string GPUModel;
  double VRAMGB = 0;
  int32_t HardwareScore = 0;
  std::string FirstSeenAt;  // as the server formats it
  std::string LastSeenAt;   // as the server formats it
  bool Online = false;
};

// One user of the downline.
struct DownlineNode {
  std::string UserID;
  int32_t ActiveNodes = 0;
};

// Answer of GET /v1/network/summary, passed on unchanged. A list the answer lacks (or sends as null)
// is absent (nullopt), which is not the same as an empty list.
struct Summary {
  int32_t ActiveNodes = 0;
  int32_t RegisteredNodes = 0;
  int64_t TotalNetworkScore = 0;
  int32_t AssignmentsInProgress = 0;
  double AvgUptimePct = 0;
  double EstimatedDailyUSD = 0;
  double EstimatedHourlyUSD = 0;
  int64_t ActiveWindowSeconds = 0;
  int64_t TotalTokensGenerated = 0;
  double TokenRateUSD = 0;
  double TokenEarningsUSD = 0;
  std::optional<std::vector<NodeRow>> Nodes;
  std::optional<std::vector<DownlineNode>> DownlineNodes;
};

// POST /v1/network/enroll-device with {"gpu_model","hardware_score","node_id","os","vram_gb"} (node id
// trimmed, other texts unchanged), 20 s limit. 200 (whatever its body, even one that breaks off) is
// success; 401: "session expired or invalid — sign in again"; other: "enroll device HTTP %d: %s".
[[nodiscard]] core::Result<void> EnrollDevice(const core::ContextPtr& ctx, std::string_view baseURL,
                                              std::string_view sessionToken, std::string_view nodeID,
                                              std::string_view os, std::string_view gpuModel, double vramGB,
                                              int32_t hardwareScore);

// GET /v1/network/summary, 25 s limit, at most 1 MiB read. 401: "session expired or invalid — sign in
// again"; a 200 that does not decode (including a number outside its field's type):
// "invalid network summary JSON: %w"; other: "network summary HTTP %d: %s".
[[nodiscard]] core::Result<Summary> FetchSummary(const core::ContextPtr& ctx, std::string_view baseURL,
                                                 std::string_view sessionToken);

// Decodes a summary answer body (the step FetchSummary applies to a 200 answer, without the prefix).
[[nodiscard]] core::Result<Summary> decodeSummary(std::string_view body);

}  // namespace zelvorant::masternetwork
