// Request traces per second (New, three LazyPrintf, Finish) on 1 and 8
// threads, beside the floor of the same work done naively in the same run:
// allocating and freeing a record of the trace's size with one mutex lock per
// event. Items per second is traces per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "observe/requestz/requestz.h"
#include "observe/requestz/requestz_internal.h"

namespace zb::requestz {
namespace {

void BM_RequestTrace(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    Trace* t = New("Bench.Service", "Method");
    t->LazyPrintf("request %d", n);
    t->LazyPrintf("sent %d bytes", 100);
    t->LazyPrintf("status %s", "OK");
    t->Finish();
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestTrace)->Threads(1)->Threads(8)->UseRealTime();

struct plainRecord {
  std::mutex mu;
  char body[sizeof(internal::trace)];
  int events = 0;
};

void BM_AllocateAndLockReference(benchmark::State& state) {
  for (auto _ : state) {
    auto r = std::make_unique<plainRecord>();
    for (int i = 0; i < 3; ++i) {
      std::lock_guard<std::mutex> l(r->mu);
      ++r->events;
    }
    benchmark::DoNotOptimize(r.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateAndLockReference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zb::requestz
