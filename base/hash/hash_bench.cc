// Hash throughput against a plain byte-summing loop over the same buffer,
// which marks what memory speed allows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/hash/hash.h"

namespace {

std::string Buffer(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so the low byte takes all 256 values before repeating, and half of them have the
  // top bit set, where signed and unsigned loads differ.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

void BM_Hash32(benchmark::State& state) {
  const std::string buf = Buffer(state.range(0));
  uint32_t seed = 314159265;
  for (auto _ : state) {
    // Each result seeds the next call, so the calls form a dependent chain that can be neither
    // reordered nor computed once and reused.
    seed = zb::hash::Hash32BytesWithSeed(buf, seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Hash64(benchmark::State& state) {
  const std::string buf = Buffer(state.range(0));
  uint64_t seed = 0x12345678;
  for (auto _ : state) {
    seed = zb::hash::Hash64BytesWithSeed(buf, seed);
    benchmark::DoNotOptimize(seed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The reference: every byte read once and summed.
void BM_ByteSum(benchmark::State& state) {
  const std::string buf = Buffer(state.range(0));
  for (auto _ : state) {
    uint64_t sum = 0;
    const char* const p = buf.data();
    // Makes the compiler assume the buffer may have changed, so it cannot take one sum and reuse
    // it for later iterations.
    benchmark::DoNotOptimize(p);
    for (size_t i = 0; i < buf.size(); ++i) sum += static_cast<unsigned char>(p[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_HashUInt32To32(benchmark::State& state) {
  uint32_t x = 1;
  for (auto _ : state) {
    x = zb::hash::HashUInt32To32(x);
    benchmark::DoNotOptimize(x);
  }
}

}  // namespace

BENCHMARK(BM_ByteSum)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
// All three sizes leave 4 bytes after the 12-byte blocks here, and 16 after the 24-byte blocks of
// the 64-bit hash, so each run includes tail work.
BENCHMARK(BM_Hash32)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Hash64)->Arg(16)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_HashUInt32To32);
