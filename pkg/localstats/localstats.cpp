#include "pkg/localstats/localstats.hpp"

#include <map>
#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::localstats {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "mining_stats.json";
constexpr char kUsersKey[] = "users";
constexpr char kTotalTokensKey[] = "total_tokens";
constexpr char kTasksCompletedKey[] = "tasks_completed";
constexpr char kIndent[] = "  ";
constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0600;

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

core::Result<std::string> statsPath() {
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

core::Result<diskFile> readAll() {
  auto path = statsPath();
  if (!path.ok()) return path.error();
  auto text = core::ReadFile(*path);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return diskFile();
    return text.error();
  }
  auto doc = core::ParseJson(*text);
  if (!doc.ok()) return doc.error();
  diskFile users;
  if (doc->is_null()) return users;
  if (!doc->is_object()) return shapeError(*doc, "the totals record");
  const core::Json* all = core::Member(*doc, kUsersKey);
  if (all == nullptr || all->is_null()) return users;
  if (!all->is_object()) return shapeError(*all, "field users of type map");
  for (auto it = all->begin(); it != all->end(); ++it) {
    userEntry e;
    const core::Json& v = it.value();
    if (!v.is_null()) {
      if (!v.is_object()) return shapeError(v, "a users entry");
      if (auto r = core::ReadInt64(v, kTotalTokensKey, e.TotalTokens); !r.ok()) return r.error();
      if (auto r = core::ReadInt64(v, kTasksCompletedKey, e.TasksCompleted); !r.ok()) return r.error();
    }
    users[it.key()] = e;
  }
  return users;
}

std::string encode(const diskFile& users) {
  core::JsonWriter w(kIndent);
  w.BeginObject().Key(kUsersKey).BeginObject();
  for (const auto& [key, e] : users) {
    w.Key(key).BeginObject();
    w.Member(kTotalTokensKey, e.TotalTokens).Member(kTasksCompletedKey, e.TasksCompleted);
    w.EndObject();
  }
  w.EndObject().EndObject();
  return w.Take();
}

core::Result<void> writeAll(const diskFile& users) {
  auto path = statsPath();
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r;
  return core::WriteFileAtomic(*path, encode(users), kFileMode);
}

}  // namespace

std::string NormalizeUserKey(std::string_view user) { return core::ToLowerUnicode(core::TrimSpace(user)); }

core::Result<MiningTotals> LoadMining(std::string_view user) {
  std::string key = NormalizeUserKey(user);
  if (key.empty()) return MiningTotals{};
  std::lock_guard lock(statsMutex());
  auto users = readAll();
  if (!users.ok()) return users.error();
  auto it = users->find(key);
  return it == users->end() ? MiningTotals{} : it->second;
}

core::Result<void> SaveMining(std::string_view user, int64_t totalTokens, int64_t tasksCompleted) {
  std::string key = NormalizeUserKey(user);
  if (key.empty()) return core::Ok();
  std::lock_guard lock(statsMutex());
  auto users = readAll();
  if (!users.ok()) return users.error();
  (*users)[key] = MiningTotals{totalTokens, tasksCompleted};
  return writeAll(*users);
}

}  // namespace zelvorant::localstats
