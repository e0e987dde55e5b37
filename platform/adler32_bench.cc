// Adler-32 over one frame-sized buffer: ours beside zlib's in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/adler32.h"

namespace zb::platform {
namespace {

// Each pass starts a fresh sum from 1, and DoNotOptimize keeps the unused result from being
// dropped.
void BM_Adler32(benchmark::State& state) {
  const std::string buf(state.range(0), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(Adler32(1, buf));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// 4 KiB is 128 blocks and fits one chunk of the vector loop; 1 MiB is 32768 blocks, so it folds 32
// times.
BENCHMARK(BM_Adler32)->Arg(4 << 10)->Arg(1 << 20);

void BM_Adler32_zlib(benchmark::State& state) {
  const std::string buf(state.range(0), '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(adler32_internal::Portable(1, buf));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Adler32_zlib)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace zb::platform
