#include <sys/stat.h>

#include <string>

#include "engine/internal/svc/manager_common.hpp"
#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace internal {

bool runsOurProgram(pid_t pid) {
  // The links name the program files; stat through them compares the files, not their names.
  struct stat theirs {}, ours {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &theirs) != 0) return false;
  if (::stat("/proc/self/exe", &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace internal

// Linux desktops run a systemd user manager; it plays the part launchd plays on macOS.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceConfig cfg, ManagerOptions opts) {
  return NewSystemdManager(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
