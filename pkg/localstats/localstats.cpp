#include "pkg/localstats/localstats.hpp"

#include <time.h>

#include <functional>
#include <map>
#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::localstats {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "mining_stats.json";
constexpr char kLockSuffix[] = ".lock";
constexpr char kDamagedSuffix[] = ".damaged-";
constexpr char kVersionKey[] = "version";
// The file's layout. 1: {"users":…} without a version (kept as mining_stats.json.v1 when
// migrated); 2: the same with "version". A newer file is left untouched.
constexpr int64_t kVersion = 2;
constexpr char kFmtNewer[] = "mining totals file %s was written by a newer version (%d; this one writes %d); left untouched";
constexpr char kUsersKey[] = "users";
constexpr char kTotalTokensKey[] = "total_tokens";
constexpr char kTasksCompletedKey[] = "tasks_completed";
constexpr char kIndent[] = "  ";
constexpr char kFmtMovedAside[] =
    "mining totals file %s could not be read (%v); kept it as %s and continued from the totals in memory";
// The directory also holds the session token: owner only.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// Tens of thousands of users; anything larger is not a file this program wrote.
constexpr size_t kMaxFileBytes = 1 << 20;

using userEntry = MiningTotals;
// std::map keeps the keys in byte order, the order the file is written in.
using diskFile = std::map<std::string, userEntry>;

std::mutex& statsMutex() {
  static std::mutex mu;
  return mu;
}

core::Error shapeError(const core::Json& v, std::string_view into) {
  return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(v) + " into " + std::string(into));
}

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

core::Result<std::string> statsPath() {
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

// The text of the file; absent file: empty optional. A read error is returned as is.
struct fileText {
  bool exists = false;
  std::string text;
};

core::Result<fileText> readText(const std::string& path) {
  auto text = core::ReadFileCapped(path, kMaxFileBytes);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return fileText{};
    return text.error();
  }
  return fileText{true, std::move(*text)};
}

struct decoded {
  diskFile users;
  int64_t version = 1;
};

// Decodes the file; keys are normalised, and entries that meet under one key are added together.
core::Result<decoded> decode(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc.ok()) return doc.error();
  decoded out;
  diskFile& users = out.users;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return shapeError(*doc, "the totals record");
  if (core::Member(*doc, kVersionKey) != nullptr) {
    if (auto r = core::ReadInt64(*doc, kVersionKey, out.version); !r.ok()) return r.error();
  }
  // A newer layout is not guessed at: the caller refuses it before looking at the users.
  if (out.version > kVersion) return out;
  const core::Json* all = core::Member(*doc, kUsersKey);
  if (all == nullptr || all->is_null()) return out;
  if (!all->is_object()) return shapeError(*all, "field users of type map");
  for (auto it = all->begin(); it != all->end(); ++it) {
    userEntry e;
    const core::Json& v = it.value();
    if (!v.is_null()) {
      if (!v.is_object()) return shapeError(v, "a users entry");
      if (auto r = core::ReadInt64(v, kTotalTokensKey, e.TotalTokens); !r.ok()) return r.error();
      if (auto r = core::ReadInt64(v, kTasksCompletedKey, e.TasksCompleted); !r.ok()) return r.error();
    }
    std::string key = NormalizeUserKey(it.key());
    if (key.empty()) continue;  // no user; never looked up
    userEntry& slot = users[key];
    slot.TotalTokens = addSaturating(slot.TotalTokens, e.TotalTokens);
    slot.TasksCompleted = addSaturating(slot.TasksCompleted, e.TasksCompleted);
  }
  return out;
}

core::Error newerError(const std::string& path, int64_t version) {
  return core::Error::New(core::Sprintf(kFmtNewer, path, version, kVersion), core::ErrorKind::kConflict);
}

std::string encode(const diskFile& users) {
  core::JsonWriter w(kIndent);
  w.BeginObject().Member(kVersionKey, kVersion).Key(kUsersKey).BeginObject();
  for (const auto& [key, e] : users) {
    w.Key(key).BeginObject();
    w.Member(kTotalTokensKey, e.TotalTokens).Member(kTasksCompletedKey, e.TasksCompleted);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

std::string utcStamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Renames the damaged file to a name of its own; a second damage in the same second gets a counter.
core::Result<std::string> moveAside(const std::string& path) {
  const std::string base = path + kDamagedSuffix + utcStamp();
  std::string target = base;
  for (int n = 2; core::IsFile(target) || core::IsDir(target); ++n) target = base + "-" + std::to_string(n);
  if (auto r = core::RenameFile(path, target); !r.ok()) return r.error();
  return target;
}

// One read-modify-write of the file under both locks. `apply` sets the user's entry; it is told
// whether the file was damaged (and so started over empty).
core::Result<SaveOutcome> update(const std::string& key,
                                 const std::function<userEntry(const userEntry& stored, bool damaged)>& apply) {
  auto path = statsPath();
  if (!path.ok()) return path.error();
  std::lock_guard lock(statsMutex());
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r.error();
  auto flock = core::FileLock::Acquire(*path + kLockSuffix);
  if (!flock.ok()) return flock.error();

  auto text = readText(*path);
  core::Error damage;
  if (!text.ok()) {
    if (!core::IsFileTooLarge(text.error())) return text.error();
    damage = text.error();
  }
  diskFile users;
  if (damage.ok() && text->exists) {
    auto read = decode(text->text);
    if (read.ok()) {
      if (read->version > kVersion) return newerError(*path, read->version);
      if (read->version < kVersion) {
        // The old file stays beside the new one, for a downgrade or a look by hand.
        const std::string kept = *path + ".v" + std::to_string(read->version);
        if (!core::IsFile(kept)) {
          if (auto r = core::WriteFileAtomic(kept, text->text, kFileMode); !r.ok()) return r.error();
        }
      }
      users = std::move(read->users);
    } else {
      damage = read.error();
    }
  }
  SaveOutcome out;
  if (!damage.ok()) {
    auto moved = moveAside(*path);
    if (!moved.ok()) return moved.error();
    out.MovedAside = *moved;
    out.Notice = core::Sprintf(kFmtMovedAside, *path, damage, *moved);
  }
  userEntry& slot = users[key];
  slot = apply(slot, !damage.ok());
  if (auto r = core::WriteFileAtomic(*path, encode(users), kFileMode); !r.ok()) return r.error();
  out.Stored = slot;
  return out;
}

}  // namespace

std::string NormalizeUserKey(std::string_view user) {
  std::string_view trimmed = core::TrimSpace(user);
  // Earlier versions lowered "İ" to "i"; simple case folding alone would keep it, and their keys
  // would no longer match.
  std::string out;
  out.reserve(trimmed.size());
  size_t i = 0;
  while (i < trimmed.size()) {
    char32_t r;
    size_t n = core::DecodeRune(trimmed, i, &r);
    if (n == 0) {
      out += trimmed[i++];
      continue;
    }
    core::AppendRune(out, r == 0x130 ? U'i' : core::SimpleFoldRune(r));
    i += n;
  }
  return out;
}

core::Result<MiningTotals> LoadMining(std::string_view user) {
  std::string key = NormalizeUserKey(user);
  if (key.empty()) return MiningTotals{};
  auto path = statsPath();
  if (!path.ok()) return path.error();
  std::lock_guard lock(statsMutex());
  auto text = readText(*path);
  if (!text.ok()) return text.error();
  if (!text->exists) return MiningTotals{};
  auto read = decode(text->text);
  if (!read.ok()) return read.error();
  if (read->version > kVersion) return newerError(*path, read->version);
  auto it = read->users.find(key);
  return it == read->users.end() ? MiningTotals{} : it->second;
}

core::Result<SaveOutcome> AddMining(std::string_view user, MiningTotals credit, MiningTotals held) {
  std::string key = NormalizeUserKey(user);
  if (key.empty()) return SaveOutcome{held, {}, {}};
  return update(key, [&](const userEntry& stored, bool damaged) {
    if (damaged) return held;
    return userEntry{addSaturating(stored.TotalTokens, credit.TotalTokens),
                     addSaturating(stored.TasksCompleted, credit.TasksCompleted)};
  });
}

core::Result<SaveOutcome> SaveMining(std::string_view user, int64_t totalTokens, int64_t tasksCompleted) {
  std::string key = NormalizeUserKey(user);
  if (key.empty()) return SaveOutcome{{totalTokens, tasksCompleted}, {}, {}};
  return update(key, [&](const userEntry&, bool) { return userEntry{totalTokens, tasksCompleted}; });
}

}  // namespace zelvorant::localstats
