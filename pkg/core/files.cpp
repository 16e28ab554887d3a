/*
 * Reads, writes, renames and locks files through POSIX calls and turns failed calls into errors
 * that name the operation and the path. Both write functions push their bytes through writeAll;
 * WriteFileAtomic adds a temporary file, syncs and a rename around it. FileLock owns one
 * descriptor, and the lock lives as long as that descriptor does, so moves hand it over and leave
 * -1 behind. The path helpers at the end work on text alone, while LookPath and MkdirAll combine
 * them with checks on the disk. errno is copied before a cleanup call that could overwrite it.
 */
#include "pkg/core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

#include "pkg/core/format.hpp"
#include "pkg/core/strings.hpp"

namespace zelvorant::core {

namespace {
constexpr char kFmtTooLarge[] = "read %s: file is larger than %d bytes";

// The cause every too-large read carries, so IsFileTooLarge can tell it from other read errors.
const Error& tooLargeSentinel() {
  // Built once, on first use, so the error that ReadFileCapped wraps and the one IsFileTooLarge
  // compares with are the same object.
  static const Error e = Error::New("file is larger than allowed");
  return e;
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // No file this program reads comes near the cap; it only keeps max_bytes + 1 from overflowing.
  return ReadFileCapped(path, SIZE_MAX - 1);
}

// Reads just the end of the file in one block, then splits it into lines. For "one\ntwo\nsix\n"
// (12 bytes) and max_bytes 6, from is 6 and the block is "o\nsix\n"; the cut piece "o" is skipped
// and the result is "six".
Result<std::vector<std::string>> TailLines(const std::string& path, size_t max_lines, size_t max_bytes) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened, for whatever reason, counts as having no lines.
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return Errorf("read %s: cannot tell its size", path);
  const auto cap = static_cast<std::streamoff>(max_bytes);
  const std::streamoff from = size > cap ? size - cap : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; without this the unread rest would stay in
  // the text as zero bytes.
  text.resize(static_cast<size_t>(in.gcount()));
  size_t start = 0;
  if (from > 0) {
    size_t nl = text.find('\n');
    // With no line break in the block it holds no whole line start, so nothing is returned.
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  for (size_t pos = start; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = TrimSpaceCopy(std::string_view(text).substr(pos, end - pos));
    if (!line.empty()) lines.push_back(std::move(line));
    // For a last line without a line break end is text.size(), so pos moves past it and the loop
    // stops.
    pos = end + 1;
  }
  // The limit applies after blank lines are dropped. With 5 lines and max_lines 2 the first 3 are
  // erased, which keeps file order.
  if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  return lines;
}

// Reads in chunks until end of file or until one byte more than the cap has arrived. With a cap of
// 10, a 25-byte file yields 11 bytes at first and is refused; a 10-byte file yields 10, then a
// 1-byte request returns 0 and the content is accepted.
Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the cap is enough to know the file is too large.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same request is made again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return Error::Wrap(Sprintf(kFmtTooLarge, path, static_cast<uint64_t>(max_bytes)), tooLargeSentinel());
    }
  }
  ::close(fd);
  return out;
}

bool IsFileTooLarge(const Error& err) { return IsSame(err, tooLargeSentinel()); }

namespace {
// Repeats write until all bytes are taken, since one call may accept just a part. The descriptor
// stays open on failure too; closing it is the caller's job.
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

// Writes in place: the old content is gone as soon as the file opens, so a failure midway leaves a
// partial file. Use WriteFileAtomic where readers must not see that.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  auto r = writeAll(fd, path, data);
  // close stands first in the condition so it runs even after a failed write; its own error is
  // reported only when the write succeeded, so the first failure wins.
  if (::close(fd) != 0 && r.ok()) return ErrnoError("close", path, errno);
  return r;
}

namespace {
std::string randomSuffix() {
  // One generator per thread needs no lock, and each is seeded on its thread's first use.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  uint64_t v = gen();
  std::string out(12, '0');
  // Each character takes the lowest 4 bits, so 12 characters use 48 of the 64 random bits.
  for (char& c : out) {
    c = kHex[v & 15];
    v >>= 4;
  }
  return out;
}
}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL on a fresh random name: the file gets exactly `mode`, and no other writer shares it.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path + "." + randomSuffix() + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a name clash is worth another random name; other errors, such as a missing folder,
    // would repeat. After 8 clashes the loop gives up with EEXIST.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return ErrnoError("open", tmp, errno);
  auto r = writeAll(fd, tmp, data);
  // The data must reach the disk before the rename does, or a power loss could leave the final
  // name on an empty or partial file.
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
  // The rename lives in the folder's own data: without this a power loss may bring the old file back.
  std::string dir = DirName(path);
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_CLOEXEC);
  // From here on the new content is already at path, even when an error is returned.
  if (dfd < 0) return ErrnoError("open", dir, errno);
  int synced = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  // A folder that cannot be synced (some file systems refuse) still has the new file in place.
  if (synced != 0 && e != EINVAL && e != ENOTSUP) return ErrnoError("sync", dir, e);
  return Ok();
}

// Creates the parents first by calling itself. For "a/b/c" with only "a" present, the call for "a"
// returns at once, then "a/b" and "a/b/c" are made. Parents already created stay when a later step
// fails.
Result<void> MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error::New("mkdir : no such file or directory", ErrorKind::kNotExist);
  if (IsDir(path)) return Ok();
  std::string parent = DirName(path);
  if (parent != path && !parent.empty() && parent != "." && parent != "/") {
    auto r = MkdirAll(parent, mode);
    if (!r.ok()) return r;
  }
  // Another process may create the folder between the check above and this call; that counts as
  // success, but a plain file of that name does not.
  if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && IsDir(path))) {
    return ErrnoError("mkdir", path, errno);
  }
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Ok();
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    // The text is built by hand because it names both paths. ENOENT can mean a missing source or a
    // missing target folder.
    return Error::New("rename " + from + " " + to + ": " + ErrnoError("", "", e).message().substr(2),
                      e == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
  }
  return Ok();
}

// Blocks until the lock is free. The returned object owns the descriptor, and the lock file itself
// stays on disk after release, so later callers lock the same file.
Result<FileLock> FileLock::Acquire(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", lock_path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return ErrnoError("lock", lock_path, e);
  }
  return FileLock(fd);
}

// Both pointers must be valid. A return with *busy still false means a real failure, not a lock
// held elsewhere.
Result<FileLock> FileLock::TryAcquire(const std::string& lock_path, bool* busy, std::string* holder) {
  *busy = false;
  holder->clear();
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", lock_path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved now because the pread and close below may change errno.
    int e = errno;
    if (e == EWOULDBLOCK) {
      *busy = true;
      char buf[128];
      // Reading needs no lock, since flock does not block reads. Text beyond 128 bytes is cut off.
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n > 0) holder->assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ErrnoError("lock", lock_path, e);
  }
  return FileLock(fd);
}

// A reader that takes the first line relies on text ending in a line break: writing "77\n" over
// "12345\n" shows "77\n45\n" for a moment, and its first line is already 77.
Result<void> FileLock::Publish(std::string_view text) {
  if (fd_ < 0) return Error::New("lock file not held");
  // Written before the old content is cut, so a reader sees the new text or a longer old one
  // whose first line is the new text, never an empty file.
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    return ErrnoError("write", "lock file", errno);
  }
  return Ok();
}

// The source is left at -1, so its destructor does not close the descriptor and drop the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // On self-assignment the close below would release the very lock that is to be kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the only descriptor of the open file releases the lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool IsFile(const std::string& path) {
  struct stat st;
  // Devices, pipes and sockets count as files here. A failed stat, for example for lack of
  // permission, gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins with one slash at the seam: "/a/" and "//b" give "/a/b". A b that starts with a slash
// therefore lands under a, except when a is empty and b is returned unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/b" gives "/", and "b" or an empty path gives
// ".". The result is never empty.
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

// The first match in PATH order wins. The file check matters because X_OK also holds for folders
// that may be entered.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && IsFile(name)) return name;
    return ErrnoError("exec:", Quote(name), errno == 0 ? ENOENT : errno);
  }
  std::string path = Getenv("PATH");
  for (const auto& dir : Split(path, ':')) {
    // An empty entry stands for the current folder, so "ls" becomes "./ls".
    std::string cand = JoinPath(dir.empty() ? "." : dir, name);
    if (IsFile(cand) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH", ErrorKind::kNotExist);
}

}  // namespace zelvorant::core
