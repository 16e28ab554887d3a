/*
 * Makes Profile run the macOS steps and counts the online processors once, during start-up, so
 * that later calls reuse the same number.
 */
#include <unistd.h>

#include "pkg/profiler/profiler_internal.hpp"

namespace zelvorant::profiler {

namespace {

int readLogicalCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

[[maybe_unused]] const int g_cpusAtStart = logicalCPUCount();

}  // namespace

int logicalCPUCount() {
  static const int n = readLogicalCPUs();
  return n;
}

core::Result<HardwareProfile> Profile() { return profileMacOS(options{}); }

}  // namespace zelvorant::profiler
