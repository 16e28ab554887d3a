#include "pkg/nodeid/nodeid.hpp"

#include <mutex>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/core/uuid.hpp"

namespace zelvorant::nodeid {

namespace {

// Written in upper case on purpose: on a case-insensitive file system it is the same directory as
// the session's "zelvorant-helm".
constexpr char kDirName[] = "ZELVORANT-HELM";
constexpr char kFileName[] = "node_id";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
// The longest accepted form is 45 characters; the rest is room for blanks around it.
constexpr size_t kMaxFileBytes = 4096;
constexpr char kFmtUnreadable[] = "node id file cannot be read: %w";

// The mining start and the device enrolment may both ask first; serialising them keeps one node
// from announcing two identifiers.
std::mutex& ensureMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

core::Result<std::string> Ensure() {
  auto base = core::UserConfigDir();
  if (!base.ok()) return base.error();
  const std::string dir = core::JoinPath(*base, kDirName);
  if (auto r = core::MkdirAll(dir, kDirMode); !r.ok()) return r.error();
  const std::string path = core::JoinPath(dir, kFileName);

  std::lock_guard lock(ensureMutex());
  // Only a missing or malformed file gets a new identifier: replacing one we merely failed to read
  // would make this computer a new node on the network without a word.
  if (auto text = core::ReadFileCapped(path, kMaxFileBytes); text.ok()) {
    std::string_view id = core::TrimSpace(*text);
    if (core::IsUUID(id)) return std::string(id);
  } else if (!core::IsNotExist(text.error())) {
    return core::Errorf(kFmtUnreadable, text.error());
  }
  std::string id = core::NewUUIDv4();
  if (auto r = core::WriteFileAtomic(path, id, kFileMode); !r.ok()) return r.error();
  return id;
}

}  // namespace zelvorant::nodeid
