#include "pkg/clientlog/clientlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include "pkg/core/sys.hpp"

namespace zelvorant::clientlog {

namespace {

constexpr char kAppDirName[] = "zelvorant-helm";
constexpr char kLogsDirName[] = "logs";
constexpr char kHidden[] = "[hidden]";
constexpr char kErrNoLogFile[] = "client log: %v — lines go to the terminal only";

struct Rule {
  std::regex pattern;
  std::string replacement;
};

const std::vector<Rule>& rules() {
  // Never destroyed: a thread that outlives main (a give-back under its own deadline) may still log.
  static const std::vector<Rule>& kRules = *new std::vector<Rule>([] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    const std::string h = kHidden;
    return std::vector<Rule>{
        // Authorization: Bearer <token>
        {std::regex(R"((bearer\s+)[^\s"',;]+)", icase), "$1" + h},
        // "session_token": "...", "password":"...", "apiSecret": "..." (JSON, escaped quotes included)
        {std::regex(R"re(("[a-z_]*(?:token|password|passwd|secret)[a-z_]*"\s*:\s*")(?:[^"\\]|\\.)*")re", icase),
         "$1" + h + "\""},
        // token=..., password=..., ZELVORANT_PASSWORD=...
        {std::regex(R"(([a-z_]*(?:token|password|passwd|secret)[a-z_]*=)[^\s&"',;]+)", icase), "$1" + h},
        // scheme://user:password@host
        {std::regex(R"(([a-z][a-z0-9+.-]*://[^/\s:@]*:)[^@\s/]+@)", icase), "$1" + h + "@"},
    };
  }());
  return kRules;
}

}  // namespace

core::Result<std::string> LogsDir() {
  auto base = core::UserConfigDir();
  if (!base.ok()) return base.error();
  return core::JoinPath(core::JoinPath(*base, kAppDirName), kLogsDirName);
}

std::string Scrub(std::string_view line) {
  std::string out(line);
  for (const auto& rule : rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  return out;
}

core::Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& dir, uint64_t rotate_bytes) {
  if (auto r = core::MkdirAll(dir, 0700); !r.ok()) return r.error();
  // An existing folder made by an older client keeps no wider rights than the files in it.
  ::chmod(dir.c_str(), 0700);
  std::shared_ptr<LogFile> f(new LogFile(dir, rotate_bytes));
  core::MutexLock lock(f->mu_);
  if (auto r = f->openLocked(); !r.ok()) return r.error();
  return f;
}

LogFile::~LogFile() {
  core::MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

core::Result<void> LogFile::openLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return core::Errorf("open %s: %s", path_, core::ErrnoText(errno));
  ::fchmod(fd_, 0600);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return core::Ok();
}

void LogFile::rotateLocked() {
  // Another process may have rotated already: then its fresh file is the one to follow.
  struct stat mine {}, named {};
  const bool same = ::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
                    mine.st_dev == named.st_dev;
  if (same) {
    for (int i = kKeep - 1; i >= 1; --i) {
      std::string from = path_ + "." + std::to_string(i), to = path_ + "." + std::to_string(i + 1);
      if (core::IsFile(from)) (void)core::RenameFile(from, to);
    }
    (void)core::RenameFile(path_, path_ + ".1");
  }
  (void)openLocked();
}

void LogFile::Write(std::string_view line) {
  std::string text = Scrub(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  core::MutexLock lock(mu_);
  if (fd_ < 0) return;
  if (size_ + text.size() > limit_) rotateLocked();
  if (fd_ < 0) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  size_ += text.size();
}

void Attach(const std::shared_ptr<LogFile>& file, core::Logger& logger, core::Logger::Sink terminal) {
  logger.SetSink([file, terminal = std::move(terminal)](std::string_view line) {
    if (terminal) terminal(Scrub(line));
    file->Write(line);
  });
}

std::shared_ptr<LogFile> Start(core::LogLevel level) {
  core::StdLogger().SetLevel(level);
  auto dir = LogsDir();
  auto file = dir.ok() ? LogFile::Open(*dir) : core::Result<std::shared_ptr<LogFile>>(dir.error());
  if (!file.ok()) {
    core::Logf(kErrNoLogFile, file.error());
    return nullptr;
  }
  Attach(*file, core::StdLogger(), core::Logger::FdSink(STDERR_FILENO));
  return *file;
}

}  // namespace zelvorant::clientlog
