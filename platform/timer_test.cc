#include "platform/timer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/chan.h"

namespace zb::platform {
namespace {

using std::chrono::milliseconds;

TEST(TimerReset, ReportsWhetherTheTimerWasPending) {
  std::atomic<int> runs{0};
  Chan<int> fired(8);
  TimerHandle t = AfterFunc(std::chrono::hours(1), [&] {
    runs.fetch_add(1);
    fired.TrySend(1);
  });
  // Pending: Reset moves it, and it now runs soon.
  EXPECT_TRUE(t.Reset(milliseconds(1)));
  ASSERT_TRUE(fired.Recv().has_value());
  EXPECT_EQ(runs.load(), 1);

  // Already ran: Reset says so and schedules it once more.
  EXPECT_FALSE(t.Reset(milliseconds(1)));
  ASSERT_TRUE(fired.Recv().has_value());
  EXPECT_EQ(runs.load(), 2);

  // Stopped: not pending, and Reset revives it; a copy sees the same timer.
  EXPECT_FALSE(t.Reset(std::chrono::hours(1)));
  TimerHandle copy = t;
  EXPECT_TRUE(copy.Stop());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(milliseconds(1)));
  ASSERT_TRUE(fired.Recv().has_value());
  EXPECT_EQ(runs.load(), 3);

  EXPECT_FALSE(TimerHandle().Reset(milliseconds(1)));
}

TEST(TimerReset, PushedBackTimerDoesNotRunAtItsOldTime) {
  std::atomic<bool> ran{false};
  TimerHandle t = AfterFunc(milliseconds(20), [&] { ran = true; });
  EXPECT_TRUE(t.Reset(std::chrono::hours(1)));
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(t.Stop());
}

}  // namespace
}  // namespace zb::platform
