// Finished calls into the statistics manager over 50 keys, on one and on
// eight threads, beside one relaxed atomic increment per call in the same
// run (the least any shared counter costs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "observe/rpcstats/rpcstats.h"

namespace zb::rpcstats {
namespace {

const std::vector<Key>& Keys50() {
  static const std::vector<Key>* keys = [] {
    auto* out = new std::vector<Key>;
    for (int i = 0; i < 50; ++i) {
      out->push_back(Key{"S", "Service" + std::to_string(i % 5), "10.0.0.1:80",
                         "Method" + std::to_string(i), ""});
    }
    return out;
  }();
  return *keys;
}

Manager& Shared() {
  static Manager* m = new Manager();
  return *m;
}

void BM_ManagerAdd(benchmark::State& state) {
  Manager& m = Shared();
  const std::vector<Key>& keys = Keys50();
  Stat call;
  call.Elapsed = call.MinElapsed = call.MaxElapsed = std::chrono::microseconds(800);
  call.RequestBytes = 120;
  call.ResponseBytes = 4000;
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    m.Add(absl::Now(), keys[i++ % keys.size()], call);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerAdd)->Threads(1)->Threads(8)->UseRealTime();

std::atomic<int64_t> counter{0};

void BM_RelaxedIncrement(benchmark::State& state) {
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaxedIncrement)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zb::rpcstats
