// Records per second through Printf into a memory sink, against writing the
// same line with snprintf alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/logsink/logsink.h"

namespace zb::logsink {
namespace {

class MemorySink : public Text {
 public:
  WriteResult Emit(const Meta&, std::string_view line) override {
    last.assign(line);
    return {static_cast<int>(line.size()), platform::Error()};
  }
  bool Enabled(const Meta&) override { return true; }
  std::string last;
};

Meta Record() {
  Meta m;
  m.time = absl::ToChronoTime(
      absl::FromCivil(absl::CivilSecond(2024, 1, 7, 9, 5, 3), absl::UTCTimeZone()) +
      absl::Microseconds(42));
  m.zone = absl::UTCTimeZone();
  m.file = "/src/base/rpc/channel.cc";
  m.line = 412;
  m.severity = Severity::WARNING;
  m.thread = 4711;
  return m;
}

// The reference: the same line from precomputed fields through snprintf,
// copied into the same kind of memory sink.
void SnprintfOnce(const Meta& m, MemorySink* sink) {
  char buf[512];
  int n = std::snprintf(
      buf, sizeof buf,
      "%c%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] connection to %s closed after %d calls\n", 'W', 1,
      7, 9, 5, 3, 42, m.thread, "channel.cc", m.line, "backend-7", 1234);
  benchmark::DoNotOptimize(sink->Emit(m, std::string_view(buf, static_cast<size_t>(n))));
}

double NanosPerCall(int n, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - start;
  return d.count() / n;
}

void BM_Printf(benchmark::State& state) {
  MemorySink sink;
  auto saved = ReplaceTextSinksForTest({&sink});
  Meta m = Record();
  auto once = [&] {
    m.depth = 0;
    auto r = Printf(&m, "connection to %s closed after %d calls", "backend-7", 1234);
    benchmark::DoNotOptimize(r);
  };
  for (auto _ : state) once();
  state.SetItemsProcessed(state.iterations());
  // Both measured here, back to back, so that the ratio compares like with like.
  constexpr int kRounds = 100000;
  double ours = NanosPerCall(kRounds, once);
  double ref = NanosPerCall(kRounds, [&] { SnprintfOnce(m, &sink); });
  state.counters["snprintf_ns"] = ref;
  state.counters["ratio_vs_snprintf"] = ours / ref;
  if (sink.last !=
      "W0107 09:05:03.000042    4711 channel.cc:412] connection to backend-7 closed after 1234 "
      "calls\n") {
    state.SkipWithError("the two lines differ");
  }
  ReplaceTextSinksForTest(std::move(saved));
}
BENCHMARK(BM_Printf);

void BM_Snprintf(benchmark::State& state) {
  MemorySink sink;
  Meta m = Record();
  for (auto _ : state) SnprintfOnce(m, &sink);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Snprintf);

// A record no sink wants: the price of a disabled log line.
void BM_PrintfDisabled(benchmark::State& state) {
  auto saved = ReplaceTextSinksForTest({});
  Meta m = Record();
  for (auto _ : state) {
    m.depth = 0;
    auto r = Printf(&m, "connection to %s closed after %d calls", "backend-7", 1234);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  ReplaceTextSinksForTest(std::move(saved));
}
BENCHMARK(BM_PrintfDisabled);

}  // namespace
}  // namespace zb::logsink
