/*
 * Checks the history store at two levels: fixture tests drive Store against real files in a
 * temporary directory, and the summary tests hand entries straight to Summarize, with no file
 * involved. The file tests mostly plant a file by hand at the path the store itself reports, run
 * Append, Load or Query, then compare the parsed hours or the exact bytes left behind. Days are
 * cut in local time, so tests that depend on them set a zone before they compute a timestamp or
 * ask for a report. The compaction tests also inject a clock through Bounds, because what is
 * dropped depends on the current hour.
 */
#include "pkg/history/history.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::history {
namespace {

// Mixed case, while the headers written below are lower case: a planted file is accepted only if
// the store normalises the user first.
constexpr char kUser[] = "Ada@Example.com";
constexpr int64_t kH = kSecondsPerHour;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and root_ is copied from it only afterwards.
    std::string tmpl = ::testing::TempDir() + "history_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The file name is derived from the user, so tests ask the store for it instead of building it
  // themselves.
  std::string path(const Store& s) {
    auto p = s.PathFor(kUser);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : std::string();
  }
  static std::string read(const std::string& p) {
    auto t = core::ReadFile(p);
    EXPECT_TRUE(t.ok()) << p;
    return t.ok() ? *t : std::string();
  }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  static void write(const std::string& p, const std::string& text) {
    ASSERT_TRUE(core::WriteFile(p, text, 0600).ok());
  }

  std::string root_;
};

using testsupport::ZoneGuard;

TEST_F(HistoryTest, AppendsAddUpPerHourUnderTheNormalisedUser) {
  Store s(root_);
  // 120 seconds into hour 1,000,000. Adding 1000 gives second 1120, still the same hour; adding kH
  // moves to hour 1,000,001.
  const int64_t t = 1'000'000 * kH + 120;
  ASSERT_TRUE(s.Append(kUser, t, {1, 10, 20, 1500, 0}).ok());
  ASSERT_TRUE(s.Append("  ada@example.COM ", t + 1000, {1, 5, 5, 500, 0}).ok());
  ASSERT_TRUE(s.Append(kUser, t + kH, {0, 0, 0, 0, 1}).ok());
  ASSERT_TRUE(s.Append("", t, {1, 1, 1, 1, 0}).ok());  // no user: nothing written

  auto got = s.Load(kUser);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<HourEntry> want = {{1'000'000, {2, 15, 25, 2000, 0}}, {1'000'001, {0, 0, 0, 0, 1}}};
  EXPECT_EQ(*got, want);

  const std::string p = path(s);
  EXPECT_EQ(p.find("example"), std::string::npos) << "the email must not become part of the path: " << p;
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Three appends leave three lines, two of them for the same hour: merging is done by the reader,
  // not by Append.
  EXPECT_EQ(read(p),
            "zelvorant-history 1 \"ada@example.com\"\n"
            "1000000 1 10 20 1500 0\n1000000 1 5 5 500 0\n1000001 0 0 0 0 1\n");

  // A user without a file is an empty history, not an error.
  auto other = s.Load("bob@example.com");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

// A crash in the middle of a write leaves a torn last record (or a torn header in a new file): it
// reads as absent and the next append cuts it off before adding its own line.
TEST_F(HistoryTest, TornLastRecordIsIgnoredAndCutOffByTheNextAppend) {
  const std::string header = "zelvorant-history 1 \"ada@example.com\"\n";
  struct Case {
    const char* name;
    std::string before;
    std::vector<HourEntry> loaded;
    std::string after;  // once 7 0 0 0 0 1 has been appended for hour 9
  };
  // What decides is the final newline. "6 1 2" has none, so it is cut off; "x y" has one, so Load
  // skips it but Append leaves it in place. In the long case the last newline lies 6000 bytes
  // before the end, so looking at a short tail would not find it. With a torn header or an empty
  // file no complete line is left, and the append has to write the header again.
  const std::vector<Case> cases = {
      {"torn record", header + "5 1 2 3 4 0\n6 1 2", {{5, {1, 2, 3, 4, 0}}}, header + "5 1 2 3 4 0\n9 0 0 0 0 1\n"},
      {"torn long record", header + "5 1 2 3 4 0\n" + std::string(6000, '7'), {{5, {1, 2, 3, 4, 0}}},
       header + "5 1 2 3 4 0\n9 0 0 0 0 1\n"},
      {"torn first record", header + "5 1", {}, header + "9 0 0 0 0 1\n"},
      {"torn header", header.substr(0, 11), {}, header + "9 0 0 0 0 1\n"},
      {"empty file", "", {}, header + "9 0 0 0 0 1\n"},
      {"damaged complete line kept", header + "x y\n5 1 2 3 4 0\n", {{5, {1, 2, 3, 4, 0}}},
       header + "x y\n5 1 2 3 4 0\n9 0 0 0 0 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, which works only because c is a reference into
    // the vector. It gives each case its own directory, so no case sees another's file.
    Store s(root_ + "/" + std::to_string(&c - cases.data()));
    const std::string p = path(s);
    // The file is planted before any Append has run, so its directory must be created here.
    ASSERT_TRUE(core::MkdirAll(core::DirName(p), 0700).ok());
    write(p, c.before);
    auto got = s.Load(kUser);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.loaded);
    ASSERT_TRUE(s.Append(kUser, 9 * kH + 59, {0, 0, 0, 0, 1}).ok());
    EXPECT_EQ(read(p), c.after);
  }
}

// A damaged or edited file may hold records no run can have written: they are skipped with one log
// line per read, and the figures that remain add up without passing the int64 limit.
TEST_F(HistoryTest, RecordsOutOfRangeAreSkippedAndSumsSaturate) {
  ZoneGuard tz("UTC0");
  // Day 20,000 at 05:00:30 UTC, which is hour 480,005.
  const int64_t now = 20'000 * 24 * kH + 5 * kH + 30;
  const std::string hour = std::to_string(now / kH);
  const std::string header = "zelvorant-history 1 \"ada@example.com\"\n";
  Store s(root_);
  const std::string p = path(s);
  ASSERT_TRUE(core::MkdirAll(root_, 0700).ok());
  write(p, header + hour + " 1 10 20 1000 0\n" +                            //
               "9223372036854775807 1 0 0 0 0\n" +                           // hour past any date
               "99999999999999999999 1 0 0 0 0\n" +                          // hour past int64
               hour + " 1 9223372036854775807 9223372036854775807 0 0\n" +  // tokens no task makes
               hour + " 1 1000000000001 0 0 0\n" +                          // just above the bound
               hour + " 1 1000000000000 1000000000000 1 0\n");              // at the bound: kept
  // The capture has to be in place before Query, since the skipped records are logged during the
  // read.
  testsupport::LogCapture log(core::StdLogger());
  auto r = s.Query(kUser, 30, now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only the first and last records count: 1 + 1 tasks, and 30 + 2 × 10^12 tokens. Both lie in the
  // current hour, so the 24-hour sum equals the total.
  EXPECT_EQ(r->Total.Tasks, 2);
  EXPECT_EQ(r->Total.Tokens(), 2'000'000'000'030);
  EXPECT_EQ(r->Last24h, r->Total);
  EXPECT_EQ(log.Count("skipped 4 records out of range"), 1u) << log.Text();
  EXPECT_EQ(log.Lines().size(), 1u) << log.Text();

  // Entries handed over directly are not checked: the sums stop at the limit instead of wrapping.
  const Counts huge{INT64_MAX, INT64_MAX, INT64_MAX, 1, INT64_MAX};
  EXPECT_EQ(huge.Tokens(), INT64_MAX);
  // The first two hours do not fit in an int64 once turned into seconds, so they must not disturb
  // the result. The other two are 05:00 and 04:00 of the same day, and adding them would pass the
  // limit.
  Report direct = Summarize({{INT64_MAX, huge}, {INT64_MIN, huge}, {now / kH, huge}, {now / kH - 1, huge}}, 30, now);
  EXPECT_EQ(direct.Total.Tasks, INT64_MAX);
  EXPECT_EQ(direct.Total.Tokens(), INT64_MAX);
  EXPECT_EQ(direct.Last24h.Failures, INT64_MAX);
  auto doc = core::ParseJson(direct.ToJSON());
  ASSERT_TRUE(doc.ok());
  // The limit must come through as an exact integer; a double would round it up to 2^63.
  EXPECT_EQ((*doc)["total"]["tokens"], INT64_MAX);
  EXPECT_GT((*doc)["total"]["tokensPerSecond"].get<double>(), 0);
}

// The header names someone else, as after a hash collision. Load and Append must both fail, and
// the bytes must stay as they were, or one user's figures would mix with another's.
TEST_F(HistoryTest, AnotherUsersFileIsLeftAlone) {
  Store s(root_);
  const std::string p = path(s);
  ASSERT_TRUE(core::MkdirAll(root_, 0700).ok());
  const std::string foreign = "zelvorant-history 1 \"eve@example.com\"\n5 1 2 3 4 0\n";
  write(p, foreign);
  EXPECT_FALSE(s.Load(kUser).ok());
  auto r = s.Append(kUser, 9 * kH, {1, 1, 1, 1, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is not this user's history"), std::string::npos) << r.error().message();
  EXPECT_EQ(read(p), foreign);
}

// Past the size bound an append rewrites the file with one line per hour, and only the hours of
// the kept span ending at the newest; the file never grows far past the bound.
TEST_F(HistoryTest, CompactionMergesHoursAndDropsThoseBeyondTheBound) {
  int64_t now = 29 * kH;
  // The clock captures now by reference, so the loop further down can move it forward without a
  // new Store.
  Store s(root_, Bounds{/*KeepHours=*/10, /*CompactAtBytes=*/600, [&] { return now; }});
  const std::string header = "zelvorant-history 1 \"ada@example.com\"\n";
  std::string text = header;
  // 87 lines come to about 1300 bytes, well past the bound of 600, so the first append compacts.
  for (int64_t h = 0; h < 29; ++h) {
    for (int i = 0; i < 3; ++i) text += std::to_string(h) + " 1 2 3 100 0\n";
  }
  text += "28 1";  // torn
  const std::string p = path(s);
  ASSERT_TRUE(core::MkdirAll(root_, 0700).ok());
  write(p, text);
  ASSERT_TRUE(s.Append(kUser, 29 * kH, {1, 2, 3, 100, 0}).ok());
  std::string want = header;
  // With the clock at hour 29 and 10 hours kept, 20 is the oldest hour left. Its three lines of 1
  // 2 3 100 merge into 3 6 9 300. The new record follows the rewrite as a line of its own.
  for (int64_t h = 20; h < 29; ++h) want += std::to_string(h) + " 3 6 9 300 0\n";
  want += "29 1 2 3 100 0\n";
  EXPECT_EQ(read(p), want);
  struct stat st {};
  // The rewrite puts a new file in place, so the owner-only mode has to be checked again.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 0; i < 300; ++i) {
    // Twenty appends per hour, so the clock runs from hour 30 to hour 44.
    now = (30 + i / 20) * kH;
    ASSERT_TRUE(s.Append(kUser, now, {1, 2, 3, 100, 0}).ok());
    // The size is tested before the new line is added, so the file may pass the bound by one
    // record; 40 bytes leave room for that.
    ASSERT_LT(read(p).size(), 600u + 40u) << i;
  }
  auto got = s.Load(kUser);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->back().Hour, 30 + 299 / 20);
  EXPECT_GT(got->front().Hour, got->back().Hour - 10);
}

// One record written while the clock was a year ahead neither wipes the real hours nor is lost.
TEST_F(HistoryTest, CompactionKeepsHoursRelativeToNowNotToAFutureRecord) {
  const int64_t now = 1000000 * kH;
  // The planted file is already over 100 bytes, so the single append below compacts it.
  Store s(root_, Bounds{/*KeepHours=*/10, /*CompactAtBytes=*/100, [&] { return now; }});
  const std::string header = "zelvorant-history 1 \"ada@example.com\"\n";
  std::string text = header;
  text += std::to_string(now / kH - 30) + " 1 2 3 100 0\n";  // beyond the bound: goes
  for (int64_t h = now / kH - 5; h < now / kH; ++h) text += std::to_string(h) + " 1 2 3 100 0\n";
  text += std::to_string(now / kH + 365 * 24) + " 1 2 3 100 0\n";  // the clock was set ahead
  const std::string p = path(s);
  ASSERT_TRUE(core::MkdirAll(root_, 0700).ok());
  write(p, text);
  ASSERT_TRUE(s.Append(kUser, now, {1, 2, 3, 100, 0}).ok());
  auto got = s.Load(kUser);
  ASSERT_TRUE(got.ok());
  std::vector<int64_t> hours;
  for (const auto& e : *got) hours.push_back(e.Hour);
  std::vector<int64_t> want;
  // The cutoff is counted from the clock, hour 1,000,000: 999,970 goes, while 999,995 onwards and
  // the future hour 1,008,760 stay. Counted from the newest record, it would drop every real hour.
  for (int64_t h = now / kH - 5; h <= now / kH; ++h) want.push_back(h);
  want.push_back(now / kH + 365 * 24);
  EXPECT_EQ(hours, want);
}

// Several processes of the same user append at once; none loses another's records.
TEST_F(HistoryTest, ConcurrentProcessesKeepEveryRecord) {
  constexpr int kProcs = 4, kEach = 50;
  // Small bound: compactions happen too; the clock stands just after the hours written.
  Store s(root_, Bounds{int64_t{kMaxDays} * 24, 1500, [] { return 7 * kH; }});
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The child reports through its exit code. A failed ASSERT here would return from the test
        // body and run TearDown in the child, deleting the directory its siblings still write to.
        if (!s.Append(kUser, (i % 7) * kH, {1, 1, 2, 10, 0}).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto got = s.Load(kUser);
  ASSERT_TRUE(got.ok());
  Counts sum;
  for (const auto& e : *got) sum.Add(e.C);
  // 4 × 50 appends must give 200 tasks, 200 and 400 tokens and 2000 ms, however the lines were
  // merged.
  EXPECT_EQ(sum, (Counts{kProcs * kEach, kProcs * kEach, 2 * kProcs * kEach, 10 * kProcs * kEach, 0}));
}

// Month and day count from 1. mktime reads the process time zone, so the zone must be set before
// this is called.
int64_t localTime(int year, int mon, int day, int hour, int min) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  // -1 lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

// Hours fall into the local day that holds them, across midnight and a daylight-saving change
// (US Eastern: 2026-03-08 has 23 hours, 2026-11-01 has 25).
TEST(HistorySummary, HoursFallIntoTheirLocalDay) {
  // Must precede the table, whose initialisers already call localTime. The rule is spelled out in
  // the string, so no installed zone data is needed.
  ZoneGuard tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* name;
    int64_t now;
    std::vector<int64_t> at;             // one credited task of 10 tokens each
    std::vector<std::string> wantDates;  // dates of the last 3 days
    std::vector<int64_t> wantTasks;      // per day
    int64_t want24h;
  };
  // In the first case the 24 hourly buckets run from 10:00 on the 9th to 09:00 on the 10th. 09:59
  // counts although it is later than now, because its hour is the current one; midnight on the 8th
  // is in the daily buckets only, and 23:59 on the 7th in neither.
  const std::vector<Case> cases = {
      {"across midnight", localTime(2026, 6, 10, 9, 0),
       {localTime(2026, 6, 9, 23, 30), localTime(2026, 6, 10, 0, 30), localTime(2026, 6, 8, 0, 0),
        localTime(2026, 6, 7, 23, 59), localTime(2026, 6, 10, 9, 59)},
       {"2026-06-08", "2026-06-09", "2026-06-10"}, {1, 1, 2}, 3},
      {"spring forward", localTime(2026, 3, 9, 1, 0),
       {localTime(2026, 3, 8, 0, 30), localTime(2026, 3, 8, 23, 30), localTime(2026, 3, 9, 0, 10)},
       {"2026-03-07", "2026-03-08", "2026-03-09"}, {0, 2, 1}, 2},
      {"fall back", localTime(2026, 11, 2, 0, 30),
       {localTime(2026, 11, 1, 0, 30), localTime(2026, 11, 1, 23, 30), localTime(2026, 10, 31, 23, 30)},
       {"2026-10-31", "2026-11-01", "2026-11-02"}, {1, 2, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives one entry per hour in ascending order, the same shape Load returns.
    std::map<int64_t, Counts> hours;
    for (int64_t t : c.at) hours[t / kH].Add({1, 4, 6, 1000, 0});
    std::vector<HourEntry> entries;
    for (const auto& [h, counts] : hours) entries.push_back({h, counts});
    Report r = Summarize(entries, 3, c.now);
    ASSERT_EQ(r.Daily.size(), 3u);
    ASSERT_EQ(r.Hourly.size(), 24u);
    EXPECT_EQ(r.Hourly.back().Start, c.now / kH * kH);
    std::vector<std::string> dates;
    std::vector<int64_t> tasks;
    for (const auto& b : r.Daily) {
      dates.push_back(b.Date);
      tasks.push_back(b.C.Tasks);
    }
    EXPECT_EQ(dates, c.wantDates);
    // Days cannot be stepped by 86,400 seconds: that far back from midnight on 2 November is 01:00
    // on the 1st, and the task at 00:30 would land in October.
    EXPECT_EQ(tasks, c.wantTasks);
    // This window is 24 elapsed hours even when the day is longer or shorter, so 00:30 on either
    // change day falls outside it.
    EXPECT_EQ(r.Last24h.Tasks, c.want24h);
    int64_t sum = 0;
    for (int64_t n : c.wantTasks) sum += n;
    EXPECT_EQ(r.Total.Tasks, sum);
    EXPECT_EQ(r.Total.Tokens(), 10 * sum);
  }
}

TEST(HistorySummary, ReportJSONCarriesTotalsAndTokensPerSecond) {
  ZoneGuard tz("UTC0");
  const int64_t now = 20'000 * 24 * kH + 5 * kH + 30;  // 05:00:30 UTC
  // The second entry is 25 hours back, at 04:00 the day before: outside the 24 hours but inside
  // the two days.
  Report r = Summarize({{now / kH, {2, 300, 700, 4000, 1}}, {now / kH - 25, {1, 50, 50, 0, 0}}}, 2, now);
  auto doc = core::ParseJson(r.ToJSON());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["days"], 2);
  EXPECT_EQ((*doc)["hourly"].size(), 24u);
  EXPECT_EQ((*doc)["hourly"][23]["tokens"], 1000);
  EXPECT_EQ((*doc)["daily"].size(), 2u);
  EXPECT_EQ((*doc)["daily"][1]["date"], "2024-10-04");
  EXPECT_EQ((*doc)["daily"][0]["tokens"], 100);
  // 1000 tokens in 4 seconds make 250. The older entry brings 100 tokens and no compute time, so
  // the total rate below is 1100 / 4 = 275.
  EXPECT_EQ((*doc)["last24h"]["tokensPerSecond"], 250.0);
  EXPECT_EQ((*doc)["last24h"]["failures"], 1);
  EXPECT_EQ((*doc)["total"]["tasks"], 3);
  EXPECT_EQ((*doc)["total"]["tokens"], 1100);
  EXPECT_EQ((*doc)["total"]["tokensPerSecond"], 275.0);
}

TEST(HistoryDays, ParsesOnlyTheAllowedRange) {
  // A 0 in the second place means the text must be refused. The whole text has to be a number, so
  // a suffix, a leading space or an exponent is an error, not a partial match.
  const std::vector<std::pair<std::string, int>> cases = {
      {"1", 1}, {"30", 30}, {"366", 366}, {"0", 0}, {"367", 0}, {"-3", 0}, {"", 0}, {"7d", 0}, {" 7", 0}, {"1e3", 0}};
  for (const auto& [text, want] : cases) {
    auto d = ParseDays(text);
    if (want == 0) {
      ASSERT_FALSE(d.ok()) << text;
      EXPECT_EQ(d.error().message(), "days must be a whole number from 1 to 366");
    } else {
      ASSERT_TRUE(d.ok()) << text;
      EXPECT_EQ(*d, want);
    }
  }
}

}  // namespace
}  // namespace zelvorant::history
