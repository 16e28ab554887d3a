#include "pkg/localsession/localsession.hpp"

#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::localsession {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "session.json";
constexpr char kTokenKey[] = "session_token";
// The folder holds the bearer token: owner only, like the node identity's.
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// A token is a few hundred bytes; a larger file is not ours and is not read whole.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::mutex& fileMutex() {
  static std::mutex mu;
  return mu;
}

core::Result<std::string> sessionPath() {
  auto dir = core::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(core::JoinPath(*dir, kDirName), kFileName);
}

std::string encode(std::string_view token) {
  core::JsonWriter w("  ");
  w.BeginObject().Member(kTokenKey, token).EndObject();
  return w.Take();
}

}  // namespace

core::Result<void> Save(std::string_view token) {
  std::lock_guard lock(fileMutex());
  auto path = sessionPath();
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r;
  std::string_view trimmed = core::TrimSpace(token);
  if (trimmed.empty()) {
    auto removed = core::RemoveFile(*path);  // an absent file is what we want anyway
    (void)removed;
    return core::Ok();
  }
  return core::WriteFileAtomic(*path, encode(trimmed), kFileMode);
}

core::Result<std::string> Load() {
  std::lock_guard lock(fileMutex());
  auto path = sessionPath();
  if (!path.ok()) return path.error();
  auto text = core::ReadFileCapped(*path, kMaxFileBytes);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return std::string();
    return text.error();
  }
  auto doc = core::ParseJson(*text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() && !doc->is_null()) {
    return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(*doc) + " into the session record");
  }
  std::string token;
  if (auto r = core::ReadString(*doc, kTokenKey, token); !r.ok()) return r.error();
  return core::TrimSpaceCopy(token);
}

core::Result<void> Clear() { return Save(""); }

std::string FilePath() {
  auto path = sessionPath();
  return path.ok() ? *path : std::string();
}

}  // namespace zelvorant::localsession
