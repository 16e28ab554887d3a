/*
 * Checks how the recorded steps of a task become receipts and how these survive on disk. The first
 * tests work in memory: small builders make steps, Fold turns them into receipts and Summarize
 * adds them up. The storage tests append such steps through a Store in a fresh temporary directory
 * and load them back, passing a fixed now so that age limits give the same result on each run. The
 * last tests pin the CSV and JSON exports and the accepted range of days.
 */
#include "pkg/receipts/receipts.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/core/core.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::receipts {
namespace {

using testsupport::TempDir;

constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int64_t kNow = 1'800'000'000'000;  // a fixed "now", Unix milliseconds

// Sets the four common fields and leaves the rest of Step at its defaults. The kind is free text,
// so a test can also pass an unknown one.
Step step(std::string id, std::string kind, int64_t at, std::string text = {}) {
  Step s;
  s.TaskID = std::move(id);
  s.Kind = std::move(kind);
  s.AtMs = at;
  s.Text = std::move(text);
  return s;
}

Step received(std::string id, int64_t at) {
  Step s = step(std::move(id), kReceived, at);
  s.Model = "llama3";
  s.PromptBytes = 40;
  return s;
}

Step computed(std::string id, int64_t at, int64_t p, int64_t c) {
  Step s = step(std::move(id), kComputed, at);
  s.PromptTokens = p;
  s.CompletionTokens = c;
  s.ComputeMillis = 1500;
  return s;
}

// The default of -1 marks a settlement without a count from the master: the summary then keeps an
// earlier count, and the CSV column stays blank.
Step settled(std::string id, std::string kind, int64_t at, std::string text, int64_t tasks_complete = -1) {
  Step s = step(std::move(id), std::move(kind), at, std::move(text));
  s.TasksComplete = tasks_complete;
  return s;
}

// Each case feeds steps of the single task "t" and expects one receipt. Attempts count the
// submitted steps whatever their outcome: "timed out" and "accepted" make 2, while the refused
// case has no such step and stays at 0. A settled time of 0 means still open.
TEST(ReceiptsTest, StepsFoldIntoOneReceiptPerTask) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string state;
    int64_t attempts;
    std::string reason;
    int64_t settled_at;
  };
  // The last two cases fix the precedence: a kept step at 7 leaves the loss of time 6 in place,
  // whereas a second settlement at 9 replaces state, reason and time.
  const std::vector<Case> cases = {
      {"being computed", {received("t", 1)}, kReceived, 0, "", 0},
      {"kept, no answer yet",
       {received("t", 1), computed("t", 2, 3, 4), step("t", kKept, 3), step("t", kSubmitted, 4, "UNAVAILABLE")},
       kKept, 1, "", 0},
      {"credited after a retry",
       {received("t", 1), computed("t", 2, 3, 4), step("t", kKept, 3), step("t", kSubmitted, 4, "timed out"),
        step("t", kSubmitted, 5, "accepted"), settled("t", kCredited, 6, "result accepted", 7)},
       kCredited, 2, "result accepted", 6},
      {"refused in the master's words",
       {received("t", 1), step("t", kKept, 3), settled("t", kRefused, 6, "result rejected: bad output")},
       kRefused, 0, "result rejected: bad output", 6},
      {"a late step does not undo a settlement",
       {received("t", 1), settled("t", kLost, 6, "older than 7 days"), step("t", kKept, 7)}, kLost, 0,
       "older than 7 days", 6},
      {"the last settlement wins",
       {step("t", kKept, 3), settled("t", kLost, 6, "over 100 results"), settled("t", kAlreadyCredited, 9, "result already credited", 4)},
       kAlreadyCredited, 0, "result already credited", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Fold(c.steps);
    // Has to be fatal, because the checks below index r[0].
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].State, c.state);
    EXPECT_EQ(static_cast<int64_t>(r[0].Attempts.size()), c.attempts);
    EXPECT_EQ(r[0].Reason, c.reason);
    EXPECT_EQ(r[0].SettledAtMs, c.settled_at);
  }
}

// A received step after a settlement opens a new receipt under the same task id, so received steps
// at 1, 5 and 7 give three receipts in that order. The kept step at 8 changes the last one only.
TEST(ReceiptsTest, ATaskHandedOutAgainGetsANewReceipt) {
  auto r = Fold({received("t", 1), settled("t", kRefused, 2, "no"), received("t", 5), settled("t", kGivenBack, 6, "stopped"),
                 received("t", 7), step("t", kKept, 8)});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].State, kRefused);
  EXPECT_EQ(r[0].Reason, "no");
  EXPECT_EQ(r[1].State, kGivenBack);
  EXPECT_EQ(r[1].ReceivedAtMs, 5);
  EXPECT_EQ(r[2].State, kKept);
  EXPECT_EQ(r[2].ReceivedAtMs, 7);
}

// Tasks a to f end in six different states, which the summary sorts into five counters. Task f has
// no received step and still counts as one lost task.
TEST(ReceiptsTest, SummaryCountsEachTaskOnceAndKeepsTheMastersLastCount) {
  auto r = Fold({received("a", 1), computed("a", 2, 10, 20), settled("a", kCredited, 3, "result accepted", 5),
                 received("b", 4), computed("b", 5, 1, 2), settled("b", kAlreadyCredited, 8, "result already credited", 6),
                 received("c", 6), settled("c", kRefused, 7, "no"), received("d", 8), step("d", kKept, 9),
                 received("e", 9), settled("e", kGivenBack, 10, "stopped"), step("f", kKept, 1),
                 settled("f", kLost, 11, "over 100 results")});
  Summary s = Summarize(r);
  EXPECT_EQ(s.Credited, 2);
  // Only credited tasks add tokens: 10 + 20 from a and 1 + 2 from b, whose kAlreadyCredited counts
  // as credited too.
  EXPECT_EQ(s.CreditedTokens, 33);
  EXPECT_EQ(s.Refused, 1);
  EXPECT_EQ(s.Pending, 1);
  EXPECT_EQ(s.GivenBack, 1);
  EXPECT_EQ(s.Lost, 1);
  // The 6 that b brings at time 8 replaces the 5 of a. The later settlements of e and f carry -1
  // and must not overwrite it.
  EXPECT_EQ(s.MasterTasksComplete, 6);
}

// Letter case and a trailing space in the email make no difference, so both steps of t1 reach the
// same user and fold into one receipt.
TEST(ReceiptsTest, StoreIsPrivateAndKeepsUsersApart) {
  TempDir dir;
  Store store(dir.Join("r"));
  ASSERT_TRUE(store.Append("Ada@Example.com ", received("t1", kNow), kNow).ok());
  ASSERT_TRUE(store.Append("ada@example.com", settled("t1", kCredited, kNow + 1, "result accepted", 1), kNow).ok());
  ASSERT_TRUE(store.Append("bob@example.com", received("t2", kNow), kNow).ok());
  ASSERT_TRUE(store.Append("", received("t3", kNow), kNow).ok());  // nobody bound: nothing written

  auto ada = store.Load("ADA@example.com");
  ASSERT_TRUE(ada.ok()) << ada.error().message();
  ASSERT_EQ(ada->size(), 1u);
  EXPECT_EQ((*ada)[0].State, kCredited);
  EXPECT_EQ((*ada)[0].Model, "llama3");
  auto bob = store.Load("bob@example.com");
  ASSERT_TRUE(bob.ok());
  ASSERT_EQ(bob->size(), 1u);
  EXPECT_EQ((*bob)[0].TaskID, "t2");

  auto path = store.PathFor("ada@example.com");
  ASSERT_TRUE(path.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(core::DirName(*path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The email is not in the path.
  EXPECT_EQ(path->find("ada"), std::string::npos);

  // A step without a task id or of an unknown kind is an error, unlike the empty email above,
  // which succeeds.
  EXPECT_FALSE(store.Append("ada@example.com", step("", kKept, kNow), kNow).ok());
  EXPECT_FALSE(store.Append("ada@example.com", step("t", "finished", kNow), kNow).ok());
}

// Load has to skip a half-written last line, and the next Append has to remove it first; otherwise
// the new record would be glued to the fragment and be unreadable too.
TEST(ReceiptsTest, TornLastLineIsIgnoredThenCutOff) {
  TempDir dir;
  Store store(dir.Join("r"));
  ASSERT_TRUE(store.Append("ada@example.com", received("t1", kNow), kNow).ok());
  auto path = store.PathFor("ada@example.com");
  ASSERT_TRUE(path.ok());
  auto text = core::ReadFile(*path);
  ASSERT_TRUE(text.ok());
  // A writer that died half-way through its line.
  ASSERT_TRUE(core::WriteFile(*path, *text + "{\"t\":\"t1\",\"e\":\"cred", 0600).ok());
  auto torn = store.Load("ada@example.com");
  ASSERT_TRUE(torn.ok());
  ASSERT_EQ(torn->size(), 1u);
  EXPECT_EQ((*torn)[0].State, kReceived);

  ASSERT_TRUE(store.Append("ada@example.com", step("t1", kKept, kNow + 1), kNow).ok());
  auto after = core::ReadFile(*path);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->find("cred"), std::string::npos);
  auto r = store.Load("ada@example.com");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].State, kKept);

  // Another program's file under this name is never overwritten.
  ASSERT_TRUE(core::WriteFile(*path, "something else entirely\n", 0600).ok());
  EXPECT_FALSE(store.Append("ada@example.com", step("t1", kKept, kNow), kNow).ok());
  // An error and not an empty list, so that a foreign file is not mistaken for a user without
  // receipts.
  EXPECT_FALSE(store.Load("ada@example.com").ok());
  EXPECT_EQ(*core::ReadFile(*path), "something else entirely\n");
}

// In the age case the tasks lie 10 days apart, from 200 to 10 days before kNow. Task 11 is exactly
// 90 days old and must stay, so tasks 11 to 19 make up the nine of min_left. In the size case 200
// tasks span only 200 seconds, so nothing is too old and the byte limit alone drops receipts.
TEST(ReceiptsTest, BoundsDropTheOldestFirst) {
  struct Case {
    const char* name;
    Bounds bounds;
    int tasks;
    int64_t spacing_ms;
    size_t max_left;  // at most this many receipts remain
    size_t min_left;
  };
  const std::vector<Case> cases = {
      // 90 days: a receipt 100 days old goes at the next append, recent ones stay.
      {"age", Bounds{size_t{5} << 20, std::chrono::hours(24 * 90)}, 20, 10 * kDayMs, 10, 9},
      // Size: the file is rewritten to half its bound, keeping the newest.
      {"size", Bounds{8 * 1024, std::chrono::hours(24 * 90)}, 200, 1000, 60, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store(dir.Join("r"), c.bounds);
    const int64_t first = kNow - c.tasks * c.spacing_ms;
    for (int i = 0; i < c.tasks; ++i) {
      const int64_t at = first + i * c.spacing_ms;
      const std::string id = "task-" + std::to_string(i);
      // Now stays fixed while the step times move, so the age of a step depends on i alone.
      ASSERT_TRUE(store.Append("ada@example.com", received(id, at), kNow).ok());
      ASSERT_TRUE(store.Append("ada@example.com", settled(id, kCredited, at + 1, "result accepted", i), kNow).ok());
    }
    auto path = store.PathFor("ada@example.com");
    auto text = core::ReadFile(*path);
    ASSERT_TRUE(text.ok());
    EXPECT_LE(text->size(), c.bounds.MaxBytes);
    auto r = store.Load("ada@example.com");
    ASSERT_TRUE(r.ok());
    EXPECT_LE(r->size(), c.max_left);
    EXPECT_GE(r->size(), c.min_left);
    // The newest is always kept, whole, and what is left is the newest run, in order.
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().TaskID, "task-" + std::to_string(c.tasks - 1));
    EXPECT_EQ(r->back().State, kCredited);
    for (size_t i = 1; i < r->size(); ++i) EXPECT_LT((*r)[i - 1].ReceivedAtMs, (*r)[i].ReceivedAtMs);
    for (const auto& x : *r) EXPECT_GE(x.ReceivedAtMs, kNow - 90 * kDayMs);
  }
}

// Two writers and a reader share one Store. A load may fall between the two appends of a task and
// see it as received, but it must not fail or return any other state, even while the 16 KiB bound
// forces rewrites of the file.
TEST(ReceiptsTest, ReadersSeeWholeReceiptsWhileOthersAppendAndCompact) {
  struct Case {
    const char* name;
    size_t bound;
    bool all_kept;  // no compaction: every appended step is there
  };
  const Case cases[] = {{"appends only", size_t{5} << 20, true}, {"appends and compactions", 16 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store store(dir.Join("r"), Bounds{c.bound, std::chrono::hours(24 * 90)});
    constexpr int kTasks = 300;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    // Writer 0 takes the even numbers and writer 1 the odd ones, so each id has one writer that
    // appends its steps in order.
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int i = w; i < kTasks; i += 2) {
          const std::string id = "task-" + std::to_string(i);
          EXPECT_TRUE(store.Append("ada@example.com", received(id, kNow + i), kNow).ok());
          EXPECT_TRUE(store.Append("ada@example.com", settled(id, kCredited, kNow + i, "result accepted", i), kNow).ok());
        }
      });
    }
    std::thread reader([&] {
      while (!done.load()) {
        auto r = store.Load("ada@example.com");
        // A failed ASSERT in a thread only leaves this lambda; the reader then ends and the joins
        // below still return.
        ASSERT_TRUE(r.ok()) << r.error().message();
        for (const auto& x : *r) EXPECT_TRUE(x.State == kReceived || x.State == kCredited) << x.State;
      }
    });
    // The order matters: done is set once both writers have finished, so the reader runs alongside
    // them, and without it the last join would wait for ever.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    auto r = store.Load("ada@example.com");
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->empty());
    for (const auto& x : *r) EXPECT_EQ(x.State, kCredited) << x.TaskID;
    // Under the small bound the number left depends on the length of the lines, so only the roomy
    // case has an exact count.
    if (c.all_kept) {
      EXPECT_EQ(r->size(), size_t{kTasks});
    }
    EXPECT_LE(core::ReadFile(*store.PathFor("ada@example.com"))->size(), c.bound);
  }
}

TEST(ReceiptsTest, LoadSinceKeepsTheRecentOnes) {
  TempDir dir;
  Store store(dir.Join("r"));
  ASSERT_TRUE(store.Append("ada@example.com", received("old", kNow - 40 * kDayMs), kNow).ok());
  ASSERT_TRUE(store.Append("ada@example.com", received("new", kNow - kDayMs), kNow).ok());
  auto r = store.Load("ada@example.com", kNow - 30 * kDayMs);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].TaskID, "new");
  // A store that was never written to gives an empty list and no error.
  auto none = Store(dir.Join("empty")).Load("ada@example.com");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ReceiptsTest, CSVAndJSONForms) {
  auto r = Fold({received("task-1", 1'700'000'000'000), computed("task-1", 1'700'000'001'000, 12, 34),
                 step("task-1", kSubmitted, 1'700'000'002'000, "accepted"),
                 settled("task-1", kCredited, 1'700'000'002'500, "result accepted", 9),
                 received("task-2", 1'700'000'003'000),
                 settled("task-2", kRefused, 1'700'000'004'000, "bad \"output\", try again"),
                 step("task-3", kKept, 1'700'000'005'000), settled("task-3", kLost, 1'700'000'006'000, "=HYPERLINK(1)")});
  // Times are cut to whole seconds: the settlement 2,500 ms after the start prints as 22:13:22Z. A
  // reason with a quote or comma is quoted with its inner quotes doubled, and one that starts with
  // "=" gets an apostrophe in front, so a spreadsheet shows it as text and does not run it. An
  // unknown time, model or master count stays blank, while missing token counts print as 0.
  EXPECT_EQ(ToCSV(r),
            "taskId,state,receivedAt,settledAt,promptTokens,completionTokens,computeMs,attempts,reason,model,"
            "tasksComplete\n"
            "task-1,credited,2023-11-14T22:13:20Z,2023-11-14T22:13:22Z,12,34,1500,1,result accepted,llama3,9\n"
            "task-2,refused,2023-11-14T22:13:23Z,2023-11-14T22:13:24Z,0,0,0,0,\"bad \"\"output\"\", try again\",llama3,\n"
            "task-3,lost,,2023-11-14T22:13:26Z,0,0,0,0,'=HYPERLINK(1),,\n");
  auto doc = core::ParseJson(ToJSON(r, Summarize(r)));
  ASSERT_TRUE(doc.ok());
  const auto& first = (*doc)["receipts"][0];
  for (const char* key : {"taskId", "state", "receivedAt", "settledAt", "promptTokens", "completionTokens", "computeMs",
                          "attempts", "reason"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  EXPECT_EQ(first["attempts"], 1);
  EXPECT_EQ(first["submissions"][0]["outcome"], "accepted");
  EXPECT_EQ((*doc)["summary"]["credited"], 1);
  EXPECT_EQ((*doc)["summary"]["masterTasksComplete"], 9);
  // Never the prompt or the answer: a receipt has no member that could hold them.
  EXPECT_FALSE(first.contains("prompt"));
  EXPECT_FALSE(first.contains("output"));
}

// Both ends of the range are accepted. A sign, a unit or a leading space makes the text fail with
// the same message as a number out of range.
TEST(ReceiptsTest, ParseDays) {
  EXPECT_EQ(*ParseDays("1"), 1);
  EXPECT_EQ(*ParseDays("90"), 90);
  for (const char* bad : {"", "0", "91", "7d", "-3", " 7"}) {
    SCOPED_TRACE(bad);
    auto r = ParseDays(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "days must be a whole number from 1 to 90");
  }
}

}  // namespace
}  // namespace zelvorant::receipts
