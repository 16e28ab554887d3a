/*
 * Turns start at login on and off and opens folders, with the platform's paths, file text and
 * opener name taken from internal. The presence of the autostart file is the only state: nothing
 * is cached, so each query looks at the disk again.
 */
#include "pkg/desktop/desktop.hpp"

#include <unistd.h>

namespace zelvorant::desktop {

namespace {
constexpr char kErrNotFolder[] = "not a folder: %s";
constexpr char kErrNotAbsolute[] = "start at login needs the program's full path, not %q";
// The opener may stay until the file manager it started exits: a shell puts it in the background.
// The folder is an argument, never part of the script.
constexpr char kDetach[] = "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &";
}  // namespace

core::Result<std::string> AutostartPath() {
  auto dir = internal::AutostartDir();
  if (!dir.ok()) return dir.error();
  return core::JoinPath(*dir, internal::AutostartFileName());
}

// The qualifier matters: an unqualified call would pick this function again and recurse.
std::string AutostartEntry(const std::string& program) { return internal::AutostartEntry(program); }

bool AutostartEnabled() {
  auto path = AutostartPath();
  // A path that cannot be worked out reads as off, not as an error.
  return path.ok() && core::IsFile(*path);
}

core::Result<void> SetAutostart(bool on, const std::string& program) {
  auto path = AutostartPath();
  if (!path.ok()) return path.error();
  // Turning off comes before the program check, so program may be empty here.
  if (!on) {
    auto r = core::RemoveFile(*path);
    if (!r.ok() && !core::IsNotExist(r.error())) return r.error();
    return core::Ok();
  }
  if (program.empty() || program[0] != '/') return core::Errorf(kErrNotAbsolute, program);
  // The folder may not exist yet, and the write below needs it.
  if (auto r = core::MkdirAll(core::DirName(*path), 0700); !r.ok()) return r.error();
  return core::WriteFileAtomic(*path, internal::AutostartEntry(program), 0644);
}

core::Result<void> OpenFolder(const std::string& path) {
  if (!core::IsDir(path)) return core::Errorf(kErrNotFolder, path);
  auto opener = core::LookPath(internal::FolderOpener());
  if (!opener.ok()) return opener.error();
  core::ProcessOptions launch;
  // After the script, sh takes the next arguments as $0 and $1: the opener and the folder. Quoted
  // in the script, a folder name with spaces stays one argument.
  launch.argv = {"/bin/sh", "-c", kDetach, *opener, path};
  launch.stdout_mode = core::Output::kDiscard;
  auto r = core::RunProcess(core::Context::Background(), launch);
  if (!r.ok()) return r.error();
  // This is the shell's own result; it exits once the opener is in the background, so the opener's
  // status is not part of it.
  if (!r->exit_error.ok()) return r->exit_error;
  return core::Ok();
}

}  // namespace zelvorant::desktop
