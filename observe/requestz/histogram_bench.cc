// Observations into a minute-hour series of latency histograms, and
// measurements into one histogram, each beside a plain array-increment loop
// over the same values in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "observe/requestz/histogram.h"
#include "observe/timeseries/timeseries.h"

namespace zb::requestz {
namespace {

using internal::histogram;

// Latencies in microseconds, mostly around a millisecond with a long tail.
const std::vector<int64_t>& Values() {
  static const std::vector<int64_t>* v = [] {
    auto* out = new std::vector<int64_t>(1 << 16);
    std::mt19937_64 rng(42);
    std::lognormal_distribution<double> d(7.0, 1.5);
    for (int64_t& x : *out) x = static_cast<int64_t>(d(rng));
    return out;
  }();
  return *v;
}

struct StepClock : timeseries::Clock {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  absl::Time Time() const override { return now; }
};

// As a finished request records itself: one single-valued histogram per
// observation, stamped 10 µs after the one before, so the pending bucket
// folds once per 100,000 observations and the levels rotate as in service.
void BM_SeriesObservations(benchmark::State& state) {
  const std::vector<int64_t>& vs = Values();
  StepClock clock;
  auto s = timeseries::NewMinuteHourSeriesWithClock<histogram>([] { return New(); }, &clock);
  size_t i = 0;
  histogram obs;
  for (auto _ : state) {
    obs.Clear();
    obs.addMeasurement(vs[i++ & (vs.size() - 1)]);
    clock.now += absl::Microseconds(10);
    s.AddWithTime(obs, clock.now);
  }
  benchmark::DoNotOptimize(s.Total().total());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeriesObservations);

void BM_HistogramAdds(benchmark::State& state) {
  const std::vector<int64_t>& vs = Values();
  histogram h;
  size_t i = 0;
  for (auto _ : state) h.addMeasurement(vs[i++ & (vs.size() - 1)]);
  benchmark::DoNotOptimize(h.total());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramAdds);

// The reference: one counter bumped per value, nothing else.
void BM_ArrayIncrement(benchmark::State& state) {
  const std::vector<int64_t>& vs = Values();
  std::array<int64_t, 64> counts{};
  size_t i = 0;
  for (auto _ : state) {
    ++counts[static_cast<uint64_t>(vs[i++ & (vs.size() - 1)]) & 63];
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(counts);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArrayIncrement);

}  // namespace
}  // namespace zb::requestz
