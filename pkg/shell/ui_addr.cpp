/*
 * Checks that an address names this machine before reading its port, so a foreign host is reported
 * as such even if its port is bad too.
 */
#include <charconv>

#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {
constexpr char kNotLoopback[] =
    "ZELVORANT_UI_ADDR must be a loopback address, 127.0.0.1:PORT or localhost:PORT (0 for any port), not %q";
constexpr char kBadPort[] = "ZELVORANT_UI_ADDR has no valid port: %q";
}  // namespace

core::Result<int> LoopbackUIPort(std::string_view addr) {
  // Splitting at the last colon gives "[::]:8090" the host "[::]", which is then refused.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return core::Errorf(kNotLoopback, addr);
  // The bridge hands control of the node to whoever reaches it; only this machine may.
  std::string host = core::ToLowerASCII(addr.substr(0, colon));
  if (host != "127.0.0.1" && host != "localhost") return core::Errorf(kNotLoopback, addr);
  std::string_view text = addr.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first non-digit, so the end check rejects "80x"; 70000 parses but
  // exceeds the range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return core::Errorf(kBadPort, addr);
  }
  return port;
}

}  // namespace zelvorant::shell
