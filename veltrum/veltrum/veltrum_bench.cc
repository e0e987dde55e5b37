// The wire context of a handle with 8 own and 8 incoming tags, and the parse
// of its encoding, against a memchr scan of the same bytes in the same run.
// Target: 500,000 of each per second on one thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "veltrum/veltrum/veltrum.h"
#include "veltrum/veltrum/veltrum_internal.h"

namespace {

using zb::veltrum::Handle;

std::string Tags(const char* prefix) {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    zb::veltrum::internal::copyToBuffer(std::string(prefix) + "_key_" + std::to_string(i),
                                        "value-" + std::to_string(i * 7919), &s);
  }
  return s;
}

const Handle& TheHandle() {
  static const Handle* h = new Handle("originator", "caller", "Svc.Method", "Svc.Method",
                                      Tags("own"), Tags("incoming"), nullptr);
  return *h;
}

void BM_Proto(benchmark::State& state) {
  const Handle& h = TheHandle();
  for (auto _ : state) {
    auto ctx = h.Proto();
    benchmark::DoNotOptimize(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Proto);

void BM_ParseEncoding(benchmark::State& state) {
  const std::string enc = Tags("own") + Tags("incoming");
  const zb::veltrum::WarningSink drop;
  for (auto _ : state) {
    auto tags = zb::veltrum::ParseTagsString(enc, drop);
    benchmark::DoNotOptimize(tags);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_ParseEncoding);

// The floor: finding every separator of the same bytes and nothing more.
void BM_MemchrScan(benchmark::State& state) {
  const std::string enc = Tags("own") + Tags("incoming");
  for (auto _ : state) {
    int n = 0;
    const char* p = enc.data();
    const char* end = p + enc.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\x02', static_cast<size_t>(end - p))))) {
      ++n;
      ++p;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_MemchrScan);

}  // namespace
