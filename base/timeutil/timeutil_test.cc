/*
 * Checks backoff exactly where jitter is 0, and by its bounds where the clock-seeded random source
 * makes the delay unpredictable. The last test draws from that source on several threads and
 * checks the range and the mean.
 */
#include "base/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace zb::timeutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, GrowsByFactorAndCaps) {
  struct Case {
    int retries;
    Duration want;
  };
  // Three retries give 1 × 2 × 2 × 2 = 8 s; a fourth gives 16 s, capped at 10. A negative count
  // multiplies nothing, and a million stops after four rounds.
  for (const Case& c : std::vector<Case>{{0, seconds(1)},
                                         {1, seconds(2)},
                                         {3, seconds(8)},
                                         {4, seconds(10)},
                                         {5, seconds(10)},
                                         {-1, seconds(1)},
                                         {1000000, seconds(10)}}) {
    EXPECT_EQ(backoff(seconds(1), seconds(10), c.retries, 2, 0), c.want) << c.retries;
  }
  // Growth stops as soon as the maximum is reached; a shrinking factor never
  // goes below the minimum.
  EXPECT_EQ(backoff(milliseconds(300), seconds(1), 3, 3, 0), seconds(1));
  EXPECT_EQ(backoff(seconds(1), seconds(10), 3, 0.5, 0), seconds(1));
  // A maximum below the minimum still gives the minimum.
  EXPECT_EQ(backoff(seconds(5), seconds(1), 2, 2, 0), seconds(5));
}

TEST(BackoffTest, JitterShortensWithinBounds) {
  struct Case {
    int retries;
    Duration full;
  };
  for (const Case& c : std::vector<Case>{{0, seconds(1)}, {3, seconds(8)}, {5, seconds(10)}}) {
    bool shorter = false;
    for (int i = 0; i < 200; ++i) {
      const Duration d = backoff(seconds(1), seconds(10), c.retries, 2, 0.5);
      ASSERT_LE(d, c.full);
      // Jitter 0.5 takes off less than half, so a full delay of 8 s stays between 4 and 8.
      ASSERT_GE(d, c.full / 2);
      ASSERT_GE(d, seconds(1));
      shorter |= d < c.full;
    }
    // At retries 0 half the delay is below the minimum: always the minimum.
    EXPECT_EQ(shorter, c.retries > 0) << c.retries;
  }
}

TEST(BackoffTest, HugeValuesSaturate) {
  const Duration max = Duration::max();
  // As a double the maximum rounds up to 2^63, too large for 64 bits, so the conversion has to
  // saturate.
  EXPECT_EQ(backoff(seconds(1), max, 1000, 2, 0), max);
  // After one round the delay is NaN, which ends the growth loop and falls back to the minimum.
  EXPECT_EQ(backoff(seconds(1), seconds(10), 3, std::numeric_limits<double>::quiet_NaN(), 0),
            seconds(1));
}

TEST(RandFloat64Test, UnitIntervalFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  double sums[4] = {};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const double f = randFloat64();
        if (!(f >= 0 && f < 1)) bad++;
        // Each thread adds to its own element, so the sums need no lock.
        sums[t] += f;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  const double mean = (sums[0] + sums[1] + sums[2] + sums[3]) / 20000;
  // The mean of 20000 uniform draws has a standard deviation near 0.002, so chance failures are
  // very unlikely.
  EXPECT_NEAR(mean, 0.5, 0.02);
}

}  // namespace
}  // namespace zb::timeutil
