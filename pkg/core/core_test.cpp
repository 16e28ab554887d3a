/*
 * Runs unit tests over the helper library, from contexts, errors, text formats and durations to
 * JSON, files, logging, child processes and a lock wrapper. Much of it is table-driven: a local
 * struct holds an input with its expected result, and a scoped trace names the row when a check
 * fails. Tests of waiting code hold a condition open with a very long timeout and let a short
 * deadline, a hook or another thread end it, so a broken wake-up shows as a hang or a timeout.
 * Some tests change process-wide state, namely the umask, environment variables and the standard
 * logger's sink, so the order of change, call and restore matters there. Small helpers build
 * process options, read file modes, list leftover temporary files and probe whether a process is
 * alive.
 */
#include "pkg/core/core.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/mutex.hpp"
#include "tests/support/support.hpp"

namespace zelvorant::core {
namespace {

using namespace std::chrono_literals;

using testsupport::EnvGuard;
using testsupport::TempDir;

// The process description for argv with the given adjustments applied.
ProcessOptions Command(std::vector<std::string> argv, const std::function<void(ProcessOptions&)>& adjust = nullptr) {
  // The adjustment runs after argv is set, so a callback can change any option, argv included.
  // With no callback the options keep their defaults, which the process tests rely on for
  // capturing stdout.
  ProcessOptions s;
  s.argv = std::move(argv);
  if (adjust) adjust(s);
  return s;
}

// Masks off the file type and keeps the permission bits plus setuid, setgid and sticky, so a
// regular file with mode 0100600 compares equal to 0600. The struct starts zeroed: if stat fails,
// the failure is recorded and the result is 0 rather than garbage.
unsigned fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------------------
// Context

TEST(ContextTest, CancelKeepsCauseAndReportsCanceled) {
  auto ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());
  EXPECT_TRUE(ctx->Cause().ok());

  // The first cancel fixes the cause for good. Err answers with the general kind, canceled, while
  // Cause hands back the very error passed to Cancel, so callers can test the one and report the
  // other.
  Error cause = Error::New("user pressed stop");
  ctx->Cancel(cause);
  ctx->Cancel(Error::New("second cause is ignored"));

  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsCanceled(ctx->Err()));
  EXPECT_EQ(ctx->Err().message(), "context canceled");
  EXPECT_EQ(ctx->Cause(), cause);
  EXPECT_EQ(ctx->Cause().message(), "user pressed stop");
}

// With no cause given, Cause falls back to the canceled error itself, so after a cancel it is not
// empty.
TEST(ContextTest, CancelWithoutCauseUsesCanceled) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_TRUE(IsCanceled(ctx->Cause()));
  EXPECT_EQ(ctx->Cause().message(), "context canceled");
}

TEST(ContextTest, DeadlineFiresHookWithoutPolling) {
  auto ctx = Context::WithTimeout(Context::Background(), 50ms);
  auto deadline = ctx->Deadline();
  ASSERT_TRUE(deadline.has_value());
  // The hook may run on another thread before get_future is called below. That order is fine,
  // because a promise keeps its value until the future asks for it.
  std::promise<Clock::time_point> fired;
  ctx->AddDoneHook([&fired] { fired.set_value(Clock::now()); });
  // Nobody calls Done() here: the hook must be driven by the deadline itself.
  auto fut = fired.get_future();
  // The 30 seconds are a limit for a broken timer, not an expected delay; a working one answers
  // soon after the 50 ms deadline.
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_GE(fut.get(), *deadline) << "a deadline hook must never fire early";
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err()));
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Cause()));
}

// A negative timeout puts the deadline in the past, so the context is already over when it is
// returned, without waiting for a timer. Remaining still has a value then, zero or below, which
// differs from the empty optional of a context that has no deadline.
TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  auto ctx = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(IsDeadlineExceeded(ctx->Err()));
  auto rem = ctx->Remaining();
  ASSERT_TRUE(rem.has_value());
  EXPECT_LE(rem->count(), 0);
  EXPECT_FALSE(Context::Background()->Remaining().has_value());
  EXPECT_FALSE(Context::Background()->Deadline().has_value());
}

TEST(ContextTest, ParentCancelReachesChildrenWithCause) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> hooks{0};
  // The hook sits two levels below the context that is cancelled, so the count of 1 at the end
  // shows both that the cancel travels through the middle context and that it arrives once. The
  // counter is read straight after Cancel, so the hook must have finished by the time Cancel
  // returns.
  grandchild->AddDoneHook([&] { hooks++; });

  Error cause = Error::New("shutting down");
  parent->Cancel(cause);

  // The descendants report the parent's own cause object, not a copy with the same text. The
  // grandchild's one-hour deadline plays no part, since the cancel came first.
  for (const auto& c : {child, grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(IsCanceled(c->Err()));
    EXPECT_EQ(c->Cause(), cause);
  }
  EXPECT_EQ(hooks.load(), 1);
}

// Cancellation flows downwards only: ending a child must not disturb its parent or, through it,
// the parent's other children.
TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_TRUE(parent->Err().ok());
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto parent = Context::WithCancel(Context::Background());
  Error cause = Error::New("gone");
  parent->Cancel(cause);
  // The fresh one-hour timeout does not matter here, because the child takes over the end state
  // and cause of its parent at creation.
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(IsCanceled(child->Err()));
  EXPECT_EQ(child->Cause(), cause);
  bool ran = false;
  // An id of 0 means the hook has already run and there is nothing to remove. RemoveDoneHook
  // accepts that 0 without effect, so callers need no special case.
  EXPECT_EQ(child->AddDoneHook([&] { ran = true; }), 0u);
  EXPECT_TRUE(ran) << "a hook added to an ended context runs at once";
}

// A child can shorten the time it inherits but not extend it. With a parent at 1 hour, asking for
// 1 minute gives an earlier deadline, while asking for 5 hours gives exactly the parent's time
// point, and a plain cancel context shows the parent's deadline as its own.
TEST(ContextTest, ChildDeadlineIsTheEarlierOfBoth) {
  auto parent = Context::WithTimeout(Context::Background(), 1h);
  auto shorter = Context::WithTimeout(parent, 1min);
  auto longer = Context::WithTimeout(parent, 5h);
  ASSERT_TRUE(shorter->Deadline() && longer->Deadline() && parent->Deadline());
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());
  EXPECT_EQ(*longer->Deadline(), *parent->Deadline());
  auto plain = Context::WithCancel(parent);
  EXPECT_EQ(plain->Deadline(), parent->Deadline());
}

// The child has no timeout of its own, yet it must report the deadline kind and not canceled, so
// that callers can tell running out of time from a deliberate stop.
TEST(ContextTest, ParentDeadlineEndsChildAsDeadlineExceeded) {
  auto parent = Context::WithTimeout(Context::Background(), 30ms);
  auto child = Context::WithCancel(parent);
  child->Wait();
  EXPECT_TRUE(IsDeadlineExceeded(child->Err()));
  EXPECT_TRUE(parent->Done());
}

// The child asks for an hour but inherits the parent's 50 ms. Its hook has to run from that
// inherited deadline, with nobody calling Done on either context.
TEST(ContextTest, InheritedDeadlineFiresChildHookWithoutPolling) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 1h);
  std::promise<void> fired;
  child->AddDoneHook([&fired] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(IsDeadlineExceeded(child->Err()));
}

// A worker makes a few contexts per task under a long inference deadline: once they are gone,
// nothing of them may stay queued until that deadline.
TEST(ContextTest, GoneContextsLeaveTheDeadlineTimer) {
  auto task = Context::WithTimeout(Context::Background(), 90min);
  // The baseline is taken after task exists, so its own queue entry is counted in both readings
  // and the comparison covers just what the loop leaves behind.
  const size_t before = Context::QueuedDeadlines();
  for (int i = 0; i < 1000; i++) {
    // Two hours under a 90-minute parent is cut to the parent's deadline, while the 45-second one
    // has an earlier deadline of its own. Together with the plain context below it, the loop
    // covers inherited and own deadlines.
    auto inherits = Context::WithTimeout(task, 2h);
    auto shorter = Context::WithTimeout(task, 45s);
    auto plain = Context::WithCancel(shorter);
    // Odd rounds cancel the context before it is destroyed and even rounds just drop it, so both
    // ways of going away have to clear the queue.
    if (i % 2) shorter->Cancel();
  }
  EXPECT_EQ(Context::QueuedDeadlines(), before);
}

// The timer may be waiting for the very context that goes away; it must go on to the next one
// (under the sanitizers, a wait that kept the removed entry's time by reference fails here).
TEST(ContextTest, TimerWaitingForAGoneContextServesTheNext) {
  for (int round = 0; round < 5; round++) {
    auto soon = Context::WithTimeout(Context::Background(), 10min);
    std::this_thread::sleep_for(10ms);  // lets the timer start waiting for it
    // Dropping the last reference removes the entry the timer may be sleeping on. The next context
    // is due in 20 ms, so a timer that kept to the old 10-minute wait would miss the 30-second
    // limit below.
    soon.reset();
    auto next = Context::WithTimeout(Context::Background(), 20ms);
    std::promise<void> fired;
    next->AddDoneHook([&fired] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
  }
}

// The hook with id a is removed before the cancel and must stay silent, while its neighbour still
// runs. The second Cancel checks that a hook does not run again on an already ended context.
TEST(ContextTest, RemovedHookNeverRuns) {
  auto ctx = Context::WithCancel(Context::Background());
  int kept = 0, removed = 0;
  uint64_t a = ctx->AddDoneHook([&] { removed++; });
  uint64_t b = ctx->AddDoneHook([&] { kept++; });
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  ctx->RemoveDoneHook(a);
  ctx->RemoveDoneHook(0);  // the id of a hook that already ran: no effect
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
}

// Eight threads race to cancel a context with ten hooks. Exactly one cancel may run them, so the
// total is 10; if each thread ran the hooks it would reach 80.
TEST(ContextTest, ConcurrentCancelsRunHooksOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  for (int i = 0; i < 10; ++i) ctx->AddDoneHook([&] { runs++; });
  {
    // The inner block ends the jthreads' lives, which joins them, so the counter is read after the
    // last Cancel has returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ctx->Cancel(); });
  }
  EXPECT_EQ(runs.load(), 10);
}

TEST(ContextTest, SleepForReturnsEarlyWhenCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  // The lambda holds its own shared reference to the context, so the context stays alive for the
  // Cancel however the two threads are scheduled.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  // An hour-long sleep that must end with the context (the test would time out otherwise).
  EXPECT_FALSE(SleepFor(ctx, 1h));
  EXPECT_TRUE(ctx->Done());
}

TEST(ContextTest, SleepForCases) {
  struct Case {
    const char* name;
    ContextPtr ctx;
    Duration d;
    // True when the sleep ran its full length, false when the context ended it early. A null
    // context counts as one that does not end.
    bool whole;
  };
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  const Case cases[] = {
      {"background, short sleep", Context::Background(), 10ms, true},
      {"null context", nullptr, 1ms, true},
      {"already ended", ended, 1h, false},
      {"deadline before the sleep ends", Context::WithTimeout(Context::Background(), 20ms), 1h, false},
      {"deadline after the sleep ends", Context::WithTimeout(Context::Background(), 1h), 5ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SleepFor(c.ctx, c.d), c.whole);
  }
}

TEST(ContextTest, WaitReturnsAfterCancelFromAnotherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  // The state is checked after Wait returns, not before. WaitFor on the ended context must then
  // return true at once instead of using up its hour.
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(1h));
}

// ---------------------------------------------------------------------------------------------
// Error and Result

TEST(ErrorTest, PredicatesWalkTheChain) {
  // The predicates look through wrapped causes, while rpc_code reads the error it is called on and
  // nothing deeper. A value of -1 stands for an error, or a chain, without an RPC code.
  Error rpc = Error::Rpc(14, "connection refused", "rpc error: code = Unavailable desc = connection refused");
  // IsSame goes by identity: the last table row has the same text and kind as this sentinel but is
  // a separate object, so it must not match. Code that compares against a sentinel therefore has
  // to share one instance and not build it again.
  Error sentinel = Error::New("sentinel", ErrorKind::kAuthNotAvailable);
  struct Case {
    const char* name;
    Error err;
    bool canceled, deadline, notExist;
    int rpc;
    bool hasSentinel;
  };
  const Case cases[] = {
      {"empty", Error(), false, false, false, -1, false},
      {"plain", Error::New("x"), false, false, false, -1, false},
      {"canceled", Error::Canceled(), true, false, false, -1, false},
      {"wrapped canceled", Error::Wrap("a: context canceled", Error::Canceled()), true, false, false, -1, false},
      {"errorf deadline", Errorf("submit: %w", Error::DeadlineExceeded()), false, true, false, -1, false},
      {"twice wrapped rpc", Errorf("b: %w", Errorf("a: %w", rpc)), false, false, false, 14, false},
      {"sentinel deep", Errorf("c: %w", Errorf("b: %w", sentinel)), false, false, false, -1, true},
      {"enoent", ErrnoError("open", "/nope", ENOENT), false, false, true, -1, false},
      {"same text is not the sentinel", Error::New("sentinel", ErrorKind::kAuthNotAvailable), false, false, false,
       -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCanceled(c.err), c.canceled);
    EXPECT_EQ(IsDeadlineExceeded(c.err), c.deadline);
    EXPECT_EQ(IsNotExist(c.err), c.notExist);
    EXPECT_EQ(RpcCodeOf(c.err), c.rpc);
    EXPECT_EQ(IsSame(c.err, sentinel), c.hasSentinel);
  }
  // Is compares by kind and walks the chain, so it also recognises the sentinel through a wrapper;
  // the new error in the last row, which IsSame rejects, has that same kind.
  EXPECT_TRUE(Is(Errorf("x: %w", sentinel), ErrorKind::kAuthNotAvailable));
  EXPECT_EQ(rpc.rpc_code(), 14);
  EXPECT_EQ(rpc.rpc_message(), "connection refused");
  EXPECT_EQ(Errorf("x: %w", rpc).rpc_code(), -1) << "rpc_code is the error's own, not its cause's";
}

// The verb decides the link: %w puts the text in the message and keeps the argument as cause,
// while %v uses the text alone. Both give readable messages, so a mistaken %v shows up later, when
// a predicate such as IsNotExist stops seeing the cause.
TEST(ErrorTest, ErrorfWrapKeepsCauseAndMessage) {
  Error cause = Error::New("disk full");
  Error e = Errorf("save %s: %w", "stats", cause);
  EXPECT_EQ(e.message(), "save stats: disk full");
  EXPECT_EQ(e.cause(), cause);
  EXPECT_TRUE(IsSame(e, cause));

  Error v = Errorf("save: %v", cause);
  EXPECT_EQ(v.message(), "save: disk full");
  EXPECT_TRUE(v.cause().ok()) << "%v formats an error without wrapping it";
  EXPECT_FALSE(IsSame(v, cause));

  // Without %w the result has an empty cause but is itself a real error, so ok() on it is false.
  Error none = Errorf("plain %d", 3);
  EXPECT_EQ(none.message(), "plain 3");
  EXPECT_TRUE(none.cause().ok());
  EXPECT_FALSE(none.ok());
}

// The messages are lower case and put operation and path first; with an empty path the space
// before the colon disappears too, giving "pipe: too many open files". They do not depend on the C
// library's wording, which would start with a capital. EACCES is expected to stay in the general
// kind.
TEST(ErrorTest, ErrnoErrorReadsLikeThePlatform) {
  EXPECT_EQ(ErrnoError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  EXPECT_EQ(ErrnoError("open", "/x/y", EACCES).message(), "open /x/y: permission denied");
  EXPECT_EQ(ErrnoError("pipe", "", EMFILE).message(), "pipe: too many open files");
  EXPECT_EQ(ErrnoError("open", "/x", EACCES).kind(), ErrorKind::kOther);
}

// Error doubles as its own empty state: a good Result answers error() with an Error whose ok() is
// true, so callers may test either side. Result<void> carries no value and is made from Ok() or
// from an error.
TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  Result<void> v = Ok();
  EXPECT_TRUE(v.ok());
  Result<void> verr = Error::Canceled();
  EXPECT_TRUE(IsCanceled(verr.error()));
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(FormatTest, SprintfVerbs) {
  Error err = Error::New("boom");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The arguments keep their own type, so %d prints the largest uint64 in full instead of wrapping
  // to -1. Under %v a float uses the exponent form for 1e6 and 1e-5 but stays fixed for 123456.5
  // and 0.0001. Mistakes in the format do not throw: a missing argument leaves a visible
  // %!d(MISSING) and a lone percent at the end is kept.
  const Case cases[] = {
      {"%s text", Sprintf("a %s b", "x y"), "a x y b"},
      {"%s std::string", Sprintf("%s", std::string("é")), "é"},
      {"%d int", Sprintf("%d + %d", 3, -4), "3 + -4"},
      {"%d int64", Sprintf("%d", int64_t{9223372036854775807}), "9223372036854775807"},
      {"%d uint64", Sprintf("%d", uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {"%v bool", Sprintf("%v/%v", true, false), "true/false"},
      {"%v error", Sprintf("e: %v", err), "e: boom"},
      {"%v empty error", Sprintf("%v", Error()), "<nil>"},
      {"%v float", Sprintf("%v", 1.5), "1.5"},
      {"%v float exponent", Sprintf("%v %v", 1e6, 1e-5), "1e+06 1e-05"},
      {"%v float fixed", Sprintf("%v %v", 123456.5, 0.0001), "123456.5 0.0001"},
      {"%v int", Sprintf("%v", 42), "42"},
      {"%q", Sprintf("unexpected character %q near %q", "-", "A-B=1\n"),
       "unexpected character \"-\" near \"A-B=1\\n\""},
      {"%q error", Sprintf("%q", err), "\"boom\""},
      {"%w in Sprintf", Sprintf("x: %w", err), "x: boom"},
      {"%%", Sprintf("100%% of %d", 5), "100% of 5"},
      {"missing argument", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"trailing percent", Sprintf("50%"), "50%"},
      {"no verbs", Sprintf("plain"), "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, QuoteMatchesGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The truncated sequence shows how decoding resumes: in a, 0xc3, (, b the byte 0xc3 wants a
  // continuation byte and gets an open parenthesis, so 0xc3 alone is escaped and the parenthesis
  // and b are read normally.
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85", R"("\u0085")"},            // NEL, a C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable in Go
      {"\xc2\xad", R"("\u00ad")"},            // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space
      {"\xe2\x80\x83", R"("\u2003")"},        // em space
      {"\xe2\x80\xa8", R"("\u2028")"},        // line separator
      {"\xe3\x80\x80", R"("\u3000")"},        // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},        // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},        // non-character
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff", R"("\xff")"},
      {"a\xc3(b", R"("a\xc3(b")"},            // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      {"héllo 世界 — … · →", "\"héllo 世界 — … · →\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"tab\there", R"("tab\there")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Durations

constexpr Duration kNs{1};
// Durations count nanoseconds in a signed 64-bit integer, which gives a range of roughly 292 years
// either way. The tables below build their expected values from these units.
constexpr Duration kUs{1000};
constexpr Duration kMs{1000000};
constexpr Duration kS{1000000000};
constexpr Duration kMin = 60 * kS;
constexpr Duration kH = 60 * kMin;

// Terms are added up, each with its own unit and optional fraction, under one sign for the whole
// text. A bare zero is the one number allowed without a unit.
TEST(DurationTest, ParseValid) {
  struct Case {
    std::string in;
    Duration want;
  };
  // The limits are exact. 2562047h is 9223369200 s, 47m adds 2820 s and the rest 16.854775807 s,
  // which makes 9223372036.854775807 s, the largest int64 in nanoseconds. The negative side
  // reaches one nanosecond further, so a parser has to hold a magnitude that does not fit a
  // positive int64. Likewise 1.004h is 3614.4 s and must give 3614400000000 with no rounding error
  // from floating point.
  const Case cases[] = {
      {"0", Duration(0)},
      {"+0", Duration(0)},
      {"-0", Duration(0)},
      {"0s", Duration(0)},
      {"5ns", 5 * kNs},
      {"5us", 5 * kUs},
      {"5\xc2\xb5s", 5 * kUs},  // micro sign
      {"5\xce\xbcs", 5 * kUs},  // Greek mu
      {"5ms", 5 * kMs},
      {"5s", 5 * kS},
      {"90m", 90 * kMin},
      {"3h", 3 * kH},
      {"2.5h", 2 * kH + 30 * kMin},
      {"1h30m", 90 * kMin},
      {"1h30m15s500ms", kH + 30 * kMin + 15 * kS + 500 * kMs},
      {"1.5s", 1500 * kMs},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"-1.5s", -1500 * kMs},
      {"+45m", 45 * kMin},
      {"1.0000000001s", kS},             // below a nanosecond is dropped
      {"0.1ns", Duration(0)},
      {"1.004h", Duration(3614400000000)},  // nanosecond exact for fractions of hours
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
      {"3m0.5s", 3 * kMin + 500 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->count(), c.want.count());
  }
}

// Three failures are told apart: no readable number or an overflow gives "invalid duration", a
// number with nothing after it gives "missing unit", and other letters give "unknown unit". The
// original text is quoted in the message in each case.
TEST(DurationTest, ParseInvalid) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit or dot, hence "h-" for 1h-30m and " h" for 1 h. Units are
  // case-sensitive, so 1H fails. Overflow is caught in a single term, as in 2562048h, and also in
  // the sum, where the largest value plus 1ns fails although both terms are valid alone.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {" 1h", R"(time: invalid duration " 1h")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << r->count();
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// From one second upwards the text uses h, m and s, and once a larger unit appears the smaller
// ones stay, so 90 minutes reads 1h30m0s. Below a second a single unit is chosen with a fraction,
// as in 1.5ms. Each row is also parsed again, which ties the two functions together.
TEST(DurationTest, FormatLikeGo) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {kNs, "1ns"},
      {1500 * kNs, "1.5\xc2\xb5s"},
      {500 * kMs, "500ms"},
      {1500 * kUs, "1.5ms"},
      {kS, "1s"},
      {1500 * kMs, "1.5s"},
      {2250 * kMs, "2.25s"},
      {3 * kS, "3s"},
      {90 * kS, "1m30s"},
      {90 * kMin, "1h30m0s"},
      {100 * kH, "100h0m0s"},
      {kH + kNs, "1h0m0.000000001s"},
      {-1500 * kMs, "-1.5s"},
      {-kNs, "-1ns"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The smallest int64 is a trap for formatting, since its magnitude cannot be negated within the
  // type; the row for it must print and read back like the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), c.in.count()) << "printed text reads back";
  }
}

// ---------------------------------------------------------------------------------------------
// UUIDs

TEST(UUIDTest, NewIsVersion4LowerCaseAndUnique) {
  // Collecting the ids in a set makes a repeat visible as a size below 500.
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string u = NewUUIDv4();
    ASSERT_EQ(u.size(), 36u);
    // The pattern fixes the first digit of the third group to 4, the version, and the first of the
    // fourth group to 8, 9, a or b, the variant. Upper-case hex would fail here although IsUUID
    // accepts it.
    ASSERT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << u;
    ASSERT_TRUE(IsUUID(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 500u);
}

// Four shapes are accepted: 36 characters with hyphens, 38 with one extra character on each side,
// 45 with a urn:uuid: prefix in either case, and 32 bare hex digits. This checks shape only, so a
// true result does not mean a version 4 id, nor that two accepted texts for the same id are equal
// strings.
TEST(UUIDTest, IsUUIDForms) {
  struct Case {
    std::string in;
    bool want;
  };
  // Length alone is not enough: 123e4567-e89b12d3-a456-4266141740000 has 36 characters but its
  // hyphens are in the wrong places. The X…Y row passes because the outer two characters are
  // skipped unread, so callers that need the plain form must check for it themselves.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      {"X123e4567-e89b-12d3-a456-426614174000Y", true},  // the outer two are not examined
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", true},
      {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", true},
      {"Urn:Uuid:123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},  // the version digit is not examined
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},    // 35
      {"123e4567-e89b-12d3-a456-4266141740000", false},  // 37
      {"123e4567+e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b12d3-a456-4266141740000", false},
      {"{123e4567-e89b-12d3-a456-42661417400}", false},
      {"urn:uuud:123e4567-e89b-12d3-a456-426614174000", false},
      {"123e4567e89b12d3a45642661417400z", false},
      {"123e4567e89b12d3a45642661417400", false},
      {" 123e4567-e89b-12d3-a456-426614174000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsUUID(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON writing

TEST(JsonTest, CompactKeepsMemberOrderAndEscapes) {
  // The writer puts out members in the order of the calls and places the commas itself, also
  // around nested and empty containers. Every BeginObject or BeginArray here has its matching End,
  // and a Key comes right before its value. Raw copies its text unquoted, so the caller answers
  // for it being valid JSON.
  JsonWriter w;
  w.BeginObject()
      .Member("worker_id", "w-1")
      .Member("a", int64_t{-3})
      .Member("html", "<b>&</b>")
      .Member("ok", true)
      .Key("none")
      .Null()
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("x")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("u")
      .Uint(18446744073709551615ull)
      .Key("raw")
      .Raw("{\"k\":1}")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"worker_id":"w-1","a":-3,"html":"\u003cb\u003e\u0026\u003c/b\u003e","ok":true,"none":null,)"
            R"("list":[1,"x",{},[]],"u":18446744073709551615,"raw":{"k":1}})");
}

TEST(JsonTest, QuoteEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"é世😀", "\"é世😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JsonQuote(c.in), c.want);
  }
}

TEST(JsonTest, NumbersAsGoWritesThem) {
  struct Case {
    double in;
    std::string want;
  };
  // Numbers use the shortest digits that read back to the same double, so 0.1 stays 0.1. The
  // notation changes at fixed points: 0.000001 is still plain and 1e-7 is not, 1e20 is written out
  // in full and 1e21 is not. Negative exponents carry no padding zero, giving 1e-7 and not 1e-07.
  // Negative zero keeps its sign.
  const Case cases[] = {
      {8, "8"},
      {0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {12345678.9, "12345678.9"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1e-7, "-1e-7"},
      {1e-100, "1e-100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {-1e-320, "-1e-320"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = JsonNumber(c.in);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.want);
    // The same value goes through a writer as well, to show that Double and JsonNumber agree and
    // that Finish returns the text when no error was recorded.
    JsonWriter w;
    w.Double(c.in);
    EXPECT_TRUE(w.error().ok());
    auto finished = w.Finish();
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(*finished, c.want);
  }
  EXPECT_TRUE(ParseJson(*JsonNumber(-0.0)).ok()) << "-0 is a JSON number";
}

// No JSON parser accepts NaN or Infinity: the writer refuses them instead of writing bare words.
TEST(JsonTest, NonFiniteNumbersAreAnErrorNeverWritten) {
  struct Case {
    const char* name;
    double in;
    std::string error;
  };
  const Case cases[] = {
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {"+Inf", std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {"-Inf", -std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = JsonNumber(c.in);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(), c.error);

    JsonWriter w;
    // The chained calls cannot return an error in the middle, so the writer remembers it and goes
    // on. Callers learn of it from error() or Finish(), which is why Finish should be used where a
    // value may be NaN or infinite; str() alone gives no sign of the failure.
    w.BeginObject().Member("before", int64_t{1}).Member("vram_gb", c.in).Member("after", c.in).EndObject();
    EXPECT_EQ(w.error().message(), c.error) << "the first failure is kept";
    EXPECT_EQ(w.str().find("NaN"), std::string::npos) << w.str();
    EXPECT_EQ(w.str().find("Inf"), std::string::npos) << w.str();
    auto finished = w.Finish();
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error().message(), c.error);

    JsonWriter dom;
    // A parsed or built Json value can hold a NaN as well, and the library behind it would not
    // object by itself, so Value has to apply the same check to nested numbers.
    dom.Value(Json::array({1.5, c.in}));
    EXPECT_FALSE(dom.Finish().ok()) << "a DOM value takes the same path";
  }
  JsonWriter fine;
  fine.BeginArray().Double(0.5).Double(-0.0).EndArray();
  auto ok = fine.Finish();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "[0.5,-0]");
}

// The constructor's argument is the indentation for one level. Empty objects and arrays stay on
// one line as {} and [], with no line break inside, at the top level as well as nested.
TEST(JsonTest, IndentedForm) {
  JsonWriter w("  ");
  w.BeginObject().Key("users").BeginObject().Key("a@b.c").BeginObject();
  w.Member("total_tokens", int64_t{12}).Member("tasks_completed", int64_t{1});
  w.EndObject().EndObject().Key("empty").BeginObject().EndObject().Key("list").BeginArray().Int(1).Int(2);
  w.EndArray().Key("none").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"users\": {\n"
            "    \"a@b.c\": {\n"
            "      \"total_tokens\": 12,\n"
            "      \"tasks_completed\": 1\n"
            "    }\n"
            "  },\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"none\": []\n"
            "}");
  EXPECT_EQ(JsonWriter("  ").BeginObject().Member("k", "v").EndObject().str(), "{\n  \"k\": \"v\"\n}");
  EXPECT_EQ(JsonWriter("  ").BeginObject().EndObject().str(), "{}");
}

// Unlike the member calls, a Json value comes out in sorted key order, because the object does not
// keep the order of the document: b, a, c, d is written as a, b, c, d, and y goes before z. Code
// that needs a given order has to write its members one at a time.
TEST(JsonTest, ValueWritesDomSorted) {
  auto j = ParseJson(R"({"b":[1,2.5,"x<"],"a":{"z":null,"y":true},"c":-7,"d":18446744073709551615})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(JsonWriter().Value(*j).str(),
            R"({"a":{"y":true,"z":null},"b":[1,2.5,"x\u003c"],"c":-7,"d":18446744073709551615})");
}

// ---------------------------------------------------------------------------------------------
// JSON reading

TEST(JsonTest, ParseErrors) {
  // Each of these is close to valid JSON: an empty text, an unclosed object, trailing text, a
  // missing value, a trailing comma, a cut-off literal and single quotes. The parser must reject
  // them with a message and not throw.
  for (const char* bad : {"", "{", "{} x", "{\"a\":}", "[1,]", "nul", "{'a':1}"}) {
    SCOPED_TRACE(bad);
    auto r = ParseJson(bad);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  auto ok = ParseJson(" \n{\"a\":1,\"a\":2}\t");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"], 2) << "the last duplicate wins";
}

// An exact match wins over one that differs in case, whatever the order in the document. With both
// Name and name present, NAME matches neither exactly, and the ignoring-case search yields Name.
// The comparison covers non-ASCII letters too, so été finds ÉTÉ. Asking an array or a string for a
// member gives null instead of an error.
TEST(JsonTest, MemberExactFirstThenIgnoringCase) {
  auto j = ParseJson(R"({"Name":"upper","name":"exact","Total_Tokens":5,"ÉTÉ":1})");
  ASSERT_TRUE(j.ok());
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"name", "exact"}, {"Name", "upper"}, {"NAME", "upper"}, {"nAmE", "upper"}, {"other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Json* m = Member(*j, c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->get<std::string>(), *c.want);
    }
  }
  ASSERT_NE(Member(*j, "total_tokens"), nullptr);
  EXPECT_NE(Member(*j, "été"), nullptr);
  EXPECT_EQ(Member(Json::array(), "a"), nullptr);
  EXPECT_EQ(Member(Json("x"), "a"), nullptr);
}

TEST(JsonTest, ReadInt64Strictness) {
  struct Case {
    const char* doc;
    bool ok;
    int64_t want;
  };
  // The target starts at 99, so a want of 99 means it was left alone. That happens on failure but
  // also on null and on a missing member, which both count as success; callers put their default
  // in the target beforehand. Numbers written with a fraction or exponent are refused even when
  // whole, as 12.0 and 1e2 are, and so is 9223372036854775808, one past the range.
  const Case cases[] = {
      {R"({"n":12})", true, 12},
      {R"({"N":12})", true, 12},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":null})", true, 99},
      {R"({})", true, 99},
      {R"({"n":12.0})", false, 99},
      {R"({"n":1e2})", false, 99},
      {R"({"n":12.5})", false, 99},
      {R"({"n":"12"})", false, 99},
      {R"({"n":true})", false, 99},
      {R"({"n":[1]})", false, 99},
      {R"({"n":{}})", false, 99},
      {R"({"n":9223372036854775808})", false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto j = ParseJson(c.doc);
    ASSERT_TRUE(j.ok());
    int64_t out = 99;
    auto r = ReadInt64(*j, "n", out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(out, c.want);
    if (!r.ok()) {
      EXPECT_NE(r.error().message().find("n"), std::string::npos) << r.error().message();
    }
  }
  int64_t out = 0;
  auto r = ReadInt64(*ParseJson(R"({"total_tokens":"12"})"), "total_tokens", out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into field total_tokens of type int64");
}

// The range is checked before narrowing: 2147483648 would wrap to -2147483648 in 32 bits, and here
// it has to fail and leave the 7 in place.
TEST(JsonTest, ReadInt32Range) {
  struct Case {
    const char* doc;
    bool ok;
    int32_t want;
  };
  const Case cases[] = {
      {R"({"n":2147483647})", true, INT32_MAX},
      {R"({"n":-2147483648})", true, INT32_MIN},
      {R"({"n":2147483648})", false, 7},
      {R"({"n":-2147483649})", false, 7},
      {R"({"n":1.5})", false, 7},
      {R"({"n":null})", true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    int32_t out = 7;
    auto r = ReadInt32(*ParseJson(c.doc), "n", out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, OtherTypedReads) {
  auto j = *ParseJson(R"({"s":"text","b":true,"d":2,"f":0.5,"n":null,"wrong":5})");
  std::string s = "keep";
  bool b = false;
  double d = 0;
  // The key S finds the member s, so the typed readers share the case-insensitive lookup of
  // Member. A null or a value of the wrong type then leaves the text read here untouched.
  EXPECT_TRUE(ReadString(j, "S", s).ok());
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(ReadString(j, "n", s).ok());
  EXPECT_EQ(s, "text") << "null leaves the target unchanged";
  EXPECT_FALSE(ReadString(j, "wrong", s).ok());
  EXPECT_EQ(s, "text");
  EXPECT_TRUE(ReadBool(j, "b", b).ok());
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadBool(j, "s", b).ok());
  // A double accepts a number written as an integer, whereas the integer readers refuse one
  // written with a fraction.
  EXPECT_TRUE(ReadDouble(j, "d", d).ok());
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(ReadDouble(j, "f", d).ok());
  EXPECT_EQ(d, 0.5);
  EXPECT_FALSE(ReadDouble(j, "s", d).ok());
  int64_t i = 0;
  // Works on a value directly, for instance an array element, so the name passed in serves the
  // error message and is not looked up.
  EXPECT_TRUE(ReadValueInt64(Json(5), "elem", i).ok());
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(ReadValueInt64(Json("5"), "elem", i).ok());
  EXPECT_EQ(JsonTypeName(Json::array()), "array");
  EXPECT_EQ(JsonTypeName(Json(nullptr)), "null");
  EXPECT_EQ(JsonTypeName(Json(1.5)), "number");
  EXPECT_EQ(JsonTypeName(Json(false)), "bool");
}

// ---------------------------------------------------------------------------------------------
// Files and directories

// Names in dir that end in ".tmp".
std::vector<std::string> temporaries(const std::string& dir) {
  // WriteFileAtomic works through a temporary file beside the target, so an empty result after a
  // write or a failed write shows that it cleaned up after itself.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (HasSuffix(e.path().filename().string(), ".tmp")) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(FilesTest, WriteFileAtomicMode0600AndNoTemporary) {
  TempDir dir;
  std::string path = dir / "data.json";
  // With the umask cleared, the mode seen below is what the call itself asked for; a usual umask
  // would hide a file created too open. The umask belongs to the whole process, so it is put back
  // before the first assertion that could leave the test.
  mode_t old = ::umask(0);
  auto r = WriteFileAtomic(path, "first");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_EQ(*ReadFile(path), "first");

  // The target exists from here on, so these writes replace it. The mode must again be 0600, and
  // an empty content must give an empty file, not a failure.
  ASSERT_TRUE(WriteFileAtomic(path, "second").ok());
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(fileMode(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "").ok());
  EXPECT_EQ(*ReadFile(path), "");
}

TEST(FilesTest, WriteFileAtomicRenameFailureKeepsOldContent) {
  TempDir dir;
  // A non-empty directory at the path makes the rename fail.
  std::string path = dir / "session.json";
  // The inner directory keeps the target from being empty, and a file cannot be renamed onto a
  // directory. The failure thus comes at the last step, when the temporary file is already written
  // and has to be removed.
  ASSERT_TRUE(MkdirAll(JoinPath(path, "inner"), 0755).ok());
  auto r = WriteFileAtomic(path, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Contains(r.error().message(), "rename ")) << r.error().message();
  EXPECT_TRUE(IsDir(JoinPath(path, "inner")));
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(FilesTest, ConcurrentAtomicWritersNeverShareATemporaryFile) {
  // Writers on one path, as two clients on one account are: each write must succeed whole.
  TempDir dir;
  std::string path = dir / "mining_stats.json";
  constexpr int kThreads = 6;
  constexpr int kWrites = 40;
  // The six threads make 240 writes in total, and a failure in any of them is counted here and
  // checked after the joins. A shared temporary name would show as a failed rename, once another
  // writer had moved the file away.
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each content is long enough that an interleaved or truncated write would show.
        std::string content(4096, static_cast<char>('a' + t));
        for (int k = 0; k < kWrites; ++k) {
          if (!WriteFileAtomic(path, content).ok()) failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), 4096u);
  // Each writer fills its content with one letter, so a file of 4096 equal characters can come
  // from a single write. Which thread wins does not matter.
  EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos) << "one writer's content, whole";
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(FilesTest, ReadFileCappedRefusesLargerFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    off_t size;  // -1: no file
    bool ok;
    bool tooLarge;
  };
  // The cap is inclusive: 100 bytes pass with a cap of 100 and 101 do not. An oversized file and a
  // missing one are both errors, but IsFileTooLarge and IsNotExist tell them apart, and the caller
  // gets no partial content.
  const Case cases[] = {
      {"empty", 0, true, false},
      {"below the cap", 99, true, false},
      {"exactly the cap", 100, true, false},
      {"one byte over", 101, false, true},
      {"50 MB", 50 << 20, false, true},
      {"missing", -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "f";
    ::unlink(path.c_str());
    if (c.size >= 0) {
      ASSERT_TRUE(WriteFile(path, "", 0600).ok());
      // The file is created empty and then stretched to the wanted size, so the 50 MB row needs
      // neither a buffer nor a long write.
      ASSERT_EQ(::truncate(path.c_str(), c.size), 0);  // sparse: costs no disk
    }
    auto r = ReadFileCapped(path, 100);
    ASSERT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->size(), static_cast<size_t>(c.size));
      continue;
    }
    EXPECT_EQ(IsFileTooLarge(r.error()), c.tooLarge);
    EXPECT_EQ(IsNotExist(r.error()), c.size < 0);
    if (c.tooLarge) {
      EXPECT_EQ(r.error().message(), "read " + path + ": file is larger than 100 bytes");
    }
  }
  // A directory is a read error, not a large file.
  auto d = ReadFileCapped(dir.path(), 100);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(IsFileTooLarge(d.error()));
}

TEST(FilesTest, FileLockOrdersSeparateHandles) {
  // Each thread takes its own lock (its own open file), as separate processes would.
  TempDir dir;
  std::string counter = dir / "counter";
  // The lock has a file of its own. WriteFileAtomic renames a new file over counter, so a lock
  // taken on counter would stay with the replaced file and the next thread would lock a different
  // one.
  std::string lock = dir / "counter.lock";
  ASSERT_TRUE(WriteFile(counter, "0", 0600).ok());
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < kRounds; ++k) {
          // The lock object lives to the end of the round, so reading, adding one and writing back
          // happen under a single hold. Without it two threads could read the same number and one
          // increment would be lost; the final value must be 4 times 50, which is 200.
          auto held = FileLock::Acquire(lock);
          if (!held.ok()) {
            failures++;
            continue;
          }
          auto text = ReadFile(counter);
          if (!text.ok() || !WriteFileAtomic(counter, std::to_string(std::stoi(*text) + 1)).ok()) failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*ReadFile(counter), std::to_string(kThreads * kRounds));
  EXPECT_EQ(fileMode(lock), 0600u);

  // Acquire creates the lock file but not the directories above it, so callers need to make the
  // directory first.
  auto bad = FileLock::Acquire(dir / "no/such/dir/x.lock");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsNotExist(bad.error()));
}

TEST(FilesTest, RenameFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "a", "A", 0600).ok());
  ASSERT_TRUE(RenameFile(dir / "a", dir / "b").ok());
  EXPECT_EQ(*ReadFile(dir / "b"), "A");
  // The source was moved away by the first rename. The error names both paths, source first, and
  // keeps the not-exist kind for callers that treat a missing source as harmless.
  auto missing = RenameFile(dir / "a", dir / "c");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "rename " + (dir / "a") + " " + (dir / "c") + ": no such file or directory");
}

// The temporary file goes into the target's directory, so a missing one already fails before the
// rename. Parent directories are not created on the way.
TEST(FilesTest, WriteFileAtomicMissingDirectoryFails) {
  TempDir dir;
  auto r = WriteFileAtomic(dir / "no/such/file", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(FilesTest, ReadWriteRemove) {
  TempDir dir;
  std::string path = dir / "f";
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");
  std::string big(200000, 'z');
  // The zero byte in the middle checks that content is handled by length and not as a C string,
  // which would stop after 1234 bytes.
  big[1234] = '\0';
  ASSERT_TRUE(WriteFile(path, big, 0644).ok());
  EXPECT_EQ(*ReadFile(path), big);
  ASSERT_TRUE(WriteFile(path, "short", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "short") << "WriteFile truncates";
  EXPECT_TRUE(IsFile(path));
  EXPECT_FALSE(IsDir(path));
  ASSERT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(IsFile(path));
  // Removing a file that is already gone is an error of the not-exist kind, not a silent success;
  // callers that do not mind have to test for it.
  auto again = RemoveFile(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsNotExist(again.error()));
}

TEST(FilesTest, MkdirAllModesAndFailures) {
  TempDir dir;
  mode_t old = ::umask(0);
  std::string deep = dir / "a/b/c";
  auto r = MkdirAll(deep, 0700);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Intermediate directories get the requested mode as well, not just the last one. The cleared
  // umask makes the modes exact.
  EXPECT_EQ(fileMode(deep), 0700u);
  EXPECT_EQ(fileMode(dir / "a"), 0700u);
  // The odd mode 0751 matches neither 0700 nor 0755, so the check below would notice if the call
  // reset the mode of a directory it merely passes through.
  ASSERT_TRUE(::chmod((dir / "a").c_str(), 0751) == 0);
  EXPECT_TRUE(MkdirAll(dir / "a/d", 0755).ok());
  EXPECT_EQ(fileMode(dir / "a"), 0751u) << "an existing directory keeps its mode";
  EXPECT_TRUE(MkdirAll(deep, 0755).ok());
  ::umask(old);

  ASSERT_TRUE(WriteFile(dir / "file", "x", 0600).ok());
  // A plain file in the way fails both as the last component and as a parent, while an existing
  // directory counts as success.
  EXPECT_FALSE(MkdirAll(dir / "file", 0755).ok());
  EXPECT_FALSE(MkdirAll(dir / "file/sub", 0755).ok());
  EXPECT_FALSE(MkdirAll("", 0755).ok());
}

// JoinPath puts exactly one slash between the parts, even when both sides bring one, and an empty
// first part adds none, so the result stays relative. DirName ignores a trailing slash, gives .
// for a bare name and stays at / for the root.
TEST(FilesTest, PathHelpers) {
  struct Case {
    std::string a, b, join;
  };
  const Case joins[] = {
      {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "b", "b"}, {"/", "x", "/x"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.join);
    EXPECT_EQ(JoinPath(c.a, c.b), c.join);
  }
  struct DirCase {
    std::string in, want;
  };
  const DirCase dirs[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a", "/"}, {"a", "."}, {"a/b", "a"}, {"/", "/"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirName(c.in), c.want);
  }
}

TEST(FilesTest, UserDirectories) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::optional<std::string> config;  // nullopt: an error
    std::string error;
  };
  // XDG_CONFIG_HOME comes first and is used as it is, while HOME gets /.config appended. A
  // relative path in the first is an error and does not fall back to HOME, so a wrong setting is
  // reported instead of quietly choosing another directory.
  const Case cases[] = {
      {"xdg wins", "/x/cfg", "/home/u", "/x/cfg", ""},
      {"home/.config", std::nullopt, "/home/u", "/home/u/.config", ""},
      {"empty xdg is unset", "", "/home/u", "/home/u/.config", ""},
      {"relative xdg", "rel/cfg", "/home/u", std::nullopt, "path in $XDG_CONFIG_HOME is relative"},
      {"no home", std::nullopt, std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"empty home", std::nullopt, "", std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"relative home", std::nullopt, "home/u", std::nullopt, "path in $HOME is relative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard is created anew in each round, so the variables set for one row do not carry over
    // to the next.
    EnvGuard env;
    env.Put("XDG_CONFIG_HOME", c.xdg);
    env.Put("HOME", c.home);
    auto r = UserConfigDir();
    if (c.config) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.config);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EnvGuard env;
  env.Set("HOME", "/home/me");
  EXPECT_EQ(*UserHomeDir(), "/home/me");
}

TEST(FilesTest, ExecutableAndLookPath) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // This ties the test to the name of its own binary: if the build target is renamed, the suffix
  // has to follow.
  EXPECT_TRUE(HasSuffix(*exe, "/zv_core_test")) << *exe;
  EXPECT_TRUE(IsFile(*exe));

  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_TRUE(IsFile(*sh));
  auto missing = LookPath("zv-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"zv-no-such-program\": executable file not found in $PATH");
  // A name with a slash is a path and is returned as given, without a search through PATH.
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(StringsTest, TrimCaseAndEscape) {
  // Trimming removes Unicode spaces such as U+00A0 and U+3000 as well as ASCII ones. The stray
  // 0xff byte is not a space and stays.
  EXPECT_EQ(TrimSpace(" \t\r\n x y \xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  // Lowering works rune by rune without looking at the neighbours, so the sigma at the end of a
  // word becomes σ and not the final form ς. The long s stays, being lower case already; FoldCase
  // maps it to s, so the two are not interchangeable for comparisons.
  EXPECT_EQ(ToLowerUnicode("ÄÖÜ ΣΑΣ ЖЁ Ab.C@X.Com"), "äöü σασ жё ab.c@x.com");
  EXPECT_EQ(ToLowerUnicode("ĀāĸĹŉŊſŸŽ"), "āāĸĺŉŋſÿž");
  EXPECT_EQ(ToLowerASCII("ÄbC"), "Äbc");
  EXPECT_EQ(ToUpperASCII("abc-é"), "ABC-é");
  EXPECT_TRUE(EqualFold("User@Example.COM", "user@example.com"));
  EXPECT_FALSE(EqualFold("a", "b"));
  // This is the form for query strings: a space becomes a plus sign, and é becomes two escapes,
  // one for each of its UTF-8 bytes.
  EXPECT_EQ(QueryEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(Split("a::b", ':'), (std::vector<std::string>{"a", "", "b"}));
  // Splitting gives one more piece than there are separators, so an empty text yields one empty
  // string and not an empty list.
  EXPECT_EQ(Split("", ':'), (std::vector<std::string>{""}));
}

// Folding maps one rune to one rune so that texts differing in case become equal. The direction is
// not always towards lower case, as the Cherokee row shows, so the result serves for comparing and
// not for display. Sharp s stays a single letter and does not become ss.
TEST(StringsTest, FoldCaseIsSimpleUnicodeFolding) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"ASCII", "Ab.C@X.Com", "ab.c@x.com"},
      {"Latin-1 and Extended-A", "ÄÖÜĀĹŊŸŽ", "äöüāĺŋÿž"},
      {"long s folds to s", "ſ", "s"},
      {"capital sharp s", "ẞ", "ß"},
      {"Greek, final sigma folds to sigma", "ΣΟΦΙΑΣ ς", "σοφιασ σ"},
      {"Cyrillic", "ЖЁЂ", "жёђ"},
      {"Armenian", "ԱԲԳ", "աբգ"},
      {"Georgian Mtavruli", "ᲐᲑ", "აბ"},
      {"Kelvin and Angstrom signs", "KÅ", "kå"},
      {"Cherokee small letters fold to capitals", "ꭰ", "Ꭰ"},
      {"Deseret (outside the BMP)", "𐐀", "𐐨"},
      {"dotted capital I has no simple folding", "İ", "İ"},
      {"invalid bytes kept", "A\xff" "B", "a\xff" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldCase(c.in), c.want);
  }
  // Idempotent over every rune.
  for (char32_t r = 0; r <= 0x10ffff; ++r) {
    if (r >= 0xd800 && r <= 0xdfff) continue;
    char32_t f = SimpleFoldRune(r);
    // Folding a folded rune must change nothing. Otherwise a key stored in folded form would no
    // longer match itself after another fold. Surrogates are skipped because they are not
    // characters on their own.
    ASSERT_EQ(SimpleFoldRune(f), f) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(StringsTest, ExcerptQuotesAShortPrefix) {
  std::string big(524423, 'x');
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit counts bytes, but the cut may not split a character. Nine a's and two euro signs
  // make 9 + 3 + 3 = 15 bytes; byte 10 falls inside the first euro sign, so the cut moves back to
  // 9. Control characters become spaces before trimming, which is why a line feed at the edge
  // disappears while CR LF in the middle leaves two spaces.
  const Case cases[] = {
      {"short text trimmed", "  oops \n", 200, "oops"},
      {"exactly the limit", std::string(10, 'a'), 10, std::string(10, 'a')},
      {"over the limit", "abcdefghijk", 10, "abcdefghij… (11 bytes)"},
      {"cut backs up to a rune start", "aaaaaaaaa€€", 10, "aaaaaaaaa… (15 bytes)"},
      {"the length counts the trimmed text", "  " + std::string(12, 'b') + "  ", 10, "bbbbbbbbbb… (12 bytes)"},
      {"empty", " ", 10, ""},
      {"one line", "{\"error\":\r\n\"bad\tpassword\"}\x7f!", 200, "{\"error\":  \"bad password\"} !"},
      {"one line when cut", "a\nb\nc\nd\ne\nf", 5, "a b c… (11 bytes)"},
      {"trimmed after control characters became spaces", "\x01\x03 (\x02", 10, "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
  // Without a second argument the limit is kExcerptBytes. The length in brackets tells the reader
  // how much was left out.
  std::string e = Excerpt(big);
  EXPECT_EQ(e, std::string(kExcerptBytes, 'x') + "… (524423 bytes)");

  // The JSON parser quotes the token it stopped in; an unterminated huge string stays short.
  auto bad = ParseJson("{\"error\":\"" + big);
  ASSERT_FALSE(bad.ok());
  // Half a megabyte of input must not end up in a log through the error text, so the message is
  // held to 400 bytes while its beginning still says what went wrong.
  EXPECT_LE(bad.error().message().size(), 400u);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "invalid JSON: parse error")) << bad.error().message();
}

// ---------------------------------------------------------------------------------------------
// Loggers

TEST(LogTest, LineFormats) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto sink = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  // The last argument switches microseconds on, as the six digits in the first pattern show. The
  // prefix stands before the date, and both Printf and Print end the line with one line feed, also
  // when the text already brings one.
  Logger worker(sink, "[ZELVORANT:worker] ", true);
  worker.Printf("TASK %s done (%d tokens)", "t-1", 42);
  Logger std_logger(sink, "", false);
  std_logger.Print("[localengine] ready\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[ZELVORANT:worker\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} TASK t-1 done \(42 tokens\)\n)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[localengine\] ready\n)")))
      << lines[1];

  // The standard logger is shared by the whole process, and this sink refers to local variables.
  // The old sink is put back right after the one call and before the next assertion, so no later
  // log line can reach lines or mu after they are gone.
  auto previous = StdLogger().SetSink(sink);
  Logf("x=%v", true);
  StdLogger().SetSink(previous);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(HasSuffix(lines[2], " x=true\n"));
}

TEST(LogTest, FdSinkKeepsLinesWholeAcrossThreads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Logger logger(Logger::FdSink(fds[1]), "[p] ", false);
  std::string all;
  // Reading has to go on while the writers work. Each line is 4 bytes of prefix, 20 of date and
  // time, 100 letters and a line feed, so 800 lines make 100000 bytes, more than a default Linux
  // pipe holds, and the writers would block.
  std::jthread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger.Print(std::string(100, static_cast<char>('a' + t)));
      });
    }
  }
  ::close(fds[1]);
  // The order matters: the writers are joined at the end of their block, then the write end is
  // closed, which lets read return 0 and the reader finish. Only after this join may the collected
  // text be used here.
  reader.join();
  ::close(fds[0]);
  auto lines = Split(all, '\n');
  // The 800 lines each end in a line feed, and Split adds an empty piece after the last one, hence
  // 801.
  ASSERT_EQ(lines.size(), 801u);
  for (size_t i = 0; i < 800; ++i) {
    // The pattern wants a hundred times the same letter after one prefix, so two lines mixed
    // together would not match. The order of the lines is left open.
    ASSERT_TRUE(std::regex_match(lines[i], std::regex(R"(\[p\] \S+ \S+ (a{100}|b{100}|c{100}|d{100}))"))) << lines[i];
  }
}

// ---------------------------------------------------------------------------------------------
// Child processes

// True while pid is a live process (not ended, not a zombie).
bool isRunning(pid_t pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  // The file reads like "42 (sleep) S 1", with the state letter two places after the closing
  // bracket. The program name may contain brackets itself, so the search runs from the end. Here
  // the bracket is at index 9 and the state at 11.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

TEST(ProcessTest, OutputModes) {
  struct Case {
    const char* name;
    ProcessOptions command;
    std::string out, err;
  };
  const std::vector<std::string> argv = {"sh", "-c", "printf out; printf err >&2"};
  // By default stdout is captured, and stderr does not show up in the result. With combine_output
  // both streams land in out in the order written, so err stays empty.
  const Case cases[] = {
      {"stdout only", Command(argv), "out", ""},
      {"both captured", Command(argv, [](ProcessOptions& s) { s.stderr_mode = Output::kCapture; }), "out", "err"},
      {"combined", Command(argv, [](ProcessOptions& s) { s.combine_output = true; }), "outerr", ""},
      {"discarded", Command(argv, [](ProcessOptions& s) { s.stdout_mode = Output::kDiscard; }), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Context::Background(), c.command);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_TRUE(r->exit_error.ok());
  }
}

// Both amounts are far larger than a pipe's buffer, so the two streams have to be drained side by
// side. Reading stdout to its end first would hang: the shell would be stuck on a full stderr pipe
// and would not close stdout.
TEST(ProcessTest, LargeOutputIsCapturedWhole) {
  auto r = RunProcess(Context::Background(),
                      Command({"sh", "-c", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"},
                           [](ProcessOptions& s) { s.stderr_mode = Output::kCapture; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(ProcessTest, ExitStatusAndStartFailures) {
  auto r = RunProcess(Context::Background(), Command({"sh", "-c", "echo partial; exit 3"}));
  // A child that ran and exited with a nonzero code is still a successful call. The failure is in
  // exit_code and exit_error, and the output up to that point is kept, so callers have to check
  // both levels.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->exit_error.message(), "exit status 3");
  EXPECT_EQ(r->out, "partial\n");

  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // These children never start, so the call itself fails. A bare name is looked up in PATH and a
  // path is tried directly, which gives two different messages for a missing program; an empty
  // argv is refused as well.
  const Case cases[] = {
      {{"zv-no-such-program", "x"}, "exec: \"zv-no-such-program\": executable file not found in $PATH"},
      {{"/nonexistent/zv-prog"}, "fork/exec /nonexistent/zv-prog: no such file or directory"},
      {{}, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto f = RunProcess(Context::Background(), Command(c.argv));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(ProcessTest, EnvironmentAndDirectory) {
  TempDir dir;
  auto r = RunProcess(Context::Background(),
                      Command({"/bin/sh", "-c", "printf '%s|%s|' \"$ZV_A\" \"$HOME\"; pwd"}, [&](ProcessOptions& s) {
                        // A given environment replaces the inherited one instead of adding to it.
                        // HOME is therefore empty in the child, which shows as nothing between the
                        // two bars.
                        s.env = std::vector<std::string>{"ZV_A=value with spaces"};
                        s.dir = dir.path();
                      }));
  ASSERT_TRUE(r.ok()) << r.error().message();
  char real[PATH_MAX];
  // The shell prints the resolved directory, while the temporary path may lead through a symbolic
  // link, so the expected value is resolved too.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, std::string("value with spaces||") + real + "\n");

  EnvGuard env;
  // No environment is given for this run, so the child gets the current one of the test process,
  // including a variable set just now.
  env.Set("ZV_INHERITED", "yes");
  auto i = RunProcess(Context::Background(), Command({"sh", "-c", "printf %s \"$ZV_INHERITED\""}));
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->out, "yes");

  auto bad = RunProcess(Context::Background(), Command({"true"}, [&](ProcessOptions& s) { s.dir = dir / "missing"; }));
  EXPECT_FALSE(bad.ok());
}

TEST(ProcessTest, CancelKillsChild) {
  auto ctx = Context::WithCancel(Context::Background());
  TempDir dir;
  const std::string started = dir / "started";
  // The cancel waits until the child has made its marker file. If it came sooner, the context
  // could be over before the start, and the call would then return an error instead of a killed
  // child.
  std::jthread canceller([ctx, started] {
    testsupport::WaitUntil([&] { return IsFile(started); });
    ctx->Cancel();
  });
  // With sh -c the argument after the script becomes $0, which passes the path without quoting
  // trouble. The exec turns the shell itself into sleep, so the kill hits the sleeping process and
  // leaves no child behind.
  auto r = RunProcess(ctx, Command({"sh", "-c", "touch \"$0\" && exec sleep 30", started}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->term_signal, SIGKILL);
  EXPECT_EQ(r->exit_error.message(), "signal: killed");
}

// A deadline ends the child the same way as a cancel, and the Result is again ok because the
// process did start. The signal is in exit_error.
TEST(ProcessTest, DeadlineKillsChild) {
  auto r = RunProcess(Context::WithTimeout(Context::Background(), 100ms),
                      Command({"sleep", "30"}, [](ProcessOptions& s) { s.stdout_mode = Output::kDiscard; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_error.message(), "signal: killed");
}

TEST(ProcessTest, CancelReturnsWhileAGrandchildHoldsTheOutput) {
  auto ctx = Context::WithCancel(Context::Background());
  TempDir dir;
  const std::string started = dir / "started";
  std::jthread canceller([ctx, started] {
    testsupport::WaitUntil([&] { return IsFile(started); });
    ctx->Cancel();
  });
  // The shell starts a sleeping grandchild that inherits the output pipe and outlives the kill.
  auto r = RunProcess(ctx, Command({"sh", "-c", "sleep 30 & echo $!; touch \"$0\"; wait", started}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_error.message(), "signal: killed");
  // The pid comes from the captured output, which shows that text received before the kill is
  // still delivered. The check for a value above 0 also protects the kill at the end, where 0
  // would signal the test's own process group.
  pid_t grandchild = static_cast<pid_t>(std::atoi(r->out.c_str()));
  ASSERT_GT(grandchild, 0) << r->out;
  EXPECT_TRUE(isRunning(grandchild)) << "the call returned before the grandchild's sleep ended";
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, EndedContextStartsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  TempDir dir;
  std::string marker = dir / "ran";
  // The context is checked before the start, so the call fails with its error and the marker file
  // does not appear. This is unlike a cancel during the run, which gives an ok Result with a
  // signal.
  auto r = RunProcess(ctx, Command({"touch", marker}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsCanceled(r.error()));
  EXPECT_FALSE(IsFile(marker));
}

TEST(ProcessTest, ChildSignalAndWait) {
  auto c = Child::Start(Command({"sleep", "30"}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto& child = **c;
  EXPECT_GT(child.pid(), 0);
  // TryWait does not block and is empty while the child runs. After Wait it has a value.
  EXPECT_FALSE(child.TryWait().has_value());
  child.Signal(SIGTERM);
  ProcessResult res = child.Wait();
  EXPECT_EQ(res.term_signal, SIGTERM);
  EXPECT_EQ(res.exit_error.message(), "signal: terminated");
  // The system hands out the status of an ended process once, so the child object has to keep the
  // result for later calls to Wait and TryWait.
  EXPECT_EQ(child.Wait().term_signal, SIGTERM) << "a second Wait returns the same result";
  ASSERT_TRUE(child.TryWait().has_value());

  auto ok = Child::Start(Command({"sh", "-c", "exit 5"}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->Wait().exit_error.message(), "exit status 5");
  EXPECT_FALSE(Child::Start(Command({"zv-no-such-program"})).ok());
}

}  // namespace
}  // namespace zelvorant::core

namespace zelvorant::core {
namespace {
TEST(ParseJsonDepth, RefusesDocumentsNestedBeyondTheLimit) {
  // One text nests 1000 arrays and the other 1001, with brackets properly closed in both, so depth
  // is the sole reason for the second to fail. The limit keeps a short but deeply nested document
  // from using up the stack.
  std::string ok(1000, '['), deep(1001, '[');
  ok += std::string(1000, ']');
  deep += std::string(1001, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("\"" + deep + "\"").ok());
}
// A counter whose field clang checks against its lock.
struct GuardedCounter {
  Mutex mu;
  std::condition_variable cv;
  int value GUARDED_BY(mu) = 0;
};

TEST(MutexTest, WaitReturnsOnceAnotherThreadChangedTheGuardedState) {
  GuardedCounter c;
  // The thread is declared after the counter and before the lock below. Locals are destroyed in
  // reverse order, so the lock is released first, then the thread is joined, and the counter goes
  // last.
  std::jthread writer([&] {
    {
      MutexLock lock(c.mu);
      c.value = 1;
    }
    c.cv.notify_all();
  });
  MutexLock lock(c.mu);
  // Wait gives up the lock while it sleeps, which is what lets the writer in if this thread was
  // first. If the writer was first, the predicate is already true and the missed notification does
  // no harm. REQUIRES tells clang's analysis that the predicate runs with the lock held.
  lock.Wait(c.cv, [&]() REQUIRES(c.mu) { return c.value == 1; });
  EXPECT_EQ(c.value, 1);
  // A predicate that never holds ends with false at the deadline, the lock held again.
  EXPECT_FALSE(lock.WaitFor(c.cv, 1ms, [&]() REQUIRES(c.mu) { return c.value == 2; }));
}

TEST(MutexTest, UnlockLetsOtherThreadsInUntilLockTakesItBack) {
  GuardedCounter c;
  MutexLock lock(c.mu);
  lock.Unlock();
  // The other thread needs the mutex to finish and this one waits for it, so the test would hang
  // if Unlock had not really released it. Lock then takes it back before the value is read, and
  // the destructor has a held lock to release.
  std::async(std::launch::async, [&] {
    MutexLock other(c.mu);
    c.value = 7;
  }).wait();
  lock.Lock();
  EXPECT_EQ(c.value, 7);
}

}  // namespace
}  // namespace zelvorant::core
