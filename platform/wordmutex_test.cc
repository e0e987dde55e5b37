#include "platform/wordmutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace zb::platform {
namespace {

TEST(WordMutex, TryLock) {
  WordMutex mu;
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Threads that outlast the spin and sleep must all be woken, and the
// section must stay exclusive: a lost wake-up hangs, a lost exclusion
// loses increments.
TEST(WordMutex, ExcludesAndWakesSleepers) {
  WordMutex mu;
  int64_t counter = 0;
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        std::lock_guard<WordMutex> l(mu);
        int64_t v = counter;
        // Now and then hold the lock long enough for the others to sleep.
        if ((i + t) % 4096 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        counter = v + 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
}

}  // namespace
}  // namespace zb::platform
