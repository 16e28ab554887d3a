/*
 * Checks the pacing by recording deliveries in order and comparing them with what was emitted.
 * One-hour gaps freeze the pacing so that collapsed payloads show exactly, while a 20 ms gap lets
 * the worker deliver by itself. Tests wait only for deliveries made on the worker thread; direct
 * ones, and those flushed by Stop, are checked at once.
 */
#include "pkg/shell/event_coalescer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"

namespace zelvorant::shell {
namespace {

using namespace std::chrono_literals;

constexpr char kStatus[] = "mining:update";
constexpr char kOther[] = "ollama:prepare";

// What reached the page, in order.
class Page {
 public:
  // The returned function keeps a pointer to this Page, so the Page must outlive the coalescer.
  // The tests declare it first, which destroys it last.
  EventCoalescer::Deliver deliver() {
    return [this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mu_);
      got_.emplace_back(name, payload);
    };
  }
  std::vector<std::pair<std::string, std::string>> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Payloads(const std::string& name) const {
    std::vector<std::string> out;
    // Works on the copy from Got and takes no lock itself, as std::mutex cannot be locked twice by
    // one thread.
    for (const auto& [n, p] : Got()) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

std::string status(int n) { return R"({"n":)" + std::to_string(n) + "}"; }

// With a gap longer than the test, every delivery after the first is held: what arrives shows
// exactly what was collapsed, and Stop shows what is never lost.
TEST(EventCoalescer, BurstsCollapseToTheLatestAndStopDeliversIt) {
  struct Case {
    const char* name;
    std::vector<std::string> emitted;
    std::vector<std::string> at_once;    // delivered before Stop
    std::vector<std::string> after_stop;  // everything delivered once stopped
  };
  const std::vector<Case> cases = {
      {"a burst: the first at once, the last at stop", {status(0), status(1), status(2), status(3)},
       {status(0)}, {status(0), status(3)}},
      {"the same payload again is not sent", {status(0), status(0), status(0)}, {status(0)}, {status(0)}},
      {"a change undone within the gap is not sent", {status(0), status(1), status(0)}, {status(0)}, {status(0)}},
      {"one event", {status(7)}, {status(7)}, {status(7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    EventCoalescer pacer({kStatus}, 1h, page.deliver());
    pacer.Emit(kStatus, c.emitted.front());
    // The first payload must arrive before the rest are emitted, or the burst could replace it
    // while it still waits and status(0) would never be seen.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !page.Got().empty(); }));
    for (size_t i = 1; i < c.emitted.size(); ++i) pacer.Emit(kStatus, c.emitted[i]);
    EXPECT_EQ(page.Payloads(kStatus), c.at_once);
    pacer.Stop();
    // In the undone case, status(1) waits until the second status(0) matches the payload already
    // sent and clears it, so Stop has nothing left to flush.
    EXPECT_EQ(page.Payloads(kStatus), c.after_stop);
  }
}

TEST(EventCoalescer, TheLastStateArrivesWithoutStopAndInOrder) {
  Page page;
  EventCoalescer pacer({kStatus}, 20ms, page.deliver());
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) pacer.Emit(kStatus, status(i));
  // Only the last payload is certain to arrive; how many come before it depends on timing.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto got = page.Payloads(kStatus);
    return !got.empty() && got.back() == status(kCount - 1);
  }));
  // Whatever was collapsed on the way, never an older state after a newer one.
  auto got = page.Payloads(kStatus);
  // The number starts at index 5 of the payload: {"n":12} gives 12}, and stoi stops at the brace.
  // The strict comparison also rejects a repeated payload.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(std::stoi(got[i - 1].substr(5)), std::stoi(got[i].substr(5)));
}

TEST(EventCoalescer, OtherEventsPassAtOnceAndEverythingPassesAfterStop) {
  Page page;
  EventCoalescer pacer({kStatus}, 1h, page.deliver());
  for (int i = 0; i < 3; ++i) pacer.Emit(kOther, status(i));
  // No wait is needed, since unpaced events are delivered inside Emit.
  EXPECT_EQ(page.Payloads(kOther), (std::vector<std::string>{status(0), status(1), status(2)}));

  pacer.Emit(kStatus, status(0));
  // Whether the worker has already sent status(0) or it is still pending, it has been delivered
  // when Stop returns, ahead of the two later payloads.
  pacer.Stop();
  pacer.Stop();  // twice is harmless
  pacer.Emit(kStatus, status(1));
  pacer.Emit(kStatus, status(2));
  EXPECT_EQ(page.Payloads(kStatus), (std::vector<std::string>{status(0), status(1), status(2)}));
}

}  // namespace
}  // namespace zelvorant::shell
