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
// A sign-in without a Master Node API address: its e-mail, and no token (nothing to check it with).
constexpr char kLocalEmailKey[] = "local_email";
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

std::string encode(const char* key, std::string_view value) {
  core::JsonWriter w("  ");
  w.BeginObject().Member(key, value).EndObject();
  return w.Take();
}

// Writes the one member, or removes the file when the value is blank. Takes the package lock.
core::Result<void> saveMember(const char* key, std::string_view value) {
  std::lock_guard lock(fileMutex());
  auto path = sessionPath();
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r;
  std::string_view trimmed = core::TrimSpace(value);
  if (trimmed.empty()) {
    auto removed = core::RemoveFile(*path);  // an absent file is what we want anyway
    (void)removed;
    return core::Ok();
  }
  return core::WriteFileAtomic(*path, encode(key, trimmed), kFileMode);
}

// The member's text, trimmed; empty when the file or the member is missing. Takes the package lock.
core::Result<std::string> loadMember(const char* key) {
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
  std::string value;
  if (auto r = core::ReadString(*doc, key, value); !r.ok()) return r.error();
  return core::TrimSpaceCopy(value);
}

}  // namespace

core::Result<void> Save(std::string_view token) { return saveMember(kTokenKey, token); }

core::Result<std::string> Load() { return loadMember(kTokenKey); }

core::Result<void> SaveLocalSignIn(std::string_view email) { return saveMember(kLocalEmailKey, email); }

core::Result<std::string> LoadLocalSignIn() { return loadMember(kLocalEmailKey); }

core::Result<void> Clear() { return Save(""); }

std::string FilePath() {
  auto path = sessionPath();
  return path.ok() ? *path : std::string();
}

}  // namespace zelvorant::localsession
