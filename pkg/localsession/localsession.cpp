#include "pkg/localsession/localsession.hpp"

#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::localsession {

namespace {

constexpr char kDirName[] = "zelvorant-helm";
constexpr char kFileName[] = "session.json";
constexpr char kTokenKey[] = "session_token";
// A sign-in without a Master Node API address: its e-mail, and no token (nothing to check it with).
constexpr char kLocalEmailKey[] = "local_email";
constexpr char kVersionKey[] = "version";
// The file's layout. 1: {"session_token"} without a version (kept as session.json.v1 when
// migrated); 2: the same with "version" (or "local_email" instead of the token). A newer file is
// left untouched.
constexpr int64_t kVersion = 2;
constexpr char kFmtNewer[] = "session file %s was written by a newer version (%d; this one writes %d); left untouched";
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
  w.BeginObject().Member(kVersionKey, kVersion).Member(key, value).EndObject();
  return w.Take();
}

struct stored {
  bool exists = false;
  std::string text;
  int64_t version = 1;
  std::string token;
  std::string localEmail;
};

// The file as it is; a missing file is no error. Fails on a read or decoding error.
core::Result<stored> readStored(const std::string& path) {
  stored out;
  auto text = core::ReadFileCapped(path, kMaxFileBytes);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return out;
    return text.error();
  }
  out.exists = true;
  out.text = std::move(*text);
  auto doc = core::ParseJson(out.text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object() && !doc->is_null()) {
    return core::Error::New("json: cannot unmarshal " + core::JsonTypeName(*doc) + " into the session record");
  }
  if (doc->is_object() && core::Member(*doc, kVersionKey) != nullptr) {
    if (auto r = core::ReadInt64(*doc, kVersionKey, out.version); !r.ok()) return r.error();
  }
  if (out.version > kVersion) return out;
  if (auto r = core::ReadString(*doc, kTokenKey, out.token); !r.ok()) return r.error();
  if (auto r = core::ReadString(*doc, kLocalEmailKey, out.localEmail); !r.ok()) return r.error();
  out.token = core::TrimSpaceCopy(out.token);
  out.localEmail = core::TrimSpaceCopy(out.localEmail);
  return out;
}

core::Error newerError(const std::string& path, int64_t version) {
  return core::Error::New(core::Sprintf(kFmtNewer, path, version, kVersion), core::ErrorKind::kConflict);
}

// Writes the one member, or removes the file when the value is blank. Takes the package lock.
core::Result<void> saveMember(const char* key, std::string_view value) {
  std::lock_guard lock(fileMutex());
  auto path = sessionPath();
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r;
  // A newer program's file is neither replaced nor removed; a damaged one is (it holds no session).
  if (auto old = readStored(*path); old.ok() && old->version > kVersion) return newerError(*path, old->version);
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
  auto file = readStored(*path);
  if (!file.ok()) return file.error();
  if (!file->exists) return std::string();
  if (file->version > kVersion) return newerError(*path, file->version);
  if (file->version < kVersion && (!file->token.empty() || !file->localEmail.empty())) {
    // Rewritten in this layout with the old file kept beside it. A failure here loses nothing:
    // the session is restored from the old file and the move is tried again next time.
    const std::string kept = *path + ".v" + std::to_string(file->version);
    if (core::IsFile(kept) || core::WriteFileAtomic(kept, file->text, kFileMode).ok()) {
      const bool token = !file->token.empty();
      (void)core::WriteFileAtomic(*path, encode(token ? kTokenKey : kLocalEmailKey, token ? file->token : file->localEmail),
                                  kFileMode);
    }
  }
  return std::string_view(key) == kTokenKey ? file->token : file->localEmail;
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
