/*
 * Collects int64 measurements in power-of-two buckets and derives the count, mean, deviation and
 * estimated percentiles, shown as an HTML table or exported as a state message. While all values
 * share one bucket, just value_ (its index) and valueCount_ are kept; the first value elsewhere
 * makes allocateBuckets switch to the full array, marked by valueCount_ of -1. Rendering and
 * exporting force that switch too, so they modify the object. Nothing here locks, so callers must
 * serialize even those two.
 */
#include "observe/requestz/histogram.h"

#include <cmath>
#include <limits>

#include "base/log/log.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/requestz/page_internal.h"
#include "observe/requestz/requestz_internal.h"
#include "observe/timeseries/timeseries.h"
#include "platform/fmt.h"
#include "platform/strconv.h"

namespace zb::requestz {
namespace internal {
namespace {

using platform::Error;
using platform::HtmlWriter;

// Halves round up: 2.5 gives 3 and -2.5 gives -2.
int64_t Rounded(double x) { return platform::TruncateInt64(std::floor(x + 0.5)); }

platform::Result<platform::HtmlTemplate> ParseDist() {
  platform::HtmlTemplate t;
  t.Define<data>("distTmpl", [](HtmlWriter& w, const data& d) {
    w.Raw(
         "<table><tr>"
         "<td style=\"padding:0.25em\">Count: ")
        .Text(d.Count)
        .Raw("</td><td style=\"padding:0.25em\">Mean: ")
        .Text(platform::Sprintf("%.0f", d.Mean))
        .Raw("</td><td style=\"padding:0.25em\">StdDev: ")
        .Text(platform::Sprintf("%.0f", d.StandardDeviation))
        .Raw("</td><td style=\"padding:0.25em\">Min: ")
        .Text(d.Min)
        .Raw("</td><td style=\"padding:0.25em\">Median: ")
        .Text(d.Median)
        .Raw("</td><td style=\"padding:0.25em\">Max: ")
        .Text(d.Max)
        .Raw("</td></tr></table>\n<hr>\n<table>\n");
    for (const auto& b : d.Buckets) {
      // newData leaves empty buckets unset, so they get no row.
      if (!b) continue;
      w.Raw(
           "<tr><td style=\"padding:0 0 0 0.25em\">[</td>"
           "<td style=\"text-align:right;padding:0 0.25em\">")
          .Text(b->Lower)
          .Raw(",</td><td style=\"text-align:right;padding:0 0.25em\">")
          .Text(b->Upper)
          .Raw(")</td><td style=\"text-align:right;padding:0 0.25em\">")
          .Text(b->N)
          .Raw("</td><td style=\"text-align:right;padding:0 0.25em\">")
          .Text(platform::Sprintf("%.3f%%", b->Pct))
          .Raw("</td><td style=\"text-align:right;padding:0 0.25em\">")
          .Text(platform::Sprintf("%.3f%%", b->CumulativePct))
          .Raw("</td><td>");
      if (b->HasBar) w.Raw("<div style=\"").Style(b->GraphStyle).Raw("\"></div>");
      w.Raw("</td></tr>\n");
    }
    w.Raw("</table>\n");
    return Error();
  });
  if (Error err = t.Prepare()) return err;
  return t;
}

}  // namespace

// Built on the first call and not destroyed, so the returned reference stays valid until the
// process ends.
const lazysafehtml::Getter& DistTemplate() {
  static const lazysafehtml::Getter* g =
      new lazysafehtml::Getter(lazysafehtml::InternalTemplate(ParseDist));
  return *g;
}

// Yields the position of the highest set bit, whole bytes first and then single bits. For 300, one
// byte step leaves 1 with n at 8, one bit step makes n 9, and the result is 8, the bucket [256,
// 512). Both 0 and 1 land in bucket 0, and values too large for the table share the last bucket.
int getBucket(int64_t v) {
  int n = 0;
  // Negative values count as below 2; shifting them would never end.
  uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  while (u >= 256) {
    n += 8;
    u >>= 8;
  }
  while (u > 0) {
    n += 1;
    u >>= 1;
  }
  int b = n - 1;
  if (b < 0) b = 0;
  if (b > kNumBuckets - 1) b = kNumBuckets - 1;
  return b;
}

// The lower end of bucket k, and so the exclusive upper end of bucket k-1. Bucket 0 starts at 0,
// not 1, and covers [0, 2).
int64_t bucketBoundary(int k) { return k == 0 ? 0 : int64_t{1} << k; }

// Moves the compact count into its slot and sets valueCount_ to -1, the sign that buckets_ now
// holds the counts. Calling it again does nothing, so callers need not check the form first.
void histogram::allocateBuckets() {
  if (buckets_) return;
  buckets_ = std::make_unique<std::array<int64_t, kNumBuckets>>();
  buckets_->fill(0);
  (*buckets_)[value_] = valueCount_;
  value_ = 0;
  valueCount_ = -1;
}

void histogram::addMeasurement(int64_t v) {
  sum_ += v;
  // Each factor is converted first, as the product of two large int64 values would overflow.
  sumOfSquares_ += static_cast<double>(v) * static_cast<double>(v);
  // On an empty histogram min_ and max_ are placeholders, so the first value replaces both. This
  // has to run before valueCount_ changes below.
  if (valueCount_ == 0) {
    min_ = max_ = v;
  } else {
    if (v < min_) min_ = v;
    if (v > max_) max_ = v;
  }
  const int b = getBucket(v);
  // Stays compact while empty or while v falls into the one bucket seen so far.
  if (valueCount_ == 0 || (valueCount_ > 0 && value_ == b)) {
    value_ = b;
    valueCount_ += 1;
  } else {
    allocateBuckets();
    (*buckets_)[b] += 1;
  }
}

void histogram::Add(const histogram& o) {
  // An empty operand must not reach the min and max code, where its zeros would count as real
  // values.
  if (o.valueCount_ == 0) return;
  if (valueCount_ == 0) {
    min_ = o.min_;
    max_ = o.max_;
  } else {
    if (o.min_ < min_) min_ = o.min_;
    if (o.max_ > max_) max_ = o.max_;
  }
  // Both sides are compact and share a bucket, so adding the counts is enough. All other cases
  // need the array here.
  if (valueCount_ >= 0 && o.valueCount_ > 0 && value_ == o.value_) {
    valueCount_ += o.valueCount_;
  } else {
    allocateBuckets();
    if (o.valueCount_ < 0) {
      for (int i = 0; i < kNumBuckets; ++i) (*buckets_)[i] += (*o.buckets_)[i];
    } else {
      (*buckets_)[o.value_] += o.valueCount_;
    }
  }
  sumOfSquares_ += o.sumOfSquares_;
  sum_ += o.sum_;
}

void histogram::Clear() {
  sum_ = 0;
  sumOfSquares_ = 0;
  min_ = max_ = 0;
  buckets_.reset();
  value_ = 0;
  valueCount_ = 0;
}

// Takes over the form of o as well: an array is copied, while a compact source drops the array
// held here. Since value_ and valueCount_ are copied last, they match that form again.
void histogram::CopyFrom(const histogram& o) {
  if (o.valueCount_ < 0) {
    allocateBuckets();
    *buckets_ = *o.buckets_;
  } else {
    buckets_.reset();
  }
  sum_ = o.sum_;
  sumOfSquares_ = o.sumOfSquares_;
  min_ = o.min_;
  max_ = o.max_;
  value_ = o.value_;
  valueCount_ = o.valueCount_;
}

// Each count is truncated separately, so small ones can vanish: 1 scaled by 0.5 becomes 0. min_
// and max_ keep their values.
void histogram::Multiply(double ratio) {
  if (valueCount_ < 0) {
    for (int64_t& c : *buckets_) c = platform::TruncateInt64(static_cast<double>(c) * ratio);
  } else {
    valueCount_ = platform::TruncateInt64(static_cast<double>(valueCount_) * ratio);
  }
  sum_ = platform::TruncateInt64(static_cast<double>(sum_) * ratio);
  sumOfSquares_ *= ratio;
}

std::string histogram::String() const {
  std::vector<int64_t> b;
  if (buckets_) b.assign(buckets_->begin(), buckets_->end());
  return platform::Sprintf("%d, %f, %d, %d, %v", sum_, sumOfSquares_, value_, valueCount_, b);
}

// Reads either form, so the percentile code need not know which is in use.
int64_t histogram::bucketCount(int k) const {
  if (buckets_) return (*buckets_)[k];
  return k == value_ && valueCount_ > 0 ? valueCount_ : 0;
}

int64_t histogram::total() const {
  // The -1 marker is not a count and must stay out of the sum.
  int64_t t = valueCount_ >= 0 ? valueCount_ : 0;
  if (buckets_) {
    for (int64_t c : *buckets_) t += c;
  }
  return t;
}

double histogram::average() const {
  const int64_t t = total();
  if (t == 0) return 0;
  return static_cast<double>(sum_) / static_cast<double>(t);
}

double histogram::variance() const {
  const int64_t t = total();
  if (t == 0) return 0;
  const double avg = average();
  // Mean of the squares minus the square of the mean: for 2 and 4 that is 20/2 - 3*3 = 1.
  return sumOfSquares_ / static_cast<double>(t) - avg * avg;
}

double histogram::standardDeviation() const { return std::sqrt(variance()); }

int64_t histogram::median() const { return percentileBoundary(0.5); }

// Walks the buckets, with e as the count below bucket i, until the target rank is reached. Exact
// values are not stored, so with two or more the result is an estimate.
int64_t histogram::percentileBoundary(double p) const {
  const int64_t t = total();
  if (t == 0) return 0;
  // With a single value the mean is that value, so it can be returned exactly.
  if (t == 1) return platform::TruncateInt64(average());
  const int64_t target = Rounded(static_cast<double>(t) * p);
  int64_t e = 0;
  for (int i = 0; i < kNumBuckets; ++i) {
    const int64_t count = bucketCount(i);
    // The rank falls on a bucket's end, so the result lies halfway to the next filled bucket. For
    // 1, 1, 8, 8 the target is 2: bucket 0 ends at 2, the next filled one starts at 8, and the
    // median is 5. If nothing follows, the bucket's own end is returned.
    if (e + count == target) {
      const int64_t lo = bucketBoundary(i + 1);
      int j = i + 1;
      if (e + count < t) {
        while (j < kNumBuckets && bucketCount(j) == 0) ++j;
      }
      const int64_t hi = bucketBoundary(j);
      return lo + Rounded(static_cast<double>(hi - lo) / 2);
    }
    // The rank falls inside the bucket, whose values are taken as evenly spread. For 4, 5, 6, 7
    // the target is 2 of 4 in [4, 8), which gives 4 + 2/4 * 4 = 6.
    if (e + count > target) {
      return bucketBoundary(i) +
             Rounded(static_cast<double>(target - e) / static_cast<double>(count) *
                     static_cast<double>(bucketBoundary(i + 1) - bucketBoundary(i)));
    }
    e += count;
  }
  return int64_t{1} << 37;
}

// Switches to the array form and leaves it so; the statistics are the same in either form.
data histogram::newData() {
  allocateBuckets();
  int64_t m = 0;
  for (int64_t c : *buckets_) m = std::max(m, c);
  const int64_t t = total();
  const double pct = t == 0 ? 1 : 100.0 / static_cast<double>(t);
  data d;
  int64_t running = 0;
  for (int i = 0; i < kNumBuckets; ++i) {
    const int64_t n = (*buckets_)[i];
    if (n == 0) continue;
    running += n;
    bucketData b;
    b.Lower = bucketBoundary(i);
    // The last bucket also takes everything above its range, so its upper end is shown as the
    // largest int64.
    b.Upper = i == kNumBuckets - 1 ? std::numeric_limits<int64_t>::max() : bucketBoundary(i + 1);
    b.N = n;
    b.Pct = static_cast<double>(n) * pct;
    b.CumulativePct = static_cast<double>(running) * pct;
    // The widest bar is 350 units. Counts scaled below zero leave m at 0:
    // there is then no bar to draw rather than a division by zero.
    if (m > 0) {
      // Widened to 128 bits because n * 350 could overflow int64. With counts 2 and 4 the bars are
      // 175 and 350 wide.
      const auto width = static_cast<int64_t>(static_cast<__int128>(n) * 350 / m);
      auto style = platform::SafeStyle::Make(
          {{"background-color", "blue"}, {"height", "1em"}, {"width", std::to_string(width)}});
      if (style.ok()) {
        b.GraphStyle = std::move(style).value();
        b.HasBar = true;
      }
    }
    d.Buckets[i] = std::move(b);
  }
  d.Count = t;
  d.Median = median();
  d.Mean = average();
  d.Min = min_;
  d.Max = max_;
  d.StandardDeviation = standardDeviation();
  return d;
}

platform::SafeHtml histogram::html() {
  platform::SafeHtml out;
  // A failure is only logged, and the caller gets out as the call left it.
  if (Error err = DistTemplate()().ExecuteHtml(&out, "distTmpl", newData())) {
    log::Errorf("distribution: couldn't execute template: %v", err);
  }
  return out;
}

stats::LegacyHistogramState histogram::LegacyHistogramState() {
  allocateBuckets();
  stats::LegacyHistogramState s;
  // Boundaries and counts are added in step, so entry i of one belongs to entry i of the other.
  // Empty buckets are listed as well.
  for (int i = 0; i < kNumBuckets; ++i) {
    s.add_boundaries(bucketBoundary(i));
    s.add_buckets((*buckets_)[i]);
  }
  s.set_total(total());
  s.set_sum(sum_);
  s.set_sum_of_squares(sumOfSquares_);
  s.set_min(min_);
  s.set_max(max_);
  return s;
}

// Stops the build here if a change to histogram no longer satisfies the time series concept.
static_assert(timeseries::Observable<histogram>);

}  // namespace internal

std::unique_ptr<internal::histogram> New() { return std::make_unique<internal::histogram>(); }

stats::LegacyHistogramState LegacyHistogramState(internal::histogram* h) {
  // A null histogram gives a default state without bucket entries, unlike an empty one, which
  // lists every bucket with a zero count.
  if (h == nullptr) return stats::LegacyHistogramState();
  return h->LegacyHistogramState();
}

}  // namespace zb::requestz
