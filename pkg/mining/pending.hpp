#pragma once
// Finished results the Master Node has not answered yet, kept in
// <config dir>/zelvorant-helm/pending_results.json (0600, rewritten whole through a temporary file
// and a rename), so that a result survives a failed submission, a stop and a program restart.
//
// The file is {"version":2,"results":[…]}. A file without "version" (version 1, the same entries)
// is copied to "<name>.v1" and rewritten as version 2 at the next change; a file of a newer version
// is left untouched and every change fails with "written by a newer version". Entries are checked
// one by one: a bad one is moved alone to "<name>.damaged-<unix seconds>" and the others are kept.
//
// Thread safety: every change takes one process-wide lock and an advisory lock on
// pending_results.json.lock around its read-modify-write, so services in this and other processes
// add and remove entries without losing each other's.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/core.hpp"

namespace zelvorant::mining {

// One computed result waiting for the Master Node's answer. The session token is not stored: a
// resubmission goes out under the registration in force.
struct PendingResult {
  std::string TaskID;
  std::string OutputText;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ComputeMillis = 0;
  std::string UserID;  // the user the worker registered with
  std::string NodeID;
  int64_t SavedAtMs = 0;  // Unix milliseconds of the first save
};

// What PendingFile changed besides the caller's own entry: the entries it dropped to keep the
// bounds, and the reason for each ("over 100 results", "older than 7 days").
struct Dropped {
  PendingResult Result;
  std::string Reason;
};

struct PendingBounds {
  size_t MaxResults = 100;
  core::Duration MaxAge = std::chrono::hours(24 * 7);
};

// Why id cannot be a task id ("no task_id", too long, control characters); empty when it can.
std::string InvalidTaskID(std::string_view id);
// Why an entry read from the file cannot be a result this worker computed; empty when it can.
std::string InvalidPendingEntry(const PendingResult& r);

constexpr int kPendingVersion = 2;
constexpr size_t kMaxPendingFileBytes = 64u << 20;

class PendingFile {
 public:
  // path empty: <config dir>/zelvorant-helm/pending_results.json, looked up at every call.
  explicit PendingFile(std::string path = {}, PendingBounds bounds = {})
      : path_(std::move(path)), bounds_(bounds) {}

  // Every stored entry, oldest first. A missing file is an empty list. A file that cannot be
  // decoded at all (or is larger than kMaxFileBytes) is moved aside (".damaged-<unix seconds>",
  // kept for the user) and counts as empty; a bad entry is moved aside alone.
  [[nodiscard]] core::Result<std::vector<PendingResult>> Load(std::vector<std::string>* notes = nullptr) const;
  // Adds r (replacing an entry of the same task) and drops what is beyond the bounds, oldest first.
  [[nodiscard]] core::Result<std::vector<Dropped>> Add(const PendingResult& r, int64_t now_ms) const;
  // Removes the entry of task_id; true when this call removed it, false when it was not there
  // (another worker settled it first). Settling by this answer is what makes a credit count once.
  [[nodiscard]] core::Result<bool> Remove(const std::string& task_id) const;

  [[nodiscard]] core::Result<std::string> Path() const;

 private:
  core::Result<std::vector<PendingResult>> loadLocked(const std::string& path, std::vector<std::string>* notes) const;
  core::Result<void> saveLocked(const std::string& path, const std::vector<PendingResult>& list) const;

  const std::string path_;
  const PendingBounds bounds_;
};

}  // namespace zelvorant::mining
