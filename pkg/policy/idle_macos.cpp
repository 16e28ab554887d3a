#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {

Sources DefaultSources() { return Sources{NewIoregIdleSource(), NewPmsetPowerSource()}; }

}  // namespace zelvorant::policy
