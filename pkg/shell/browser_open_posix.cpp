#include "pkg/shell/shell.hpp"

namespace zelvorant::shell {

namespace {

#ifdef __APPLE__
constexpr char kOpener[] = "open";
#else
constexpr char kOpener[] = "xdg-open";
#endif
constexpr char kErrNotWeb[] = "not a web address: %q";
constexpr char kErrOpen[] = "open %s: %s";
// The opener may stay until the browser it started exits; a shell puts it in the background and
// leaves at once, so the opener is nobody's child to wait for. The address is an argument, never
// part of the script.
constexpr char kDetach[] = "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &";

}  // namespace

namespace {

core::Result<void> launchOpener(const std::string& address) {
  auto opener = core::LookPath(kOpener);
  if (!opener.ok()) return opener.error();
  core::ProcessOptions launch;
  launch.argv = {"/bin/sh", "-c", kDetach, *opener, address};
  launch.stdout_mode = core::Output::kDiscard;
  auto r = core::RunProcess(core::Context::Background(), launch);
  if (!r.ok()) return r.error();
  if (!r->exit_error.ok()) return r->exit_error;
  return core::Ok();
}

}  // namespace

core::Result<void> OpenSystemBrowser(const std::string& url) {
  // Anything but a web address would be a file or an application to the opener.
  if (!core::HasPrefix(url, "http://") && !core::HasPrefix(url, "https://")) return core::Errorf(kErrNotWeb, url);
  return launchOpener(url);
}

core::Result<void> OpenExternal(const std::string& uri) {
  if (ClassifyLink(uri) != LinkTarget::kExternal) {
    return core::Errorf(kErrOpen, core::Quote(uri), "not a web, mail or telephone address");
  }
  if (auto r = launchOpener(uri); !r.ok()) return core::Errorf(kErrOpen, core::Quote(uri), r.error().message());
  return core::Ok();
}

}  // namespace zelvorant::shell
