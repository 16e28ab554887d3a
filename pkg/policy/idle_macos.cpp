/*
 * Supplies the macOS idle, power and thermal sources; the Linux folder arguments are ignored.
 */
#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {

Sources DefaultSources(const std::string&, const ThermalDirs&) {
  return Sources{NewIoregIdleSource(), NewPmsetPowerSource(), NewPmsetThermalSource()};
}

}  // namespace zelvorant::policy
