/*
 * Checks the pieces whose behaviour could differ between platforms or depend on thread timing:
 * stopping and joining threads, swapping a shared value under readers, error texts, reading
 * doubles, and descriptors that children must not inherit. The thread tests set atomic flags from
 * inside the threads and read them after a join, so a flag proves that the thread got that far.
 * The number tests use the standard library as the reference, and the descriptor test asks a real
 * child process what it can see.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/core/core.hpp"
#include "pkg/core/sync.hpp"
#include "pkg/core/sys.hpp"

namespace zelvorant::core {
namespace {

// The flag is set only once Wait returns, and it outlives the inner block. Finding it true
// afterwards shows that the destructor both requested the stop and waited for the thread.
TEST(JoiningThreadTest, DestructorStopsThroughTheContextAndJoins) {
  std::atomic<bool> returned{false};
  {
    JoiningThread t([&](ContextPtr stop) {
      stop->Wait();
      returned = true;
    });
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.stop_context()->Done());
  }
  EXPECT_TRUE(returned);
}

TEST(JoiningThreadTest, MoveAssignStopsTheThreadItHeld) {
  std::atomic<bool> first_done{false}, second_done{false};
  JoiningThread t([&](ContextPtr stop) {
    stop->Wait();
    first_done = true;
  });
  // Taken before the assignment, because t then stands for the second thread and no longer leads
  // to the first context.
  ContextPtr first = t.stop_context();
  t = JoiningThread([&] { second_done = true; });
  EXPECT_TRUE(first->Done());
  EXPECT_TRUE(first_done);  // joined before the assignment returned
  t.join();
  EXPECT_TRUE(second_done);
  EXPECT_FALSE(t.joinable());
}

TEST(JoiningThreadTest, RequestStopLetsTheThreadDecideWhenToReturn) {
  std::atomic<bool> saw_stop{false};
  JoiningThread t([&](ContextPtr stop) {
    stop->Wait();
    saw_stop = IsCanceled(stop->Err());
  });
  t.request_stop();
  t.join();
  EXPECT_TRUE(saw_stop);
  JoiningThread empty;
  EXPECT_FALSE(empty.joinable());
  empty.request_stop();  // nothing to stop, nothing breaks
}

// The destructor also runs for the temporaries copied into make_shared, so holder must point to a
// live SharedHolder whenever one of these is destroyed.
struct Reentrant {
  SharedHolder<Reentrant>* holder;
  int n;
  // Reading the holder from the destructor would deadlock if store() freed under its lock.
  ~Reentrant() { (void)holder->load(); }
};

TEST(SharedHolderTest, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  SharedHolder<Reentrant> holder;
  EXPECT_EQ(holder.load(), nullptr);
  holder.store(std::make_shared<Reentrant>(Reentrant{&holder, 0}));
  std::atomic<bool> bad{false};
  {
    // Leaving this block destroys the vector, which stops and joins the readers before bad is
    // checked.
    std::vector<JoiningThread> readers;
    for (int i = 0; i < 3; ++i) {
      readers.emplace_back([&](ContextPtr stop) {
        int last = 0;
        while (!stop->Done()) {
          auto v = holder.load();
          // A value is stored before the readers start and n only grows, so a null or a smaller n
          // than the last one seen is an error.
          if (!v || v->n < last) bad = true;
          last = v ? v->n : last;
        }
      });
    }
    for (int n = 1; n <= 2000; ++n) holder.store(std::make_shared<Reentrant>(Reentrant{&holder, n}));
  }
  EXPECT_FALSE(bad);
  EXPECT_EQ(holder.load()->n, 2000);
  // Empties the holder, so the last Reentrant dies with old while holder still exists, not inside
  // the holder's own destructor.
  auto old = holder.exchange(nullptr);
  EXPECT_EQ(old->n, 2000);
  EXPECT_EQ(holder.load(), nullptr);
}

TEST(ErrnoTextTest, PlatformTextsAndUnknownNumbers) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
  // The wording for an unknown number varies by platform, so only a non-empty text is required.
  EXPECT_FALSE(ErrnoText(987654).empty());
  EXPECT_EQ(ErrnoError("open", "/x", ENOENT).message(), "open /x: no such file or directory");
}

// The portable reader must agree with the C++ library's from_chars wherever the latter exists.
TEST(FromCharsDoubleTest, AgreesWithStdFromChars) {
  // Includes overflow (1e309), underflow (1e-400), subnormals, and input that matches only in
  // part: "3.14abc" stops at the "a", "1e" after the "1". 9007199254740993 is 2^53 + 1, which lies
  // halfway between two doubles and rounds to the even one, 9007199254740992.
  const char* inputs[] = {
      "0", "-0", "1", "12.5", "-3.25e2", "1e-7", "1E+21", ".5", "5.", "-.5e-3", "0.1", "123456789012345678901234567890",
      "2.2250738585072014e-308", "4.9e-324", "1e-310", "1e308", "1e309", "-1e400", "1e-400", "3.14abc", "1e", "1e+",
      "1.2.3", "inf", "-Infinity", "INFx", "nan", "NaN(123)", "nan(", "", "-", "+1", " 1", "0x1p3", "e5", ".", "-.e1",
      "9007199254740993", "0.30000000000000004", "1,5",
  };
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    std::string s(in);
    // Both start at -7, so on a failed read the byte comparison also shows that the value was left
    // untouched.
    double want = -7, got = -7;
    auto w = std::from_chars(s.data(), s.data() + s.size(), want, std::chars_format::general);
    auto g = FromCharsDouble(s.data(), s.data() + s.size(), got);
    EXPECT_EQ(g.ec, w.ec);
    EXPECT_EQ(g.ptr - s.data(), w.ptr - s.data());
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
      EXPECT_EQ(std::signbit(got), std::signbit(want));
    } else {
      // Comparing bytes tells -0 from 0, which == would not.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
    }
  }
}

TEST(FromCharsDoubleTest, IgnoresTheProcessLocale) {
  const char* comma_locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"};
  // Copied into a string because later setlocale calls may overwrite the returned text. The loop
  // stops at the first locale that is installed.
  std::string before = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* loc : comma_locales) {
    if (std::setlocale(LC_NUMERIC, loc)) break;
  }
  std::string s = "2.5";
  double v = 0;
  auto r = FromCharsDouble(s.data(), s.data() + s.size(), v);
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_EQ(r.ec, std::errc());
  EXPECT_EQ(v, 2.5);
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(CloexecTest, PipesAndSocketsAreNotInheritedByChildren) {
  int p[2];
  ASSERT_EQ(OpenPipeCloexec(p), 0);
  int s = OpenSocketCloexec(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(cloexec(p[0]));
  EXPECT_TRUE(cloexec(p[1]));
  EXPECT_TRUE(cloexec(s));
  // A child started now sees none of them open.
  ProcessOptions launch;
  // Redirecting to a descriptor that is not open fails, so the shell prints "open N" only for one
  // it inherited; empty output means it inherited none of the three.
  std::string probe = "for fd in " + std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(s) +
                      "; do if { true >&$fd; } 2>/dev/null; then echo open $fd; fi; done";
  launch.argv = {"/bin/sh", "-c", probe};
  auto r = RunProcess(Context::Background(), launch);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "");
  ::close(p[0]);
  ::close(p[1]);
  ::close(s);
  errno = 0;
  EXPECT_EQ(OpenSocketCloexec(-1, SOCK_STREAM, 0), -1);
  EXPECT_NE(errno, 0);
}

}  // namespace
}  // namespace zelvorant::core
