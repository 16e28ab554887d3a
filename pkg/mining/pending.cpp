/*
 * Keeps computed results in one JSON file until they are removed. Load, Add and Remove follow one
 * path: find the file, take the process mutex, then the advisory lock, then call loadLocked; Add
 * and Remove change the list and hand it to saveLocked, which rewrites the whole file. Reading can
 * write too: loadLocked moves a damaged file aside, splits off bad entries and upgrades an older
 * version before it returns. No list is held between calls, so the file is the one shared state.
 */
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
constexpr char kVersionKey[] = "version";
// Appended to the full path, with unixSeconds() as the number; used both for a whole unreadable
// file and for the bad entries split off from a readable one.
constexpr char kDamagedSuffix[] = ".damaged-%d";
constexpr char kOldVersionSuffix[] = ".v%d";
constexpr char kNoteDamaged[] = "pending results file %s is damaged (%v); moved to %s";
constexpr char kNoteBadEntry[] = "pending result %d of %s set aside (%s); kept in %s";
constexpr char kNoteMigrated[] = "pending results file %s is version %d; a copy is kept in %s";
constexpr char kErrNewer[] = "pending results file %s was written by a newer version (%d); left untouched";
constexpr char kErrNoList[] = "json: no \"results\" list";
constexpr char kErrVersion[] = "json: \"version\" is not a whole number";
constexpr char kReasonCount[] = "over %d results";
constexpr char kReasonAge[] = "older than %s";
constexpr char kBadNoID[] = "no task_id";
constexpr char kBadIDLong[] = "task_id longer than %d bytes";
constexpr char kBadIDChars[] = "task_id has control characters";
constexpr char kBadCount[] = "negative or absurd counts";
constexpr char kBadSaved[] = "no saved_at_ms";
constexpr char kBadOutput[] = "output_text larger than %d bytes";
constexpr char kIndent[] = "  ";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// The file without a "version" member: the same entries as version 2.
constexpr int kLegacyVersion = 1;
constexpr size_t kMaxTaskIDBytes = 200;
// 2^31 = 2,147,483,648, the cap for each of the two token counts; their sum is then at most 2^32,
// far inside int64_t.
constexpr int64_t kMaxTokens = int64_t{1} << 31;
constexpr size_t kMaxOutputBytes = 16u << 20;

// One mutex for the process, whatever path a PendingFile has. As a function-local static it is
// built on first use, so it does not depend on the order in which other globals are initialized.
std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

// Another client on the same account may be rewriting the file: the advisory lock orders us.
core::Result<core::FileLock> lockAcrossProcesses(const std::string& path) {
  // The lock file sits beside the results file, so the directory has to exist before the lock can
  // be taken, even for a plain Load on a first run.
  if (auto made = core::MkdirAll(core::DirName(path), kDirMode); !made.ok()) return made.error();
  return core::FileLock::Acquire(path + kLockSuffix);
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Turns one element of the list into a result or an error whose text becomes the reason in the
// caller's note. Failure here concerns this element alone; loadLocked goes on with the next.
core::Result<PendingResult> decodeEntry(const core::Json& v) {
  if (!v.is_object()) return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(v) + " into a pending result");
  PendingResult r;
  // The braces run all eight reads, in order, before the loop starts; the loop then returns the
  // first error among them. A field that failed to read therefore does not stop the later reads,
  // but r is discarded.
  for (auto err : {core::ReadString(v, "task_id", r.TaskID), core::ReadString(v, "output_text", r.OutputText),
                   core::ReadInt64(v, "prompt_tokens", r.PromptTokens),
                   core::ReadInt64(v, "completion_tokens", r.CompletionTokens),
                   core::ReadInt64(v, "compute_millis", r.ComputeMillis), core::ReadString(v, "user_id", r.UserID),
                   core::ReadString(v, "node_id", r.NodeID), core::ReadInt64(v, "saved_at_ms", r.SavedAtMs)}) {
    if (!err.ok()) return err.error();
  }
  // Types are right by now; this checks the values, so that an entry with, say, a negative token
  // count is set aside like one of the wrong type.
  if (auto why = InvalidPendingEntry(r); !why.empty()) return core::Error::New(why);
  return r;
}

// The member names must stay equal to those decodeEntry reads, or entries written here would not
// come back whole on the next load.
void writeEntry(core::JsonWriter& w, const PendingResult& r) {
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

// Stamps the current version whatever version the list was read from; this is what completes a
// migration when loadLocked saves.
std::string encode(const std::vector<PendingResult>& list) {
  core::JsonWriter w(kIndent);
  w.BeginObject().Member(kVersionKey, kPendingVersion).Key(kResultsKey).BeginArray();
  for (const auto& r : list) writeEntry(w, r);
  w.EndArray().EndObject();
  std::string text = w.Take();
  text += "\n";
  return text;
}

}  // namespace

std::string InvalidTaskID(std::string_view id) {
  if (id.empty()) return kBadNoID;
  if (id.size() > kMaxTaskIDBytes) return core::Sprintf(kBadIDLong, static_cast<int64_t>(kMaxTaskIDBytes));
  // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, pass. As signed char they
  // would be negative, fall below 0x20 and be refused.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return kBadIDChars;
  }
  return {};
}

std::string InvalidPendingEntry(const PendingResult& r) {
  if (auto why = InvalidTaskID(r.TaskID); !why.empty()) return why;
  for (int64_t n : {r.PromptTokens, r.CompletionTokens, r.ComputeMillis}) {
    // One wide bound for the three counts: 2^31 * 1000 = 2,147,483,648,000, which as compute
    // milliseconds is about 68 years. The token counts get their tighter bound of 2^31 just below.
    if (n < 0 || n > kMaxTokens * 1000) return kBadCount;
  }
  if (r.PromptTokens > kMaxTokens || r.CompletionTokens > kMaxTokens) return kBadCount;
  // Zero is the field's default, so an entry whose time was not set is refused; Add sorts and ages
  // entries by this value.
  if (r.SavedAtMs <= 0) return kBadSaved;
  if (r.OutputText.size() > kMaxOutputBytes) return core::Sprintf(kBadOutput, static_cast<int64_t>(kMaxOutputBytes));
  return {};
}

core::Result<std::string> PendingFile::Path() const {
  if (!path_.empty()) return path_;
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

// REQUIRES the process-wide mutex and the advisory lock: this may rewrite the file.
core::Result<std::vector<PendingResult>> PendingFile::loadLocked(const std::string& path,
                                                                 std::vector<std::string>* notes) const {
  // Callers that pass null, as Add and Remove do, still get the same repairs to the file, without
  // the messages.
  auto note = [&](std::string n) {
    if (notes) notes->push_back(std::move(n));
  };
  auto text = core::ReadFileCapped(path, kMaxPendingFileBytes);
  if (!text.ok() && core::IsNotExist(text.error())) return std::vector<PendingResult>{};
  // A file that exists but cannot be read, for example for lack of permission, is an error and
  // stays in place. Treating it as empty would let the next save overwrite its results. Only an
  // oversized file goes on, to be moved aside below.
  if (!text.ok() && !core::IsFileTooLarge(text.error())) return text.error();
  core::Error bad = text.ok() ? core::Error() : text.error();
  core::Json doc;
  int version = kLegacyVersion;
  const core::Json* all = nullptr;
  if (bad.ok()) {
    auto parsed = core::ParseJson(*text);
    if (!parsed.ok()) {
      bad = parsed.error();
    } else {
      // The document is moved into doc first and pointers are taken afterwards: all, and later
      // setAside, point into doc, which must stay alive and unchanged until the function ends.
      doc = std::move(parsed).value();
      all = doc.is_object() ? core::Member(doc, kResultsKey) : nullptr;
      if (all == nullptr || !all->is_array()) bad = core::Error::New(kErrNoList);
      if (const core::Json* v = doc.is_object() ? core::Member(doc, kVersionKey) : nullptr; v != nullptr) {
        // The range is checked on the 64-bit value before the cast to int, so 4294967298 is
        // refused rather than narrowed to 2. Without the member the version stays 1.
        if (!v->is_number_integer() || v->get<int64_t>() < 1 || v->get<int64_t>() > 1000000) {
          bad = core::Error::New(kErrVersion);
        } else {
          version = static_cast<int>(v->get<int64_t>());
        }
      }
    }
  }
  if (bad.ok() && version > kPendingVersion) {
    // Another program's format: neither read as ours nor changed.
    return core::Error::New(core::Sprintf(kErrNewer, path, static_cast<int64_t>(version)));
  }
  if (!bad.ok()) {
    // Kept beside, not deleted: the user may still recover the results by hand; a new file starts.
    auto aside = path + core::Sprintf(kDamagedSuffix, unixSeconds());
    // If the rename fails, the damaged file is still in place, so the error goes back to the
    // caller. Returning an empty list here would let Add replace the file with its single entry.
    if (std::rename(path.c_str(), aside.c_str()) != 0) return bad;
    note(core::Sprintf(kNoteDamaged, path, bad, aside));
    return std::vector<PendingResult>{};
  }
  std::vector<PendingResult> list;
  std::vector<const core::Json*> setAside;
  std::vector<std::string> reasons;
  for (const auto& v : *all) {
    auto r = decodeEntry(v);
    if (!r.ok()) {
      setAside.push_back(&v);
      reasons.push_back(r.error().message());
      continue;
    }
    // One entry per task: a later one replaces an earlier one, as Add does.
    std::erase_if(list, [&](const PendingResult& p) { return p.TaskID == r->TaskID; });
    // The move comes after the erase because the erase still compares against r->TaskID. With
    // tasks A, B, A in the file, the list ends as B, A with the later A's values.
    list.push_back(std::move(r).value());
  }
  bool rewrite = version != kPendingVersion || !setAside.empty();
  if (version != kPendingVersion) {
    auto copy = path + core::Sprintf(kOldVersionSuffix, static_cast<int64_t>(version));
    // An existing copy is kept as it is and not overwritten. The copy holds the raw text as read,
    // bad entries included, and must be on disk before the file is rewritten.
    if (!core::IsFile(copy)) {
      if (auto w = core::WriteFileAtomic(copy, *text, kFileMode); !w.ok()) return w.error();
    }
    note(core::Sprintf(kNoteMigrated, path, static_cast<int64_t>(version), copy));
  }
  if (!setAside.empty()) {
    auto aside = path + core::Sprintf(kDamagedSuffix, unixSeconds());
    core::Json kept = core::Json::array();
    for (const auto* v : setAside) kept.push_back(*v);
    core::Json out = core::Json::object();
    out[kResultsKey] = std::move(kept);
    // Written before the main file is saved: if this fails, the function returns and the original
    // still holds the bad entries. In the other order a failure here would lose them.
    if (auto w = core::WriteFileAtomic(aside, out.dump(2) + "\n", kFileMode); !w.ok()) return w.error();
    for (size_t i = 0; i < reasons.size(); ++i) {
      // The number counts the entries set aside, starting at 1: for good, bad, bad the notes say 1
      // and 2, not 2 and 3.
      note(core::Sprintf(kNoteBadEntry, static_cast<int64_t>(i + 1), path, reasons[i], aside));
    }
  }
  if (rewrite) {
    if (auto saved = saveLocked(path, list); !saved.ok()) return saved.error();
  }
  return list;
}

// The caller must hold both locks from its load through this save; otherwise an entry added in
// between would be overwritten by the older list.
core::Result<void> PendingFile::saveLocked(const std::string& path, const std::vector<PendingResult>& list) const {
  if (auto made = core::MkdirAll(core::DirName(path), kDirMode); !made.ok()) return made.error();
  return core::WriteFileAtomic(path, encode(list), kFileMode);
}

core::Result<std::vector<PendingResult>> PendingFile::Load(std::vector<std::string>* notes) const {
  auto path = Path();
  if (!path.ok()) return path.error();
  // The mutex comes before the file lock in Load, Add and Remove alike; keep that order. The
  // locals are destroyed in reverse, so the file lock object goes first.
  std::lock_guard lock(fileMutex());
  auto flock = lockAcrossProcesses(*path);
  if (!flock.ok()) return flock.error();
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
  // Replaces by removing and appending, so adding the same task twice leaves one entry, with the
  // values of the second call.
  list.erase(std::remove_if(list.begin(), list.end(), [&](const PendingResult& p) { return p.TaskID == r.TaskID; }),
             list.end());
  list.push_back(r);
  // Puts the oldest entry in front, which the count bound below relies on. The sort is stable, so
  // among equal times r stays last and is the last of them to be dropped.
  std::stable_sort(list.begin(), list.end(),
                   [](const PendingResult& a, const PendingResult& b) { return a.SavedAtMs < b.SavedAtMs; });
  std::vector<Dropped> dropped;
  // With the default 7 days, 604,800,000 ms, and now_ms 1,000,000,000, the cutoff is 395,200,000.
  // An entry saved exactly then stays; one saved at 395,199,999 goes.
  int64_t oldest = now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(bounds_.MaxAge).count();
  for (auto it = list.begin(); it != list.end();) {
    // The age bound exempts the entry being added, however old its SavedAtMs is.
    if (it->SavedAtMs < oldest && it->TaskID != r.TaskID) {
      dropped.push_back({std::move(*it), core::Sprintf(kReasonAge, core::FormatDuration(bounds_.MaxAge))});
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  // Runs after the age bound, so expired entries do not push out younger ones. With 103 left and a
  // bound of 100, the three oldest go.
  while (list.size() > bounds_.MaxResults) {
    dropped.push_back({std::move(list.front()), core::Sprintf(kReasonCount, static_cast<int64_t>(bounds_.MaxResults))});
    list.erase(list.begin());
  }
  // The dropped entries are reported once the shorter list is stored; if the save fails, the
  // caller gets the error and no list of drops.
  if (auto saved = saveLocked(*path, list); !saved.ok()) return saved.error();
  return dropped;
}

core::Result<bool> PendingFile::Remove(const std::string& task_id) const {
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
  // No entry matched, so there is nothing to save. The answer false is how a caller learns that
  // the entry was already taken out.
  if (list.size() == before) return false;
  // A failed save is an error rather than true, since true tells the caller that this call took
  // the entry out.
  if (auto saved = saveLocked(*path, list); !saved.ok()) return saved.error();
  return true;
}

}  // namespace zelvorant::mining
