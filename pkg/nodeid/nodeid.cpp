#include "pkg/nodeid/nodeid.hpp"

#include <mutex>

#include "pkg/core/files.hpp"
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
  if (auto text = core::ReadFile(path); text.ok()) {
    std::string_view id = core::TrimSpace(*text);
    if (core::IsUUID(id)) return std::string(id);
  }
  std::string id = core::NewUUIDv4();
  if (auto r = core::WriteFileAtomic(path, id, kFileMode); !r.ok()) return r.error();
  return id;
}

}  // namespace zelvorant::nodeid
