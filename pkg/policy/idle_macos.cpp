#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {

Sources DefaultSources(const std::string&) { return Sources{NewIoregIdleSource(), NewPmsetPowerSource()}; }

}  // namespace zelvorant::policy
