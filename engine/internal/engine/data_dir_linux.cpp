#include "engine/internal/engine/engine.hpp"

namespace zelvorant::engine {

namespace {
constexpr char kDataSubdir[] = "ZELVORANT/engine";
}

// Linux keeps per-user application data under the XDG configuration folder, like every other
// per-user file of the project.
namespace internal {
core::Result<std::string> platformDataDir() {
  auto base = core::UserConfigDir();
  if (!base.ok()) return base.error();
  return core::JoinPath(*base, kDataSubdir);
}

}  // namespace internal

}  // namespace zelvorant::engine
