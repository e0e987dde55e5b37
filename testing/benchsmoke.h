// Whether a benchmark binary is run only to show that every benchmark in it
// runs to its end (CTest's once-over sets ZB_BENCH_SMOKE=1 beside a tiny
// --benchmark_min_time). Benchmarks that do a fixed batch of work per
// iteration then do a token batch; their figures mean nothing in that run.
#pragma once

#include <string>

#include "platform/os.h"

namespace zb::benchutil {

inline bool SmokeRun() {
  static const bool on = [] {
    const std::string v = platform::Getenv("ZB_BENCH_SMOKE");
    return !v.empty() && v != "0";
  }();
  return on;
}

// `n`, or a token `smoke` in a smoke run.
inline int Batch(int n, int smoke = 2) { return SmokeRun() ? smoke : n; }

}  // namespace zb::benchutil
