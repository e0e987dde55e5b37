/*
 * Checks the conversion on exact values, on fractions finer than a nanosecond and at the ends of
 * the range, then holds the duration form to the same results.
 */
#include "base/unixtime/unixtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zb::unixtime {
namespace {

int64_t Nanos(Time t) { return t.time_since_epoch().count(); }

TEST(UnixTimeTest, FromFloatSeconds) {
  struct Case {
    double in;
    int64_t want_ns;
  };
  // Negative expectations are written as a borrowed second plus a positive remainder: -0.25 is
  // -1000000000 + 750000000.
  for (const Case& c : std::vector<Case>{
           {0, 0},
           {1.5, 1500000000},
           {-1.5, -2000000000 + 500000000},
           {-0.25, -1000000000 + 750000000},
           {-2.0, -2000000000},
           {1700000000.0, 1700000000LL * 1000000000},
           // The fraction is truncated toward zero, not rounded.
           {1.9999999999, 1999999999},
           {2.0000000019, 2000000001},
           {-0.0000000019, -1},
       }) {
    EXPECT_EQ(Nanos(FromFloatSeconds(c.in)), c.want_ns) << c.in;
  }
}

TEST(UnixTimeTest, OutOfRangeSaturates) {
  EXPECT_EQ(FromFloatSeconds(1e300), Time::max());
  EXPECT_EQ(FromFloatSeconds(-std::numeric_limits<double>::infinity()), Time::min());
  // NaN fails every comparison, so it would slip past the range limits without a test of its own.
  EXPECT_EQ(FromFloatSeconds(std::numeric_limits<double>::quiet_NaN()), Time{});
}

TEST(UnixTimeTest, DurationFromFloatSecondsReadsAndSaturatesAlike) {
  using std::chrono::nanoseconds;
  const double inf = std::numeric_limits<double>::infinity();
  // 9.2e9 lies just inside the limit of 9223372036 seconds and 9.3e9 just beyond it, so both sides
  // of the clamp are covered.
  for (double in : {0.0, 2.7, -1.5, 9.2e9, 9.3e9, 1e300, inf, -inf}) {
    EXPECT_EQ(DurationFromFloatSeconds(in), FromFloatSeconds(in).time_since_epoch()) << in;
  }
  EXPECT_EQ(DurationFromFloatSeconds(9.3e9), nanoseconds::max());
  EXPECT_EQ(DurationFromFloatSeconds(-inf), nanoseconds::min());
  EXPECT_EQ(DurationFromFloatSeconds(std::numeric_limits<double>::quiet_NaN()), nanoseconds(0));
}

}  // namespace
}  // namespace zb::unixtime
