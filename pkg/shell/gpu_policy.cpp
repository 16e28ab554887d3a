/*
 * Settles whether the web view composites: a recognised override wins, otherwise software GL or a
 * missing render node means never, with ChooseGPUPolicyHere collecting those two facts for
 * ChooseGPUPolicy, which reads nothing from the machine.
 */
#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kEnvSoftwareGL[] = "LIBGL_ALWAYS_SOFTWARE";
constexpr char kDRIDir[] = "/dev/dri";
constexpr char kRenderNodePrefix[] = "renderD";

bool hasRenderNode() {
  DIR* dir = opendir(kDRIDir);
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    // sizeof counts the closing NUL, so less one it compares seven characters: renderD128 matches,
    // card0 does not.
    if (std::strncmp(e->d_name, kRenderNodePrefix, sizeof kRenderNodePrefix - 1) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}
}  // namespace

GPUPolicy ChooseGPUPolicy(std::string_view override, bool software_gl, bool render_node) {
  std::string value = core::ToLowerASCII(core::TrimSpaceCopy(override));
  if (value == "always") return GPUPolicy::kAlways;
  if (value == "on-demand" || value == "ondemand") return GPUPolicy::kOnDemand;
  if (value == "never") return GPUPolicy::kNever;
  if (software_gl || !render_node) return GPUPolicy::kNever;
  return GPUPolicy::kOnDemand;
}

GPUPolicy ChooseGPUPolicyHere(std::string_view override) {
  std::string soft = core::Getenv(kEnvSoftwareGL);
  // An empty value, 0 or false leaves this false; other text, such as 1, sets it.
  bool software = !soft.empty() && soft != "0" && soft != "false";
  return ChooseGPUPolicy(override, software, hasRenderNode());
}

}  // namespace zelvorant::shell
