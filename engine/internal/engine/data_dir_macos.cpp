/*
 * Gives DefaultDataDir its macOS fallback: a fixed subfolder of the user's home, or the home
 * lookup's own error.
 */
#include "engine/internal/engine/engine.hpp"

namespace zelvorant::engine {

namespace {
constexpr char kDataSubdir[] = "Library/Application Support/ZELVORANT/engine";
}

namespace internal {
core::Result<std::string> platformDataDir() {
  auto home = core::UserHomeDir();
  if (!home.ok()) return home.error();
  return core::JoinPath(*home, kDataSubdir);
}

}  // namespace internal

}  // namespace zelvorant::engine
