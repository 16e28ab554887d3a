#include <cctype>

#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kInterfaceScheme[] = "zv";
// Schemes handed on. Others (file:, javascript:, data:, custom handlers) are refused: a page must
// not make the system open local files or programs.
constexpr const char* kExternalSchemes[] = {"http", "https", "mailto", "tel"};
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

}  // namespace zelvorant::shell
