#include "base/timeutil/timeutil.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

#include "platform/init.h"

namespace zb::timeutil {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen;
  explicit Source(uint64_t seed) : gen(seed) {}
};

// Created on first use (package start-up makes sure that is early) and never
// destroyed, so draws from detached threads stay valid at exit.
Source& TheSource() {
  static Source* const s =
      new Source(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
  return *s;
}

// Truncates toward zero; values beyond the range of a duration saturate
// (a plain conversion would be undefined there). NaN counts as below every
// bound, so callers fall back to their minimum.
int64_t TruncToInt64(double d, int64_t if_nan) {
  if (std::isnan(d)) return if_nan;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

double randFloat64() {
  Source& s = TheSource();
  std::lock_guard<std::mutex> lock(s.mu);
  for (;;) {
    const uint64_t v = s.gen() >> 1;  // 63 uniform bits
    // The conversion rounds values near 2^63 up to exactly 1.0; draw again.
    const double f = static_cast<double>(v) * 0x1p-63;
    if (f < 1.0) return f;
  }
}

Duration backoff(Duration minimum, Duration maximum, int retries, double factor, double jitter) {
  double b = static_cast<double>(minimum.count());
  const double max = static_cast<double>(maximum.count());
  while (b < max && retries > 0) {
    b *= factor;
    --retries;
  }
  if (b > max) b = max;
  const int64_t d =
      TruncToInt64(b - randFloat64() * (jitter * b), std::numeric_limits<int64_t>::min());
  if (d < minimum.count()) return minimum;
  return Duration(d);
}

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    TheSource();
  });
}

}  // namespace zb::timeutil
