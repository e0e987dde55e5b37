#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace zb::platform {
namespace {

using namespace std::chrono_literals;

// Each thread counts the jobs it ran, so a reused thread shows itself.
thread_local int jobsOnThisThread = 0;

bool Eventually(const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (f()) return true;
  }
  return f();
}

TEST(LingeringThreads, AThreadThatFinishedRunsTheNextJob) {
  LingeringThreads t(10s);
  for (int i = 1; i <= 3; i++) {
    std::promise<int> ran;
    t.Run([&] { ran.set_value(++jobsOnThisThread); });
    EXPECT_EQ(ran.get_future().get(), i);
    // The job has ended once its thread is listed idle again.
    ASSERT_TRUE(Eventually([&] { return t.IdleForTest() == 1; }));
    EXPECT_EQ(t.ThreadsForTest(), 1u);
  }
}

TEST(LingeringThreads, JobsThatWaitForEachOtherEachGetAThread) {
  // No upper bound: every job waits for all the others to have started.
  constexpr int kJobs = 32;
  LingeringThreads t(10s);
  std::latch all(kJobs);
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; i++) {
    t.Run([&] {
      all.arrive_and_wait();
      done++;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == kJobs; }));
  EXPECT_EQ(t.ThreadsForTest(), static_cast<size_t>(kJobs));
}

TEST(LingeringThreads, IdleThreadsLeaveAfterTheirLinger) {
  LingeringThreads t(20ms);
  std::promise<void> ran;
  t.Run([&] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_TRUE(Eventually([&] { return t.ThreadsForTest() == 0; }));
  // A job after that starts a thread afresh.
  std::promise<int> again;
  t.Run([&] { again.set_value(++jobsOnThisThread); });
  EXPECT_EQ(again.get_future().get(), 1);
}

TEST(LingeringThreads, DestroyingTheSetWaitsForRunningJobs) {
  std::atomic<bool> finished{false};
  {
    LingeringThreads t(10s);
    std::promise<void> started;
    t.Run([&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    started.get_future().get();
    // An idle thread as well, which the destructor wakes to leave.
    std::promise<void> quick;
    t.Run([&] { quick.set_value(); });
    quick.get_future().get();
    ASSERT_TRUE(Eventually([&] { return t.IdleForTest() == 1; }));
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace zb::platform
