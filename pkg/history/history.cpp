#include "pkg/history/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <map>

#include "pkg/core/files.hpp"
#include "pkg/core/format.hpp"
#include "pkg/core/json.hpp"
#include "pkg/core/log.hpp"
#include "pkg/core/strings.hpp"
#include "pkg/core/sys.hpp"
#include "pkg/localstats/localstats.hpp"

namespace zelvorant::history {

namespace {

constexpr char kAppDirName[] = "zelvorant-helm";
constexpr char kDirName[] = "history";
constexpr char kFilePrefix[] = "history-";
constexpr char kFileSuffix[] = ".log";
constexpr char kLockSuffix[] = ".lock";
constexpr char kHeaderPrefix[] = "zelvorant-history 1 ";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr int kFields = 6;
constexpr char kLogFutureHours[] = "[ZELVORANT] mining history %s: %d hours dated after now kept (clock set ahead?)";
// Far above what a compaction leaves; a larger file is not one this program wrote.
constexpr size_t kMaxReadBytes = size_t{64} << 20;
// A record's counts cover at most one hour of one node: anything larger is damage, an editor's
// slip or a format this version does not know, and would push the sums past int64.
constexpr int64_t kMaxRecordCount = int64_t{1'000'000'000'000};
// Hours whose start in seconds still fits in int64; a report only ever looks at recent ones.
constexpr int64_t kMaxHour = INT64_MAX / kSecondsPerHour - 1;

constexpr char kErrDays[] = "days must be a whole number from 1 to 366";
constexpr char kErrNoUser[] = "no user to keep a history for";
constexpr char kErrOtherFile[] = "history file %s is not this user's history";
constexpr char kErrOpen[] = "open history file %s: %s";
constexpr char kErrWrite[] = "write history file %s: %s";
constexpr char kLogSkipped[] = "history file %s: skipped %d records out of range";

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// FNV-1a: the user key (an email address) never becomes part of a path.
std::string fileKey(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string headerLine(std::string_view key) { return kHeaderPrefix + core::JsonQuote(key) + "\n"; }

std::string recordLine(int64_t hour, const Counts& c) {
  return std::to_string(hour) + " " + std::to_string(c.Tasks) + " " + std::to_string(c.PromptTokens) + " " +
         std::to_string(c.CompletionTokens) + " " + std::to_string(c.ComputeMillis) + " " +
         std::to_string(c.Failures) + "\n";
}

enum class Parsed { kRecord, kNotRecord, kOutOfRange };

// One record line without its newline: a record, a line that is none (torn, foreign), or a record
// whose hour or counts no run of this program can have written.
Parsed parseRecord(std::string_view line, HourEntry& out) {
  int64_t v[kFields];
  const char* p = line.data();
  const char* end = line.data() + line.size();
  for (int i = 0; i < kFields; ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return Parsed::kNotRecord;
      ++p;
    }
    auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec == std::errc::result_out_of_range) return Parsed::kOutOfRange;
    if (ec != std::errc() || next == p) return Parsed::kNotRecord;
    if (i > 0 && v[i] < 0) return Parsed::kNotRecord;
    p = next;
  }
  if (p != end) return Parsed::kNotRecord;
  if (v[0] < 0 || v[0] > kMaxHour) return Parsed::kOutOfRange;
  for (int i = 1; i < kFields; ++i) {
    if (v[i] > kMaxRecordCount) return Parsed::kOutOfRange;
  }
  out.Hour = v[0];
  out.C = Counts{v[1], v[2], v[3], v[4], v[5]};
  return Parsed::kRecord;
}

// Adds up the complete record lines after the header; a torn or foreign line counts for nothing,
// a record out of range is counted in *skipped.
std::map<int64_t, Counts> parseBody(std::string_view body, int* skipped = nullptr) {
  std::map<int64_t, Counts> hours;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    if (nl == std::string_view::npos) break;  // torn last record
    HourEntry e;
    Parsed got = parseRecord(body.substr(0, nl), e);
    if (got == Parsed::kRecord) hours[e.Hour].Add(e.C);
    if (got == Parsed::kOutOfRange && skipped != nullptr) ++*skipped;
    body.remove_prefix(nl + 1);
  }
  return hours;
}

std::string localDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  char buf[16];
  ::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Local midnight of the day `offset` days after the day that holds t (DST-safe through mktime).
int64_t localMidnight(int64_t t, int offset) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += offset;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

void writeCounts(core::JsonWriter& w, const Counts& c) {
  w.Member("tasks", c.Tasks)
      .Member("promptTokens", c.PromptTokens)
      .Member("completionTokens", c.CompletionTokens)
      .Member("tokens", c.Tokens())
      .Member("computeMs", c.ComputeMillis)
      .Member("failures", c.Failures);
}

void writeBuckets(core::JsonWriter& w, std::string_view key, const std::vector<Bucket>& buckets) {
  w.Key(key).BeginArray();
  for (const auto& b : buckets) {
    w.BeginObject().Member("start", b.Start);
    if (!b.Date.empty()) w.Member("date", b.Date);
    writeCounts(w, b.C);
    w.EndObject();
  }
  w.EndArray();
}

void writeTotals(core::JsonWriter& w, std::string_view key, const Counts& c) {
  w.Key(key).BeginObject();
  writeCounts(w, c);
  // One decimal is all a person reads; it also keeps the text stable.
  w.Member("tokensPerSecond", std::floor(c.TokensPerSecond() * 10 + 0.5) / 10);
  w.EndObject();
}

core::Error errnoError(const char* fmt, const std::string& path) {
  return core::Error::New(core::Sprintf(fmt, path, core::ErrnoText(errno)));
}

// An open descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

core::Result<std::string> preadAll(int fd, size_t from, size_t n, const std::string& path) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(kErrOpen, path);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

core::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(kErrWrite, path);
    data.remove_prefix(static_cast<size_t>(r));
  }
  return core::Ok();
}

}  // namespace

int64_t Counts::Tokens() const { return addSaturating(PromptTokens, CompletionTokens); }

double Counts::TokensPerSecond() const {
  if (ComputeMillis <= 0) return 0;
  return static_cast<double>(Tokens()) * 1000.0 / static_cast<double>(ComputeMillis);
}

void Counts::Add(const Counts& c) {
  Tasks = addSaturating(Tasks, c.Tasks);
  PromptTokens = addSaturating(PromptTokens, c.PromptTokens);
  CompletionTokens = addSaturating(CompletionTokens, c.CompletionTokens);
  ComputeMillis = addSaturating(ComputeMillis, c.ComputeMillis);
  Failures = addSaturating(Failures, c.Failures);
}

std::string Report::ToJSON() const {
  core::JsonWriter w;
  w.BeginObject().Member("days", Days).Member("generatedAt", GeneratedAt);
  writeBuckets(w, "hourly", Hourly);
  writeBuckets(w, "daily", Daily);
  writeTotals(w, "last24h", Last24h);
  writeTotals(w, "total", Total);
  w.EndObject();
  return w.Take();
}

core::Result<int> ParseDays(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < kMinDays || v > kMaxDays) {
    return core::Error::New(kErrDays);
  }
  return v;
}

Report Summarize(const std::vector<HourEntry>& entries, int days, int64_t now) {
  Report r;
  r.Days = std::clamp(days, kMinDays, kMaxDays);
  r.GeneratedAt = now;
  const int64_t now_hour = now / kSecondsPerHour;
  for (int64_t h = now_hour - 23; h <= now_hour; ++h) r.Hourly.push_back(Bucket{h * kSecondsPerHour, {}, {}});
  std::vector<int64_t> starts;
  for (int i = r.Days - 1; i >= 0; --i) {
    int64_t s = localMidnight(now, -i);
    starts.push_back(s);
    r.Daily.push_back(Bucket{s, localDate(s), {}});
  }
  const int64_t end = localMidnight(now, 1);
  // Hours are compared before they become seconds: an entry may hold any hour at all.
  const int64_t first_hour = starts.front() / kSecondsPerHour - 1;
  const int64_t last_hour = end / kSecondsPerHour + 1;
  for (const auto& e : entries) {
    if (e.Hour > now_hour - 24 && e.Hour <= now_hour) {
      r.Hourly[static_cast<size_t>(e.Hour - (now_hour - 23))].C.Add(e.C);
      r.Last24h.Add(e.C);
    }
    if (e.Hour < first_hour || e.Hour > last_hour) continue;
    const int64_t t = e.Hour * kSecondsPerHour;
    if (t < starts.front() || t >= end) continue;
    auto it = std::upper_bound(starts.begin(), starts.end(), t);
    r.Daily[static_cast<size_t>(it - starts.begin() - 1)].C.Add(e.C);
    r.Total.Add(e.C);
  }
  return r;
}

core::Result<std::string> Store::dir() const {
  if (!dir_.empty()) return dir_;
  auto cfg = core::UserConfigDir();
  if (!cfg.ok()) return cfg.error();
  return core::JoinPath(core::JoinPath(*cfg, kAppDirName), kDirName);
}

core::Result<std::string> Store::PathFor(std::string_view user) const {
  std::string key = localstats::NormalizeUserKey(user);
  if (key.empty()) return core::Error::New(kErrNoUser);
  auto d = dir();
  if (!d.ok()) return d.error();
  return core::JoinPath(*d, kFilePrefix + fileKey(key) + kFileSuffix);
}

core::Result<std::vector<HourEntry>> Store::Load(std::string_view user) const {
  auto path = PathFor(user);
  if (!path.ok()) return path.error();
  auto text = core::ReadFileCapped(*path, kMaxReadBytes);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return std::vector<HourEntry>{};
    return text.error();
  }
  const std::string header = headerLine(localstats::NormalizeUserKey(user));
  std::string_view body = *text;
  if (body.size() < header.size() && header.compare(0, body.size(), body) == 0) return std::vector<HourEntry>{};
  if (body.substr(0, header.size()) != header) return core::Errorf(kErrOtherFile, *path);
  body.remove_prefix(header.size());
  int skipped = 0;
  std::vector<HourEntry> out;
  for (const auto& [hour, c] : parseBody(body, &skipped)) out.push_back(HourEntry{hour, c});
  if (skipped > 0) core::Logf(kLogSkipped, *path, skipped);
  return out;
}

core::Result<Report> Store::Query(std::string_view user, int days, int64_t now) const {
  auto entries = Load(user);
  if (!entries.ok()) return entries.error();
  return Summarize(*entries, days, now);
}

core::Result<void> Store::Append(std::string_view user, int64_t at, const Counts& c) const {
  const std::string key = localstats::NormalizeUserKey(user);
  if (key.empty()) return core::Ok();
  auto path = PathFor(user);
  if (!path.ok()) return path.error();
  if (auto r = core::MkdirAll(core::DirName(*path), kDirMode); !r.ok()) return r.error();
  auto lock = core::FileLock::Acquire(*path + kLockSuffix);
  if (!lock.ok()) return lock.error();

  Fd f;
  f.fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (f.fd < 0) return errnoError(kErrOpen, *path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errnoError(kErrOpen, *path);
  size_t size = static_cast<size_t>(st.st_size);

  const std::string header = headerLine(key);
  const int64_t hour = at / kSecondsPerHour;
  const std::string record = recordLine(hour, c);
  auto head = preadAll(f.fd, 0, std::min(size, header.size()), *path);
  if (!head.ok()) return head.error();
  if (*head != header) {
    // Only a header torn while the file was created may be replaced; anything else is kept.
    if (header.compare(0, head->size(), *head) != 0) return core::Errorf(kErrOtherFile, *path);
    size = 0;
  }
  if (size == 0) {
    if (::ftruncate(f.fd, 0) != 0) return errnoError(kErrWrite, *path);
    if (::lseek(f.fd, 0, SEEK_SET) < 0) return errnoError(kErrWrite, *path);
    return writeAll(f.fd, header + record, *path);
  }

  if (size >= bounds_.CompactAtBytes) {
    auto all = preadAll(f.fd, 0, size, *path);
    if (!all.ok()) return all.error();
    auto hours = parseBody(std::string_view(*all).substr(header.size()));
    hours[hour].Add(c);
    // Kept relative to the clock, not to the newest record: one record written while the clock
    // was set ahead must not push every real hour out. Such records stay, and are reported.
    const int64_t now_hour =
        (bounds_.Now ? bounds_.Now() : static_cast<int64_t>(::time(nullptr))) / kSecondsPerHour;
    std::string out = header;
    int64_t future = 0;
    for (const auto& [h, counts] : hours) {
      if (h > now_hour + 1) ++future;
      if (h > now_hour - bounds_.KeepHours) out += recordLine(h, counts);
    }
    if (future > 0) core::Logf(kLogFutureHours, *path, future);
    return core::WriteFileAtomic(*path, out, kFileMode);
  }

  // A record torn by a crash ends without its newline: cut it off before adding.
  auto last = preadAll(f.fd, size - 1, 1, *path);
  if (!last.ok()) return last.error();
  if (*last != "\n") {
    size_t keep = header.size();
    const size_t chunk = 4096;
    for (size_t end = size; end > header.size();) {
      size_t from = end > header.size() + chunk ? end - chunk : header.size();
      auto part = preadAll(f.fd, from, end - from, *path);
      if (!part.ok()) return part.error();
      size_t nl = part->rfind('\n');
      if (nl != std::string::npos) {
        keep = from + nl + 1;
        break;
      }
      end = from;
    }
    if (::ftruncate(f.fd, static_cast<off_t>(keep)) != 0) return errnoError(kErrWrite, *path);
    size = keep;
  }
  if (::lseek(f.fd, static_cast<off_t>(size), SEEK_SET) < 0) return errnoError(kErrWrite, *path);
  return writeAll(f.fd, record, *path);
}

}  // namespace zelvorant::history
