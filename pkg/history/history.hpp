#pragma once
// Per-user mining history: for each hour, tasks credited, prompt and completion tokens, compute time
// and failures, kept in <config dir>/zelvorant-helm/history/<hash of the user key>.log.
//
// Format: text, one line per record, appended whole with one write:
//   zelvorant-history 1 "<normalised user key>"          (first line; a hash collision shows here)
//   <unix hour> <tasks> <prompt tokens> <completion tokens> <compute ms> <failures>
// Each credit or failure appends one record for its hour; readers add the records of an hour up,
// saturating at the int64 limit. A record no run can have written (an hour whose start in seconds
// does not fit, a count above 10^12) is skipped, with one log line per read.
// A line is ~30 bytes, cheaper than a fixed binary record of six 64-bit numbers (48 bytes), and a
// torn write is plain to see: the last line lacks its newline. It is ignored when read and cut off
// by the next append. When the file passes a size bound, an append rewrites it (temporary file and
// rename) with one record per hour for the last year only.
//
// Thread safety: every append holds an advisory lock on the file's ".lock" companion, which orders
// appends from threads of this and other processes of the same user. Reads take no lock: appends
// are whole lines and a compaction is a rename, so a reader sees at worst a torn last line.

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/error.hpp"

namespace zelvorant::history {

inline constexpr int kMinDays = 1;
inline constexpr int kMaxDays = 366;
inline constexpr int kDefaultDays = 30;
inline constexpr int64_t kSecondsPerHour = 3600;

struct Counts {
  int64_t Tasks = 0;  // credited
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t ComputeMillis = 0;
  int64_t Failures = 0;

  int64_t Tokens() const;  // saturates at the int64 limit
  // Tokens per second of compute; 0 without compute time.
  double TokensPerSecond() const;
  void Add(const Counts& c);
  bool operator==(const Counts&) const = default;
};

// One hour's figures; Hour is the Unix time divided by 3600.
struct HourEntry {
  int64_t Hour = 0;
  Counts C;
  bool operator==(const HourEntry&) const = default;
};

struct Bucket {
  int64_t Start = 0;  // Unix seconds
  std::string Date;   // daily buckets: the local date, YYYY-MM-DD
  Counts C;
};

// What the history command and the dashboard show.
struct Report {
  int Days = kDefaultDays;
  int64_t GeneratedAt = 0;     // Unix seconds
  std::vector<Bucket> Hourly;  // the last 24 hours, oldest first, the current hour last
  std::vector<Bucket> Daily;   // the last Days local days, oldest first, today last
  Counts Last24h;
  Counts Total;  // over the Daily buckets

  // {"days":…,"generatedAt":…,"hourly":[bucket…],"daily":[bucket…],"last24h":totals,"total":totals}
  // bucket: {"start":…,("date":…,)"tasks":…,"promptTokens":…,"completionTokens":…,"tokens":…,
  // "computeMs":…,"failures":…}; totals: the same counts plus "tokensPerSecond".
  std::string ToJSON() const;
};

struct Bounds {
  int64_t KeepHours = int64_t{kMaxDays} * 24;  // a compaction drops hours older than this
  size_t CompactAtBytes = size_t{2} << 20;     // an append past this size compacts first
  std::function<int64_t()> Now;                 // Unix seconds for a compaction; empty: the clock
};

// "days" as given on the command line or by the interface: a whole number from 1 to 366.
[[nodiscard]] core::Result<int> ParseDays(std::string_view text);

// The buckets of the report for `now` (Unix seconds) in the local time zone, from merged entries.
Report Summarize(const std::vector<HourEntry>& entries, int days, int64_t now);

class Store {
 public:
  // dir empty: <config dir>/zelvorant-helm/history, looked up at every call.
  explicit Store(std::string dir = {}, Bounds bounds = {}) : dir_(std::move(dir)), bounds_(bounds) {}

  // Adds c to the hour of at (Unix seconds) for the user (any spelling of the email; normalised
  // like the totals). A blank user writes nothing.
  [[nodiscard]] core::Result<void> Append(std::string_view user, int64_t at, const Counts& c) const;
  // The user's hours, one entry each, oldest first. No file: empty.
  [[nodiscard]] core::Result<std::vector<HourEntry>> Load(std::string_view user) const;
  // Load, then Summarize.
  [[nodiscard]] core::Result<Report> Query(std::string_view user, int days, int64_t now) const;
  // The user's file; fails when the configuration directory is unknown or the user is blank.
  [[nodiscard]] core::Result<std::string> PathFor(std::string_view user) const;

 private:
  core::Result<std::string> dir() const;

  const std::string dir_;
  const Bounds bounds_;
};

}  // namespace zelvorant::history
