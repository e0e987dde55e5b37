// Quenby decoding against snappy decoding of the same content. Both streams
// carry the same literal runs and back-references: the quenby one is written
// from a command list, the snappy one by snappy's own compressor.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <chrono>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "records/quenby/quenby.h"
#include "records/quenby/testenc.h"

namespace zb::quenby {
namespace {

using namespace testenc;

struct Corpus {
  std::string plain;
  std::string quenby;
};

// Text-like content: short literal runs over a 64-letter alphabet between
// copies of 4 to 67 bytes from the last 8 KiB, in blocks of 256 commands.
Corpus Make(bool coded) {
  // The fixed seed gives both benchmarks the same content, since `coded` only changes how the
  // literals are written.
  std::mt19937 rng(7);
  Corpus c;
  std::string blocks;
  while (c.plain.size() < (4 << 20)) {
    std::vector<Cmd> cmds;
    std::string lits;
    for (int i = 0; i < 256; ++i) {
      // Until 8192 bytes exist every command is a literal run, so an offset of up to 8192 never
      // reaches back before the start.
      if (c.plain.size() < 8192 || rng() % 3 == 0) {
        const uint32_t len = 1 + rng() % 20;
        for (uint32_t j = 0; j < len; ++j) {
          // Values 32 to 95 are the long class of testenc's table, so a coded literal takes 6 + 2
          // = 8 bits, as many as a raw one.
          char ch = static_cast<char>(32 + rng() % 64);
          lits.push_back(ch);
          c.plain.push_back(ch);
        }
        cmds.push_back(Lit(len));
      } else {
        const uint32_t len = 4 + rng() % 64, off = 1 + rng() % 8192;
        cmds.push_back(Copy(7, len, off));
        // The size is read again for each byte, so an offset below the length repeats bytes just
        // appended, as the decoder does.
        for (uint32_t j = 0; j < len; ++j) c.plain.push_back(c.plain[c.plain.size() - off]);
      }
    }
    blocks += coded ? CodedBlock(cmds, lits) : RawBlock(cmds, lits);
  }
  // The prefix comes last because the final block may run past 4 MiB and the total is known only
  // now.
  c.quenby = Prefix(static_cast<uint32_t>(c.plain.size())) + blocks;
  return c;
}

void Decode(benchmark::State& state, bool coded) {
  const Corpus c = Make(coded);
  std::string snappy_in;
  snappy::Compress(c.plain.data(), c.plain.size(), &snappy_in);
  std::string out(c.plain.size(), '\0');
  auto quenby_once = [&] {
    DecodeResult r = Decompress(std::span<char>(out.data(), out.size()), c.quenby);
    benchmark::DoNotOptimize(r.n);
    return r;
  };
  auto snappy_once = [&] {
    benchmark::DoNotOptimize(snappy::RawUncompress(snappy_in.data(), snappy_in.size(), out.data()));
  };
  // One untimed decode is compared with the content first, so a wrong stream is reported instead
  // of timed.
  DecodeResult r = quenby_once();
  if (r.err || out != c.plain) {
    state.SkipWithError("quenby stream does not decode to its content");
    return;
  }
  double ours = 0, ref = 0;
  // Both decoders run back to back in each iteration, into the same buffer, so machine noise falls
  // on both sums.
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    quenby_once();
    auto t1 = std::chrono::steady_clock::now();
    snappy_once();
    auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(t2 - t1).count();
    // Only the quenby time counts as iteration time; the snappy time shows up just in the ratio.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size()));
  // A ratio below 1 means quenby took less time than snappy.
  state.counters["ratio_vs_snappy"] = ours / ref;
  state.counters["quenby_bytes"] = static_cast<double>(c.quenby.size());
  state.counters["snappy_bytes"] = static_cast<double>(snappy_in.size());
}

void BM_DecodeRawLiterals(benchmark::State& state) { Decode(state, false); }
void BM_DecodeCodedLiterals(benchmark::State& state) { Decode(state, true); }
// Without UseManualTime the library would ignore SetIterationTime and report both decoders
// together.
BENCHMARK(BM_DecodeRawLiterals)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCodedLiterals)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::quenby
