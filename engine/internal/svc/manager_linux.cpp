#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

// Linux desktops run a systemd user manager; it plays the part launchd plays on macOS.
std::unique_ptr<ServiceManager> NewServiceManager(ServiceConfig cfg, ManagerOptions opts) {
  return NewSystemdManager(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
