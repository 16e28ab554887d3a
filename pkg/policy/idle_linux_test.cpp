// The X11 idle source against a real X server (Xvfb) with input sent by xdotool.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "pkg/policy/policy.hpp"

namespace zelvorant::policy {
namespace {

TEST(X11IdleSource, CountsFromTheLastInput) {
  if (!core::LookPath("Xvfb").ok() || !core::LookPath("xdotool").ok()) GTEST_SKIP() << "Xvfb or xdotool missing";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::ProcessOptions launch;
  launch.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"};
  launch.stdout_mode = core::Output::kDiscard;
  launch.die_with_parent = true;
  auto xvfb = core::Child::Start(launch);
  ::close(fds[1]);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  // Xvfb writes its display number once it accepts clients. -noreset: the source connects per reading,
  // and a server that resets when its last client leaves would zero its idle time each time.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  ASSERT_FALSE(number.empty());
  std::string display = ":" + number;
  const char* old = ::getenv("DISPLAY");
  std::string old_display = old ? old : "";
  ::setenv("DISPLAY", display.c_str(), 1);

  auto source = NewX11IdleSource();
  ASSERT_NE(source, nullptr);
  // Idle time grows while nobody touches the display: wait until it has passed 1 s.
  int64_t before = 0;
  for (int i = 0; i < 300 && before < 1; ++i) {
    auto r = source->IdleSeconds();
    ASSERT_TRUE(r.ok()) << r.error().message();
    before = *r;
    if (before < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(before, 1);
  core::ProcessOptions move;
  move.argv = {"xdotool", "mousemove", "100", "100", "mousemove", "200", "150"};
  auto moved = core::RunProcess(core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(30)), move);
  ASSERT_TRUE(moved.ok() && moved->exit_error.ok());
  auto after = source->IdleSeconds();
  ASSERT_TRUE(after.ok());
  EXPECT_LT(*after, before);

  // Through the Linux source, which picks X11 when a display answers.
  auto linux_source = NewLinuxIdleSource();
  auto via = linux_source->IdleSeconds();
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_LE(*via, before);

  if (old) {
    ::setenv("DISPLAY", old_display.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  (*xvfb)->Signal(SIGTERM);
  (*xvfb)->Wait();
}

TEST(X11IdleSource, NoDisplayMeansNoSource) {
  const char* old = ::getenv("DISPLAY");
  std::string old_display = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(NewX11IdleSource(), nullptr);
  if (old) ::setenv("DISPLAY", old_display.c_str(), 1);
}

}  // namespace
}  // namespace zelvorant::policy
