#include "pkg/mining/pending.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace zelvorant::mining {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "pending_results.json";
constexpr char kLockSuffix[] = ".lock";
constexpr char kResultsKey[] = "results";
constexpr char kDamagedSuffix[] = ".damaged-%d";
constexpr char kNoteDamaged[] = "pending results file %s is damaged (%v); moved to %s";
constexpr char kReasonCount[] = "over %d results";
constexpr char kReasonAge[] = "older than %s";
constexpr char kIndent[] = "  ";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// Another client on the same account may be rewriting the file: the advisory lock orders us.
core::Result<core::FileLock> lockAcrossProcesses(const std::string& path) {
  if (auto made = core::MkdirAll(core::DirName(path), kDirMode); !made.ok()) return made.error();
  return core::FileLock::Acquire(path + kLockSuffix);
}

core::Result<PendingResult> decodeEntry(const core::Json& v) {
  if (!v.is_object()) return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(v) + " into a pending result");
  PendingResult r;
  for (auto err : {core::ReadString(v, "task_id", r.TaskID), core::ReadString(v, "output_text", r.OutputText),
                   core::ReadInt64(v, "prompt_tokens", r.PromptTokens),
                   core::ReadInt64(v, "completion_tokens", r.CompletionTokens),
                   core::ReadInt64(v, "compute_millis", r.ComputeMillis), core::ReadString(v, "user_id", r.UserID),
                   core::ReadString(v, "node_id", r.NodeID), core::ReadInt64(v, "saved_at_ms", r.SavedAtMs)}) {
    if (!err.ok()) return err.error();
  }
  if (r.TaskID.empty()) return core::Error::New("pending result without task_id");
  return r;
}

}  // namespace

core::Result<std::string> PendingFile::Path() const {
  if (!path_.empty()) return path_;
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

core::Result<std::vector<PendingResult>> PendingFile::loadLocked(const std::string& path,
                                                                 std::vector<std::string>* notes) const {
  auto text = core::ReadFile(path);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return std::vector<PendingResult>{};
    return text.error();
  }
  core::Error bad;
  std::vector<PendingResult> list;
  auto doc = core::ParseJson(*text);
  if (!doc.ok()) {
    bad = doc.error();
  } else if (const core::Json* all = core::Member(*doc, kResultsKey); doc->is_object() && all != nullptr &&
                                                                      all->is_array()) {
    for (const auto& v : *all) {
      auto r = decodeEntry(v);
      if (!r.ok()) {
        bad = r.error();
        break;
      }
      list.push_back(std::move(r).value());
    }
  } else {
    bad = core::Error::New("json: no \"results\" list");
  }
  if (bad.ok()) return list;
  // Kept beside, not deleted: the user may still recover the results by hand; a new file starts.
  auto aside = path + core::Sprintf(kDamagedSuffix,
                                    static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count()));
  if (std::rename(path.c_str(), aside.c_str()) != 0) return bad;
  if (notes) notes->push_back(core::Sprintf(kNoteDamaged, path, bad, aside));
  return std::vector<PendingResult>{};
}

core::Result<void> PendingFile::saveLocked(const std::string& path, const std::vector<PendingResult>& list) const {
  if (auto made = core::MkdirAll(core::DirName(path), kDirMode); !made.ok()) return made.error();
  core::JsonWriter w(kIndent);
  w.BeginObject().Key(kResultsKey).BeginArray();
  for (const auto& r : list) {
    w.BeginObject()
        .Member("task_id", r.TaskID)
        .Member("output_text", r.OutputText)
        .Member("prompt_tokens", r.PromptTokens)
        .Member("completion_tokens", r.CompletionTokens)
        .Member("compute_millis", r.ComputeMillis)
        .Member("user_id", r.UserID)
        .Member("node_id", r.NodeID)
        .Member("saved_at_ms", r.SavedAtMs)
        .EndObject();
  }
  w.EndArray().EndObject();
  std::string text = w.Take();
  text += "\n";
  return core::WriteFileAtomic(path, text, kFileMode);
}

core::Result<std::vector<PendingResult>> PendingFile::Load(std::vector<std::string>* notes) const {
  auto path = Path();
  if (!path.ok()) return path.error();
  std::lock_guard lock(fileMutex());
  return loadLocked(*path, notes);
}

core::Result<std::vector<Dropped>> PendingFile::Add(const PendingResult& r, int64_t now_ms) const {
  auto path = Path();
  if (!path.ok()) return path.error();
  std::lock_guard lock(fileMutex());
  auto flock = lockAcrossProcesses(*path);
  if (!flock.ok()) return flock.error();
  auto loaded = loadLocked(*path, nullptr);
  if (!loaded.ok()) return loaded.error();
  std::vector<PendingResult> list = std::move(loaded).value();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const PendingResult& p) { return p.TaskID == r.TaskID; }),
             list.end());
  list.push_back(r);
  std::stable_sort(list.begin(), list.end(),
                   [](const PendingResult& a, const PendingResult& b) { return a.SavedAtMs < b.SavedAtMs; });
  std::vector<Dropped> dropped;
  int64_t oldest = now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.MaxAge).count();
  for (auto it = list.begin(); it != list.end();) {
    if (it->SavedAtMs < oldest && it->TaskID != r.TaskID) {
      dropped.push_back({std::move(*it), core::Sprintf(kReasonAge, core::FormatDuration(bounds_.MaxAge))});
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  while (list.size() > bounds_.MaxResults) {
    dropped.push_back({std::move(list.front()), core::Sprintf(kReasonCount, static_cast<int64_t>(bounds_.MaxResults))});
    list.erase(list.begin());
  }
  if (auto saved = saveLocked(*path, list); !saved.ok()) return saved.error();
  return dropped;
}

core::Result<void> PendingFile::Remove(const std::string& task_id) const {
  auto path = Path();
  if (!path.ok()) return path.error();
  std::lock_guard lock(fileMutex());
  auto flock = lockAcrossProcesses(*path);
  if (!flock.ok()) return flock.error();
  auto loaded = loadLocked(*path, nullptr);
  if (!loaded.ok()) return loaded.error();
  std::vector<PendingResult> list = std::move(loaded).value();
  auto before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const PendingResult& p) { return p.TaskID == task_id; }),
             list.end());
  if (list.size() == before) return core::Ok();
  return saveLocked(*path, list);
}

}  // namespace zelvorant::mining
