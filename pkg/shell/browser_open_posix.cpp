#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/sys.hpp"
#include "pkg/shell/shell_internal.hpp"

namespace zelvorant::shell {

namespace {

#ifdef __APPLE__
constexpr char kOpener[] = "open";
#else
constexpr char kOpener[] = "xdg-open";
#endif
constexpr char kErrNotWeb[] = "not a web address: %q";
constexpr char kErrOpen[] = "open %s: %s";
constexpr char kErrPage[] = "browser page %s: %s";
constexpr char kPageName[] = "zelvorant-helm-%s.html";
// The browser is sent on at once; no referrer leaves the token to the next page.
constexpr char kPage[] =
    "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<meta http-equiv=\"refresh\" content=\"0;url=%s\"><title>ZELVORANT HELM</title>"
    "<a href=\"%s\">ZELVORANT HELM</a>\n";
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

std::string htmlAttr(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string UserRuntimeDir() {
  // XDG_RUNTIME_DIR is the user's own (0700) on Linux; TMPDIR is per user on macOS.
  for (const char* key : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string dir = core::Getenv(key);
    if (!dir.empty() && core::IsDir(dir)) return dir;
  }
  return "/tmp";
}

core::Result<std::string> WriteOpenerPage(const std::string& dir, const std::string& url) {
  const std::string path = core::JoinPath(dir, core::Sprintf(kPageName, RandomToken().substr(0, 16)));
  // A new file of the user's own: O_EXCL and O_NOFOLLOW refuse a name planted in a shared folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Errorf(kErrPage, path, core::ErrnoText(errno));
  const std::string attr = htmlAttr(url);
  const std::string page = core::Sprintf(kPage, attr, attr);
  std::string_view left = page;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return core::Errorf(kErrPage, path, core::ErrnoText(e));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return core::Errorf(kErrPage, path, core::ErrnoText(e));
  }
  return path;
}

core::Result<void> OpenSystemBrowserFile(const std::string& path) {
  // Only an absolute path: anything else could read as an option or an address to the opener.
  if (!core::HasPrefix(path, "/")) return core::Errorf(kErrOpen, core::Quote(path), "not an absolute path");
  return launchOpener(path);
}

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
