/*
 * Drives series of a scalable count through a hand-set clock and checks what the windows, ranges
 * and totals then hold. Except in the last test, time moves only when a test sets `now` or passes
 * an instant, and the next add or read advances the windows. The peer reads the private levels to
 * check where buckets end. Observations are filed in buckets that exclude their start and include
 * their end, so whole seconds are the boundary cases.
 */
#include "observe/timeseries/timeseries.h"

#include <gtest/gtest.h>

#include "testing/logcapture.h"

namespace zb::timeseries {
namespace internal {
// Must sit in the named `internal` namespace, because the series befriends exactly that type; one
// in the unnamed namespace would be a different type without access.
struct TimeSeriesPeer {
  template <class E>
  static absl::Time End(const TimeSeries<E>& s, size_t level) {
    return s.levels_[level].end;
  }
  template <class E>
  static size_t Levels(const TimeSeries<E>& s) {
    return s.levels_.size();
  }
};
}  // namespace internal

namespace {

using internal::TimeSeriesPeer;

// A count that can be scaled, so partial buckets show.
struct Count {
  double n = 0;
  void Add(const Count& o) { n += o.n; }
  void Clear() { n = 0; }
  void CopyFrom(const Count& o) { n = o.n; }
  void Multiply(double r) { n *= r; }
};

struct FakeClock : Clock {
  absl::Time now;
  absl::Time Time() const override { return now; }
};

absl::Time At(int h, int m, double s) {
  const absl::Time whole =
      absl::FromCivil(absl::CivilSecond(2026, 3, 2, h, m, 0), absl::UTCTimeZone());
  // CivilSecond holds whole seconds only, so the seconds are added as milliseconds. The 0.5 rounds
  // to the nearest one, since a product just under 300 would otherwise truncate to 299.
  return whole + absl::Milliseconds(static_cast<int64_t>(s * 1000 + 0.5));
}

const Count kOne{1};

class SeriesTest : public ::testing::Test {
 protected:
  // Declared before the series, which keeps a pointer to it, so it is built first and destroyed
  // last.
  FakeClock clock;
  MinuteHourSeries<Count> s =
      NewMinuteHourSeriesWithClock<Count>([] { return std::make_unique<Count>(); }, &clock);
};

TEST_F(SeriesTest, WindowsMoveWithTheClock) {
  clock.now = At(12, 0, 0.3);
  s.Add(kOne);
  EXPECT_EQ(TimeSeriesPeer::End(s, 0), At(12, 0, 1));
  EXPECT_EQ(TimeSeriesPeer::End(s, 1), At(12, 1, 0));
  clock.now = At(12, 0, 0.5);
  EXPECT_EQ(s.Minute()->n, 1);
  EXPECT_EQ(s.Hour()->n, 1);
  // The fine level ends at 12:00:01 and spans 60 s, so 12:01:02 lies past its reach and empties
  // it. The minute level only shifts by one bucket, to end at 12:02, and keeps the count.
  clock.now = At(12, 1, 2);
  EXPECT_EQ(s.Minute()->n, 0);
  EXPECT_EQ(s.Hour()->n, 1);
  clock.now = At(14, 1, 2);
  EXPECT_EQ(s.Hour()->n, 0);
  EXPECT_EQ(s.Total().n, 1);

  s.Clear();
  EXPECT_EQ(s.Total().n, 0);
  EXPECT_EQ(TimeSeriesPeer::End(s, 0), ZeroInstant());
  s.Add(kOne);  // the first observation after a clear starts afresh
  // 14:01:02 is already a whole second, so the end stays there instead of moving on to 14:01:03.
  EXPECT_EQ(TimeSeriesPeer::End(s, 0), At(14, 1, 2));
  EXPECT_EQ(s.Minute()->n, 1);
}

TEST_F(SeriesTest, PendingBucketAndBoundaries) {
  clock.now = At(12, 0, 0.6);
  s.AddWithTime(kOne, At(12, 0, 0.3));
  s.AddWithTime(kOne, At(12, 0, 0.5));
  EXPECT_EQ(s.Latest(0, 1)->n, 2);  // one fine bucket holds both
  EXPECT_EQ(s.Total().n, 2);

  // An instant at a bucket's end belongs to that bucket.
  clock.now = At(12, 0, 3);
  s.AddWithTime(kOne, At(12, 0, 3));
  EXPECT_EQ(TimeSeriesPeer::End(s, 0), At(12, 0, 3));
  EXPECT_EQ(s.Latest(0, 1)->n, 1);
  s.AddWithTime(kOne, At(12, 0, 1));  // older than pending: straight into the levels
  // The buckets ending at 3, 2 and 1 s hold 1, 0 and 3, so the late observation shows only once
  // three are summed.
  EXPECT_EQ(s.Latest(0, 2)->n, 1);
  EXPECT_EQ(s.Latest(0, 3)->n, 4);
  EXPECT_EQ(s.Total().n, 4);
}

TEST_F(SeriesTest, OldObservationsLandWhereTheirWindowReaches) {
  clock.now = At(12, 5, 10.5);
  s.Add(kOne);
  s.AddWithTime(kOne, At(12, 5, 5.5));  // 5 s older than pending
  // The fine level ends at 12:05:11. The older observation is 5.5 s before that, which truncates
  // to 5 buckets behind the newest, so it is the sixth.
  EXPECT_EQ(s.Latest(0, 5)->n, 1);
  EXPECT_EQ(s.Latest(0, 6)->n, 2);
  EXPECT_EQ(s.Hour()->n, 2);
  s.AddWithTime(kOne, At(12, 3, 10.5));  // 2 min older: past the fine window
  // 120 buckets back is outside the 60 fine ones, so that level skips it. The minute level ends at
  // 12:06, and 169.5 s truncates to 2 buckets back.
  EXPECT_EQ(s.Minute()->n, 2);
  EXPECT_EQ(s.Hour()->n, 3);
  EXPECT_EQ(s.Total().n, 3);
}

TEST_F(SeriesTest, RecentCountsEdgeBucketsInProportion) {
  for (int sec = 0; sec < 60; ++sec) s.AddWithTime(kOne, At(12, 0, sec + 0.5));
  clock.now = At(12, 0, 59.75);
  // [29.75, 59.75): a quarter of the bucket at 29, the 29 buckets from 30 to
  // 58, and the bucket at 59 whole, since it counts only up to the last
  // observation at 59.5.
  EXPECT_DOUBLE_EQ(s.Recent(absl::Seconds(30))->n, 30.25);
  EXPECT_DOUBLE_EQ(s.Range(At(12, 0, 10), At(12, 0, 20))->n, 10);
  std::vector<std::unique_ptr<Count>> parts = s.ComputeRange(At(12, 0, 0), At(12, 0, 30), 3);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) EXPECT_DOUBLE_EQ(p->n, 10);
  // A start before the fine window reads the coarse level.
  EXPECT_DOUBLE_EQ(s.Range(At(11, 58, 0), At(12, 1, 0))->n, 60);
  EXPECT_TRUE(s.ComputeRange(At(12, 0, 0), At(12, 0, 30), 0).empty());
}

TEST_F(SeriesTest, BadRangesLogAndGiveNothing) {
  testutil::LogCapture logs;
  s.AddWithTime(kOne, At(12, 0, 0.5));
  EXPECT_TRUE(s.ComputeRange(At(12, 0, 2), At(12, 0, 1), 1).empty());
  EXPECT_TRUE(s.ComputeRange(At(12, 0, 1), At(12, 0, 2), -1).empty());
  ASSERT_EQ(logs.Lines().size(), 2u);
  // Only the start of the line is matched, up to the date, because the time and zone after it
  // depend on the local time zone.
  EXPECT_EQ(logs.Lines()[0].rfind("E start > finish, 2026-03-02 ", 0), 0u) << logs.Lines()[0];
  EXPECT_NE(logs.Lines()[0].find(">2026-03-02 "), std::string::npos) << logs.Lines()[0];
  EXPECT_EQ(logs.Lines()[1], "E num < 0, -1");
}

TEST(TimeSeries, ResolutionsMustGrow) {
  testutil::LogCapture logs;
  FakeClock clock;
  clock.now = At(12, 0, 0);
  auto provider = [] { return std::make_unique<Count>(); };
  TimeSeries<Count> same({absl::Seconds(1), absl::Seconds(1)}, provider, 60, &clock);
  EXPECT_EQ(TimeSeriesPeer::Levels(same), 1u);
  // Building stops at the second entry, so the hour is not looked at, although it is longer than
  // the minute.
  TimeSeries<Count> shrinking({absl::Minutes(1), absl::Seconds(1), absl::Hours(1)}, provider, 60,
                              &clock);
  EXPECT_EQ(TimeSeriesPeer::Levels(shrinking), 1u);
  EXPECT_EQ(logs.Matching("resolutions must be monotonically increasing").size(), 2u);
  EXPECT_EQ(logs.Lines()[0], "E resolutions must be monotonically increasing");
  // What is left still works.
  same.Add(kOne);
  EXPECT_EQ(same.Latest(0, 60)->n, 1);
  EXPECT_EQ(same.Latest(1, 60)->n, 0);  // no such level
}

TEST(TimeSeries, DefaultClockIsTheWallClock) {
  auto s = NewMinuteHourSeries<Count>([] { return std::make_unique<Count>(); });
  const absl::Time before = absl::Now();
  s.Add(kOne);
  EXPECT_GE(DefaultClock().Time(), before);
  EXPECT_EQ(s.Minute()->n, 1);
  // The newest one-second bucket usually ends after now, so a start 60 s back falls before the
  // fine window and the minute level answers. Its bucket is cut at the last observation and so
  // counts whole.
  EXPECT_EQ(s.Recent(absl::Minutes(1))->n, 1);
}

}  // namespace
}  // namespace zb::timeseries
