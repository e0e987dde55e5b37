// Running aggregates of observations over sliding windows at several
// resolutions at once, plus an all-time total.
//
//   auto s = timeseries::NewMinuteHourSeries<Hist>([] { return std::make_unique<Hist>(); });
//   s.Add(h);                 // cheap: folds into one pending aggregate
//   auto last = s.Minute();   // the sum of the last 60 one-second buckets
//
// A series has no lock: its owner serialises every call, reads included,
// because reads advance the windows and fold the pending aggregate.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <utility>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log/log.h"

namespace zb::timeseries {

// A mergeable aggregate. A series of E accepts only E, so handing it another
// kind is a compile error rather than a failure at run time.
template <class E>
concept Observable = requires(E& a, const E& b, double ratio) {
  a.Add(b);
  a.Clear();
  a.CopyFrom(b);
  a.Multiply(ratio);
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual absl::Time Time() const = 0;
};

// The wall clock; one shared instance, never destroyed.
const Clock& DefaultClock();

// The instant of an empty series and of a level that has seen nothing: far
// before any clock, so the first observation resets every level.
inline absl::Time ZeroInstant() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

template <Observable E>
using Provider = std::function<std::unique_ptr<E>()>;

namespace internal {
struct TimeSeriesPeer;
}  // namespace internal

template <Observable E>
class TimeSeries {
 public:
  // Builds one level per resolution, finest first. Resolutions must grow
  // strictly; at the first that does not, an ERROR is logged and the series
  // keeps the levels built before it.
  TimeSeries(const std::vector<absl::Duration>& resolutions, Provider<E> provider, int num_buckets,
             const Clock* clock) {
    init(resolutions, std::move(provider), num_buckets, clock);
  }
  TimeSeries(TimeSeries&&) noexcept = default;
  TimeSeries& operator=(TimeSeries&&) noexcept = default;

  void Add(const E& obs) { AddWithTime(obs, clock_->Time()); }

  void AddWithTime(const E& obs, absl::Time t) {
    if (levels_.empty()) {
      total_->Add(obs);
      return;
    }
    const absl::Duration s = levels_[0].size;
    if (t > last_add_) last_add_ = t;
    if (t > pending_time_) {
      advance(t);
      mergePendingUpdates();
      pending_time_ = levels_[0].end;
      pending_->CopyFrom(obs);
      dirty_ = true;
    } else if (t > pending_time_ - s) {
      pending_->Add(obs);
      dirty_ = true;
    } else {
      mergeValue(obs, t);
    }
  }

  // The sum of the `num` newest buckets of `level` (0 is the finest), as of
  // the clock's now. A level the series does not have gives an empty result.
  std::unique_ptr<E> Latest(size_t level, int num) {
    const absl::Time now = clock_->Time();
    if (!levels_.empty() && levels_[0].end < now) advance(now);
    mergePendingUpdates();
    std::unique_ptr<E> result = provider_();
    if (level >= levels_.size()) return result;
    const Level& l = levels_[level];
    int index = l.newest;
    for (int i = 0; i < num; ++i) {
      if (l.buckets[index]) result->Add(*l.buckets[index]);
      index = index == 0 ? num_buckets_ - 1 : index - 1;
    }
    return result;
  }

  // The series' own all-time aggregate, with the pending observations folded.
  E& Total() {
    mergePendingUpdates();
    return *total_;
  }

  // `num` aggregates, the i-th over [start + i*d, start + (i+1)*d) with
  // d = (finish - start) / num. Start after finish or a negative num logs an
  // ERROR and gives no result; num 0 gives an empty list.
  std::vector<std::unique_ptr<E>> ComputeRange(
      absl::Time start, absl::Time finish, int num,
      const std::source_location& site = std::source_location::current()) {
    std::vector<std::unique_ptr<E>> results;
    if (start > finish) {
      log::ErrorDepthf(site, "start > finish, %v>%v", FormatInstant(start), FormatInstant(finish));
      return results;
    }
    if (num < 0) {
      log::ErrorDepthf(site, "num < 0, %v", num);
      return results;
    }
    if (num == 0 || levels_.empty()) return results;
    results.resize(num);
    size_t chosen = levels_.size() - 1;
    for (size_t i = 0; i < levels_.size(); ++i) {
      const Level& l = levels_[i];
      if (start >= l.end - l.size * num_buckets_) {
        chosen = i;
        break;
      }
    }
    extract(levels_[chosen], start, finish, num, results);
    return results;
  }

  // The one aggregate over [start, finish).
  std::unique_ptr<E> Range(absl::Time start, absl::Time finish) {
    std::vector<std::unique_ptr<E>> r = ComputeRange(start, finish, 1);
    if (r.empty()) return provider_();
    return std::move(r[0]);
  }

  // The aggregate over the last `delta` up to the clock's now.
  std::unique_ptr<E> Recent(absl::Duration delta) {
    const absl::Time now = clock_->Time();
    return Range(now - delta, now);
  }

  // Back to the state of a new series: buckets are dropped.
  void Clear() {
    last_add_ = ZeroInstant();
    pending_time_ = ZeroInstant();
    resetObservation(total_);
    resetObservation(pending_);
    dirty_ = false;
    for (Level& l : levels_) l.Clear();
  }

  // Folds the pending observations into the levels and the total. Readers
  // that look at the total directly call this first.
  void mergePendingUpdates() {
    if (!dirty_) return;
    mergeValue(*pending_, pending_time_);
    resetObservation(pending_);
    dirty_ = false;
  }

 private:
  friend struct internal::TimeSeriesPeer;

  struct Level {
    int oldest = 0;
    int newest = 0;
    absl::Time end = ZeroInstant();
    absl::Duration size;
    std::vector<std::unique_ptr<E>> buckets;

    void InitLevel(absl::Duration bucket_size, int num_buckets) {
      size = bucket_size;
      buckets.resize(num_buckets);
    }
    void Clear() {
      oldest = 0;
      newest = static_cast<int>(buckets.size()) - 1;
      end = ZeroInstant();
      for (auto& b : buckets) {
        if (b) b->Clear();
        b.reset();
      }
    }
  };

  // Duration over duration, truncated toward zero.
  static int64_t Div(absl::Duration num, absl::Duration den) {
    absl::Duration rem;
    return absl::IDivDuration(num, den, &rem);
  }

  static std::string FormatInstant(absl::Time t) {
    return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::LocalTimeZone());
  }

  void init(const std::vector<absl::Duration>& resolutions, Provider<E> provider, int num_buckets,
            const Clock* clock) {
    provider_ = std::move(provider);
    num_buckets_ = num_buckets;
    clock_ = clock;
    for (size_t i = 0; i < resolutions.size(); ++i) {
      if (i > 0 && resolutions[i] <= resolutions[i - 1]) {
        log::Error("resolutions must be monotonically increasing");
        break;
      }
      Level l;
      l.InitLevel(resolutions[i], num_buckets);
      levels_.push_back(std::move(l));
    }
    Clear();
  }

  void resetObservation(std::unique_ptr<E>& obs) {
    if (obs) {
      obs->Clear();
    } else {
      obs = provider_();
    }
  }

  void mergeValue(const E& obs, absl::Time t) {
    for (Level& l : levels_) {
      const int64_t back = Div(l.end - t, l.size);
      const int64_t k = (num_buckets_ - 1) - back;
      if (k >= 0 && k < num_buckets_) {
        auto& slot = l.buckets[(l.oldest + k) % num_buckets_];
        if (!slot) slot = provider_();
        slot->Add(obs);
      }
    }
    total_->Add(obs);
  }

  void advance(absl::Time t) {
    if (levels_.empty() || !(t > levels_[0].end)) return;
    absl::Time target = t;
    for (Level& l : levels_) {
      if (!(l.end < target)) break;
      if (!(target < l.end + l.size * num_buckets_)) {
        for (auto& b : l.buckets) {
          if (b) b->Clear();
        }
        // Boundaries are multiples of the bucket size since the Unix epoch.
        const int64_t q = Div(target - absl::UnixEpoch(), l.size);
        l.end = absl::UnixEpoch() + l.size * q;
      }
      while (target > l.end) {
        l.end += l.size;
        l.newest = l.oldest;
        l.oldest = (l.oldest + 1) % num_buckets_;
        if (l.buckets[l.newest]) l.buckets[l.newest]->Clear();
      }
      target = l.end;
    }
  }

  void extract(const Level& l, absl::Time start, absl::Time finish, int num,
               std::vector<std::unique_ptr<E>>& results) {
    mergePendingUpdates();
    const absl::Duration src_size = l.size;
    const absl::Duration d = absl::Nanoseconds(Div(finish - start, absl::Nanoseconds(1)) / num);
    absl::Time dst_start = start;
    absl::Time src_start = l.end - src_size * num_buckets_;
    int64_t src_index = 0;
    if (dst_start > src_start) {
      const int64_t a = Div(dst_start - src_start, src_size);
      src_index = a;
      src_start += src_size * a;
    }
    for (int i = 0; i < num; ++i) {
      resetObservation(results[i]);
      const absl::Time dst_end = dst_start + d;
      while (src_index < num_buckets_ && src_start < dst_end) {
        absl::Time src_end = src_start + src_size;
        if (src_end > last_add_) src_end = last_add_;
        if (!(src_end < dst_start)) {
          const auto& value = l.buckets[(src_index + l.oldest) % num_buckets_];
          if (!(src_start < dst_start) && !(src_end > dst_end)) {
            if (value) results[i]->Add(*value);
          } else {
            const absl::Duration span = src_end - src_start;
            // A bucket cut down to nothing by the last observation time holds
            // nothing to share out (and would divide by zero).
            if (value && span > absl::ZeroDuration()) {
              const absl::Duration overlap =
                  std::min(src_end, dst_end) - std::max(src_start, dst_start);
              const double fraction = absl::ToDoubleSeconds(overlap) / absl::ToDoubleSeconds(span);
              std::unique_ptr<E> part = provider_();
              part->CopyFrom(*value);
              part->Multiply(fraction);
              results[i]->Add(*part);
            }
            if (src_end > dst_end) break;
          }
        }
        ++src_index;
        src_start += src_size;
      }
      dst_start += d;
    }
  }

  Provider<E> provider_;
  int num_buckets_ = 0;
  std::vector<Level> levels_;
  absl::Time last_add_ = ZeroInstant();
  std::unique_ptr<E> total_;
  const Clock* clock_ = nullptr;
  std::unique_ptr<E> pending_;
  absl::Time pending_time_ = ZeroInstant();
  bool dirty_ = false;
};

// 60 one-second buckets (the last minute) and 60 one-minute buckets (the
// last hour).
template <Observable E>
class MinuteHourSeries : public TimeSeries<E> {
 public:
  MinuteHourSeries(Provider<E> provider, const Clock* clock)
      : TimeSeries<E>({absl::Seconds(1), absl::Minutes(1)}, std::move(provider), 60, clock) {}

  std::unique_ptr<E> Minute() { return this->Latest(0, 60); }
  std::unique_ptr<E> Hour() { return this->Latest(1, 60); }
};

template <Observable E>
MinuteHourSeries<E> NewMinuteHourSeries(Provider<E> provider) {
  return MinuteHourSeries<E>(std::move(provider), &DefaultClock());
}

template <Observable E>
MinuteHourSeries<E> NewMinuteHourSeriesWithClock(Provider<E> provider, const Clock* clock) {
  return MinuteHourSeries<E>(std::move(provider), clock);
}

void Init();

}  // namespace zb::timeseries
