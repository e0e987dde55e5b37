// A compact power-of-two histogram of signed 64-bit measurements (request
// latencies in microseconds). A histogram whose measurements all fell into
// one bucket keeps only that bucket's index and count; the 38 counts are
// allocated at the first measurement in a second bucket, or when it is shown
// or exported.
//
// Bucket 0 holds everything below 2 (zero and negatives too), bucket k
// (1..36) holds [2^k, 2^(k+1)), bucket 37 everything from 2^37 up.
//
// It is a time-series Observable, so a latency series can merge, clear, copy
// and scale it. It has no lock: its owner serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/safehtml.h"
#include "stats/histogram/proto/legacy_histogram.pb.h"

namespace zb::requestz {
namespace internal {

inline constexpr int kNumBuckets = 38;

int getBucket(int64_t v);
// The lower bound of bucket k: 0 for k = 0, else 2^k.
int64_t bucketBoundary(int k);

struct bucketData {
  int64_t Lower = 0;
  int64_t Upper = 0;
  int64_t N = 0;
  double Pct = 0;
  double CumulativePct = 0;
  platform::SafeStyle GraphStyle;  // the bar; unset when there is no bar to draw
  bool HasBar = false;
};

// The figures of the page fragment.
struct data {
  std::array<std::optional<bucketData>, kNumBuckets> Buckets;  // empty buckets absent
  int64_t Count = 0;
  int64_t Median = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  double Mean = 0;
  double StandardDeviation = 0;
};

class histogram {
 public:
  void addMeasurement(int64_t v);

  // The time-series operations.
  void Add(const histogram& other);
  void Clear();
  void CopyFrom(const histogram& other);
  void Multiply(double ratio);

  // "sum, sumOfSquares, value, valueCount, [buckets]".
  std::string String() const;

  int64_t total() const;
  double average() const;
  double variance() const;
  double standardDeviation() const;
  // Needs the bucket form; the page converts first.
  int64_t median() const;
  int64_t percentileBoundary(double p) const;

  // Converts to the bucket form.
  data newData();
  // The distribution fragment of the request-trace page. Converts to the
  // bucket form.
  platform::SafeHtml html();

  stats::LegacyHistogramState LegacyHistogramState();

  // For tests and the page: the form as it stands.
  bool bucketForm() const { return valueCount_ < 0; }
  int value() const { return value_; }
  int64_t valueCount() const { return valueCount_; }
  int64_t sum() const { return sum_; }
  double sumOfSquares() const { return sumOfSquares_; }
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int64_t bucketCount(int k) const;

 private:
  void allocateBuckets();

  int64_t sum_ = 0;
  double sumOfSquares_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
  std::unique_ptr<std::array<int64_t, kNumBuckets>> buckets_;
  int value_ = 0;
  int64_t valueCount_ = 0;
};

}  // namespace internal

// A new empty histogram.
std::unique_ptr<internal::histogram> New();

// The record of `h`; an absent histogram gives an empty record.
stats::LegacyHistogramState LegacyHistogramState(internal::histogram* h);

void Init();

}  // namespace zb::requestz
