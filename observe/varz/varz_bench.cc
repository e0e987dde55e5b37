// Counter adds from 8 threads, against a relaxed atomic add on one shared
// word (the reference the counter should stay within 2 times of).
#include <benchmark/benchmark.h>

#include <atomic>

#include "observe/varz/varz.h"

namespace {

zb::varz::Int counter;
std::atomic<int64_t> reference{0};

void BM_IntAdd(benchmark::State& state) {
  for (auto _ : state) counter.Add(1);
}
BENCHMARK(BM_IntAdd)->Threads(8);

void BM_RelaxedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) reference.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_RelaxedAtomicAdd)->Threads(8);

}  // namespace
