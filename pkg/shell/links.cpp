#include <glib.h>

#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kInterfaceScheme[] = "zv";
// The system's handler for addresses; it decides which program opens them.
constexpr char kOpener[] = "xdg-open";
// Schemes handed on. Others (file:, javascript:, data:, custom handlers) are refused: a page must
// not make the system open local files or programs.
constexpr const char* kExternalSchemes[] = {"http", "https", "mailto", "tel"};
constexpr char kErrOpen[] = "open %s: %s";
}  // namespace

LinkTarget ClassifyLink(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return LinkTarget::kRefuse;
  std::string scheme = core::ToLowerASCII(uri.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return LinkTarget::kRefuse;
  }
  if (scheme == kInterfaceScheme) return LinkTarget::kView;
  for (const char* s : kExternalSchemes) {
    if (scheme == s) return LinkTarget::kExternal;
  }
  return LinkTarget::kRefuse;
}

core::Result<void> OpenExternal(const std::string& uri) {
  if (ClassifyLink(uri) != LinkTarget::kExternal) return core::Errorf(kErrOpen, core::Quote(uri), "not a web, mail or telephone address");
  // Spawned without a shell and without waiting: GLib reaps the opener (it may stay as long as the
  // program it started), so it is never left as this process's zombie.
  const gchar* argv[] = {kOpener, uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    std::string msg = err ? err->message : "cannot start " + std::string(kOpener);
    if (err) g_error_free(err);
    return core::Errorf(kErrOpen, core::Quote(uri), msg);
  }
  return core::Ok();
}

}  // namespace zelvorant::shell
