/*
 * Checks the histogram's two storage forms, its statistics, its merge, copy and scale operations,
 * its exported record and its HTML. Histograms are built from literal values through Of, then
 * compared by accessor or by String(), whose text differs between the two forms and so shows which
 * one is in use. The last test feeds single-value histograms into a minute-hour series driven by a
 * hand-moved clock, so expiry needs no waiting.
 */
#include "observe/requestz/histogram.h"

#include <gtest/gtest.h>

#include <limits>

#include "observe/timeseries/timeseries.h"

namespace zb::requestz {
namespace {

using internal::getBucket;
using internal::histogram;

// Returns by move: the bucket array sits in a unique_ptr, so a histogram cannot be copied except
// through CopyFrom.
histogram Of(std::initializer_list<int64_t> vs) {
  histogram h;
  for (int64_t v : vs) h.addMeasurement(v);
  return h;
}

// The cases sit on both sides of the edges: 255 is the last value of bucket 7 and 256 the first of
// bucket 8. 1000000 lies between 2^19 = 524288 and 2^20 = 1048576, hence 19. The int64 extremes
// must still give an index within the 38 counts.
TEST(Histogram, Buckets) {
  struct Case {
    int64_t v;
    int bucket;
  } cases[] = {
      {0, 0},
      {1, 0},
      {2, 1},
      {3, 1},
      {4, 2},
      {255, 7},
      {256, 8},
      {1000000, 19},
      {(int64_t{1} << 37) - 1, 36},
      {int64_t{1} << 37, 37},
      {int64_t{1} << 40, 37},
      {std::numeric_limits<int64_t>::max(), 37},
      {-5, 0},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(getBucket(c.v), c.bucket) << c.v;
}

TEST(Histogram, SingleValueFormUntilASecondBucket) {
  histogram h = Of({5, 6, 7});
  EXPECT_FALSE(h.bucketForm());
  EXPECT_EQ(h.value(), 2);
  EXPECT_EQ(h.valueCount(), 3);
  // 5 + 6 + 7 = 18 and 25 + 36 + 49 = 110, then bucket index 2 and count 3. No array exists yet,
  // hence the empty brackets.
  EXPECT_EQ(h.String(), "18, 110.000000, 2, 3, []");
  // 9 belongs to bucket 3, so this measurement allocates the array and moves the earlier count of
  // 3 into slot 2. From here valueCount is -1, the mark that bucketForm() tests.
  h.addMeasurement(9);
  EXPECT_TRUE(h.bucketForm());
  EXPECT_EQ(h.bucketCount(2), 3);
  EXPECT_EQ(h.bucketCount(3), 1);
  EXPECT_EQ(h.total(), 4);
  EXPECT_EQ(h.min(), 5);
  EXPECT_EQ(h.max(), 9);
  EXPECT_EQ(h.String(),
            "27, 191.000000, 0, -1, [0 0 3 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
            "0 0 0 0 0 0 0]");
  h.Clear();
  EXPECT_EQ(h.String(), "0, 0.000000, 0, 0, []");
  EXPECT_EQ(h.total(), 0);
}

// The median is interpolated inside the bucket that reaches half the count, so it is an estimate:
// {16, 17, 18, 19} needs 2 of the 4 in [16, 32), giving 16 + 2/4 * 16 = 24, above the largest
// value. The mean comes from the exact sum.
TEST(Histogram, StatisticsAndMedian) {
  struct Case {
    std::initializer_list<int64_t> values;
    int64_t median;
    double mean;
  } cases[] = {
      {{4, 5, 8, 9}, 8, 6.5},        // 2 in bucket 2, 2 in bucket 3: the target ends at a bucket
      {{16, 17, 18, 19}, 24, 17.5},  // 4 in bucket 4: inside it
      {{700}, 700, 700},             // one measurement is its own median
      {{}, 0, 0},
      {{1, 1, 1, 1000}, 1, 250.75},
  };
  for (const Case& c : cases) {
    histogram h = Of(c.values);
    h.newData();  // the page converts before reading the median
    EXPECT_EQ(h.median(), c.median) << h.String();
    EXPECT_DOUBLE_EQ(h.average(), c.mean) << h.String();
  }
  histogram h = Of({2, 4, 6});
  // Mean of the squares less the square of the mean: 56 / 3 - 4 * 4, about 2.67.
  EXPECT_DOUBLE_EQ(h.variance(), (4 + 16 + 36) / 3.0 - 16);
  EXPECT_DOUBLE_EQ(h.standardDeviation(), std::sqrt(h.variance()));
}

TEST(Histogram, AddMergesForms) {
  histogram h = Of({5, 6});
  const std::string before = h.String();
  // An empty histogram has min 0, which must not pull this one's minimum of 5 down.
  h.Add(histogram());
  EXPECT_EQ(h.String(), before);
  EXPECT_EQ(h.min(), 5);
  EXPECT_EQ(h.max(), 6);

  h.Add(Of({7}));  // same bucket: one addition, still single-valued
  EXPECT_FALSE(h.bucketForm());
  EXPECT_EQ(h.valueCount(), 3);

  histogram empty;
  empty.Add(Of({9, 10}));  // an empty one has value 0: another bucket converts
  EXPECT_TRUE(empty.bucketForm());
  EXPECT_EQ(empty.bucketCount(3), 2);
  EXPECT_EQ(empty.min(), 9);
  EXPECT_EQ(empty.max(), 10);

  h.Add(empty);
  EXPECT_TRUE(h.bucketForm());
  EXPECT_EQ(h.bucketCount(2), 3);
  EXPECT_EQ(h.bucketCount(3), 2);
  EXPECT_EQ(h.sum(), 37);
  EXPECT_EQ(h.min(), 5);
  EXPECT_EQ(h.max(), 10);
  EXPECT_DOUBLE_EQ(h.sumOfSquares(), 25 + 36 + 49 + 81 + 100);

  histogram copy;
  copy.CopyFrom(h);
  EXPECT_EQ(copy.String(), h.String());
  // CopyFrom replaces everything: the bucket form goes back to a single value, and nothing of the
  // earlier five measurements remains.
  copy.CopyFrom(Of({3}));
  EXPECT_EQ(copy.String(), "3, 9.000000, 1, 1, []");
}

// Counts and the integer sum are truncated after scaling: 3 * 0.5 becomes 1 and 17 * 0.5 becomes
// 8. The sum of squares is a double and keeps its fraction, 50.5.
TEST(Histogram, MultiplyTruncates) {
  histogram h = Of({4, 6, 7});
  h.Multiply(0.5);
  EXPECT_EQ(h.valueCount(), 1);
  EXPECT_EQ(h.sum(), 8);
  EXPECT_DOUBLE_EQ(h.sumOfSquares(), (16 + 36 + 49) / 2.0);
  EXPECT_EQ(h.min(), 4);  // unchanged
  EXPECT_EQ(h.max(), 7);

  histogram b = Of({4, 5, 6, 8, 9});
  b.Multiply(0.5);
  EXPECT_EQ(b.bucketCount(2), 1);  // 3 * 0.5
  EXPECT_EQ(b.bucketCount(3), 1);
  b.Multiply(std::nan(""));  // a meaningless ratio empties rather than misbehaves
  EXPECT_EQ(b.total(), 0);
}

TEST(Histogram, LegacyRecord) {
  // A null pointer gives a record with no field set, hence zero bytes.
  EXPECT_EQ(LegacyHistogramState(nullptr).ByteSizeLong(), 0u);
  histogram h = Of({4, 5, 1 << 20});
  stats::LegacyHistogramState s = LegacyHistogramState(&h);
  ASSERT_EQ(s.boundaries_size(), 38);
  ASSERT_EQ(s.buckets_size(), 38);
  EXPECT_EQ(s.boundaries(0), 0);
  EXPECT_EQ(s.boundaries(1), 2);
  EXPECT_EQ(s.boundaries(2), 4);
  EXPECT_EQ(s.boundaries(37), 137438953472);
  for (int k = 1; k < 38; ++k) EXPECT_EQ(s.boundaries(k), int64_t{1} << k);
  EXPECT_EQ(s.buckets(2), 2);
  EXPECT_EQ(s.buckets(20), 1);
  EXPECT_EQ(s.total(), 3);
  EXPECT_EQ(s.sum(), 9 + (1 << 20));
  EXPECT_EQ(s.min(), 4);
  EXPECT_EQ(s.max(), 1 << 20);
  // All terms and their sum stay below 2^53, so the double is exact.
  EXPECT_DOUBLE_EQ(s.sum_of_squares(), 16 + 25 + std::pow(2.0, 40));
  EXPECT_TRUE(s.IsInitialized());
  histogram empty;
  EXPECT_TRUE(LegacyHistogramState(&empty).IsInitialized());
}

// Bars scale to the fullest bucket: 350 for 3 measurements and 350 * 2/3 = 233 for 2, while the
// percentages are shares of all 5. The deviation is sqrt(267 / 5 - 49), about 2.10, shown as 2.
TEST(Histogram, Fragment) {
  histogram h = Of({4, 5, 8, 9, 9});
  const std::string out = h.html().str();
  EXPECT_NE(out.find("<td style=\"padding:0.25em\">Count: 5</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("Mean: 7</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("StdDev: 2</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("Min: 4</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("Median: 11</td>"), std::string::npos) << out;  // 8 + rounded(1/3 * 8)
  EXPECT_NE(out.find("Max: 9</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("</table>\n<hr>\n<table>\n"), std::string::npos) << out;
  const std::string cell = "<td style=\"text-align:right;padding:0 0.25em\">";
  EXPECT_NE(out.find("<tr><td style=\"padding:0 0 0 0.25em\">[</td>" + cell + "4,</td>" + cell +
                     "8)</td>" + cell + "2</td>" + cell + "40.000%</td>" + cell +
                     "40.000%</td><td><div style=\""
                     "background-color:blue;height:1em;width:233;\"></div></td></tr>"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(cell + "8,</td>" + cell + "16)</td>" + cell + "3</td>" + cell + "60.000%</td>" +
               cell +
               "100.000%</td><td><div style=\"background-color:blue;height:1em;width:350;\">"),
      std::string::npos)
      << out;

  // The last bucket prints the int64 maximum as its upper bound, since 2^38 would not cover a
  // value such as 2^50.
  histogram top = Of({int64_t{1} << 50});
  EXPECT_NE(top.html().str().find(cell + "137438953472,</td>" + cell + "9223372036854775807)</td>"),
            std::string::npos);

  // An idle family's histogram: figures only, no row and no bar.
  histogram empty;
  const std::string idle = empty.html().str();
  EXPECT_NE(idle.find("Count: 0</td>"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("<tr><td style=\"padding:0 0 0 0.25em\">"), std::string::npos) << idle;
  EXPECT_EQ(idle.find("<div"), std::string::npos) << idle;
}

struct FakeClock : timeseries::Clock {
  absl::Time now;
  absl::Time Time() const override { return now; }
};

TEST(Histogram, InALatencySeries) {
  FakeClock clock;
  // The four observations fall 0.1, 0.5, 0.9 and 1.3 seconds past a whole second, so they straddle
  // a second boundary.
  clock.now = absl::FromUnixSeconds(1700000000) + absl::Milliseconds(100);
  auto s = timeseries::NewMinuteHourSeriesWithClock<histogram>([] { return New(); }, &clock);
  for (int64_t v : {5, 6, 7, 300}) {
    s.Add(Of({v}));
    clock.now += absl::Milliseconds(400);
  }
  std::unique_ptr<histogram> minute = s.Minute();
  EXPECT_EQ(minute->total(), 4);
  EXPECT_EQ(minute->bucketCount(2), 3);
  EXPECT_EQ(minute->bucketCount(8), 1);
  EXPECT_EQ(s.Total().sum(), 318);
  // Moving the clock is enough to empty the last minute; no further Add is needed, and the hour
  // still holds all four.
  clock.now += absl::Minutes(2);
  EXPECT_EQ(s.Minute()->total(), 0);
  EXPECT_EQ(s.Hour()->total(), 4);
}

}  // namespace
}  // namespace zb::requestz
