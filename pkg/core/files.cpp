#include "pkg/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::core {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Result<void> writeAll(int fd, const std::string& path, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}
}  // namespace

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  auto r = writeAll(fd, path, data);
  if (::close(fd) != 0 && r.ok()) return ErrnoError("close", path, errno);
  return r;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a fresh file gets exactly `mode`, whatever an old one had
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  auto r = writeAll(fd, tmp, data);
  if (r.ok() && ::fsync(fd) != 0) r = ErrnoError("sync", tmp, errno);
  if (::close(fd) != 0 && r.ok()) r = ErrnoError("close", tmp, errno);
  if (!r.ok()) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::New("rename " + tmp + " " + path + ": " + ErrnoError("", "", e).message().substr(2));
  }
  return Ok();
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error::New("mkdir : no such file or directory", ErrorKind::kNotExist);
  if (IsDir(path)) return Ok();
  std::string parent = DirName(path);
  if (parent != path && !parent.empty() && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r.ok()) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && IsDir(path))) {
    return ErrnoError("mkdir", path, errno);
  }
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Ok();
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto k = path.rfind('/');
  if (k == std::string_view::npos) return ".";
  if (k == 0) return "/";
  return std::string(path.substr(0, k));
}

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Error::New("$HOME is not defined");
  if (home[0] != '/') return Error::New("path in $HOME is relative");
  return home;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && IsFile(name)) return name;
    return ErrnoError("exec:", Quote(name), errno == 0 ? ENOENT : errno);
  }
  std::string path = Getenv("PATH");
  for (const auto& dir : Split(path, ':')) {
    std::string cand = JoinPath(dir.empty() ? "." : dir, name);
    if (IsFile(cand) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH", ErrorKind::kNotExist);
}

}  // namespace zelvorant::core
