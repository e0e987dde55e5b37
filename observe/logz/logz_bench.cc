// Ordinary events on one trace from one thread (target: 500,000 a second;
// verbose logging is off, as in production).
#include <benchmark/benchmark.h>

#include "observe/logz/logz.h"

namespace {

void BM_Printf(benchmark::State& state) {
  zb::logz::Trace* t = zb::logz::New("bench", "printf");
  int64_t i = 0;
  for (auto _ : state) t->Printf("event %d", ++i);
  t->Finish();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Printf);

}  // namespace
