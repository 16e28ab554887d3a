/*
 * Merges the embedded defaults and up to two .env files into one map, then copies it into the
 * process environment. Init passes the real sources to initFrom, which also accepts substitutes.
 * Later merges overwrite earlier ones, so sources are taken from weakest to strongest, and the
 * environment is touched only after all are merged.
 */
#include "pkg/envloader/envloader.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/log.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/envloader/loader.hpp"

namespace zelvorant::envloader {

namespace {
constexpr char kParseDefaults[] = "parse embedded defaults: %w";
constexpr char kSetenv[] = "setenv %s: %w";
constexpr char kDotenvName[] = ".env";
constexpr char kLogSkipped[] = "envloader: %s";

core::Result<void> setVariable(const std::string& key, const std::string& value) {
  // The C call would silently cut a value at a NUL byte; refuse it instead, as for a bad key.
  if (key.empty() || value.find('\0') != std::string::npos) return core::ErrnoError("setenv", "", EINVAL);
  if (::setenv(key.c_str(), value.c_str(), 1) != 0) return core::ErrnoError("setenv", "", errno);
  return core::Ok();
}
}  // namespace

void mergeFile(const std::string& path, Merged& merged, const Report& report) {
  auto pairs = ReadDotenvFile(path, report);
  // An unreadable file leaves the map as it was, which makes both .env files optional.
  if (!pairs.ok()) return;
  for (auto& [k, v] : *pairs) merged[k] = std::move(v);
}

core::Result<std::string> exeDir() {
  auto exe = core::ExecutablePath();
  if (!exe.ok()) return exe.error();
  std::string path = *exe;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::ErrnoError("getwd", "", errno);
    path = core::JoinPath(cwd, path);
  }
  char real[PATH_MAX];
  // Resolving links means the .env is looked for beside the real binary, not beside a link to it.
  if (::realpath(path.c_str(), real) == nullptr) return core::ErrnoError("lstat", path, errno);
  return core::DirName(real);
}

core::Result<void> initFrom(const Sources& sources) {
  auto defaults = ParseDotenv(sources.defaults);
  if (!defaults.ok()) return core::Errorf(kParseDefaults, defaults.error());
  Merged merged(defaults->begin(), defaults->end());
  Report report = sources.report ? sources.report : [](const std::string& msg) { core::Logf(kLogSkipped, msg); };
  if (sources.exeDir) {
    if (auto dir = sources.exeDir(); dir.ok()) mergeFile(core::JoinPath(*dir, kDotenvName), merged, report);
  }
  mergeFile(kDotenvName, merged, report);
  for (const auto& [key, value] : merged) {
    // Only a non-blank value blocks the merged one: " \t " is replaced, while " o s " stays with
    // its outer blanks.
    if (!core::TrimSpace(core::Getenv(key.c_str())).empty()) continue;
    if (auto r = setVariable(key, value); !r.ok()) return core::Errorf(kSetenv, key, r.error());
  }
  return core::Ok();
}

core::Result<void> Init() { return initFrom({EmbeddedDefaults(), exeDir, nullptr}); }

}  // namespace zelvorant::envloader
