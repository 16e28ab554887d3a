#include <sched.h>
#include <unistd.h>

#include "pkg/profiler/profiler_internal.hpp"

namespace zelvorant::profiler {

namespace {

// The processors this process may run on, as the scheduler allows them.
int readLogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

[[maybe_unused]] const int g_cpusAtStart = logicalCPUCount();

}  // namespace

int logicalCPUCount() {
  static const int n = readLogicalCPUs();
  return n;
}

core::Result<HardwareProfile> Profile() { return profileLinux(options{}); }

}  // namespace zelvorant::profiler
