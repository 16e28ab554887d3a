#include "engine/internal/svc/svc.hpp"

namespace zelvorant::svc {

std::unique_ptr<ServiceManager> NewServiceManager(ServiceConfig cfg, ManagerOptions opts) {
  return NewLaunchdManager(std::move(cfg), std::move(opts));
}

}  // namespace zelvorant::svc
