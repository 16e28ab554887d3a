/*
 * Supplies the macOS side of two platform choices: telling whether a process runs our program
 * file, and picking launchd as the service manager.
 */
#include <libproc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/internal/svc/manager_common.hpp"
#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

namespace internal {

bool runsOurProgram(pid_t pid) {
  char theirs_path[PROC_PIDPATHINFO_MAXSIZE];
  char ours_path[PROC_PIDPATHINFO_MAXSIZE];
  // A process that has gone has no path and gives false, so StopLockHolder sends it no signal.
  if (::proc_pidpath(pid, theirs_path, sizeof theirs_path) <= 0) return false;
  if (::proc_pidpath(::getpid(), ours_path, sizeof ours_path) <= 0) return false;
  struct stat theirs {}, ours {};
  if (::stat(theirs_path, &theirs) != 0 || ::stat(ours_path, &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

}  // namespace internal

std::unique_ptr<ServiceManager> NewServiceManager(ServiceConfig cfg, ManagerOptions opts) {
  return NewLaunchdManager(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
