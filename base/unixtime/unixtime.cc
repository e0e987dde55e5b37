/*
 * Turns floating-point seconds into a nanosecond time by splitting off the fraction and clamping
 * what doesn't fit; the duration form reuses the same path.
 */
#include "base/unixtime/unixtime.h"

#include <cmath>
#include <cstdint>

#include "platform/init.h"

namespace zb::unixtime {

Time FromFloatSeconds(double x) {
  if (std::isnan(x)) return Time{};
  // Whole seconds beyond about ±292 years do not fit a nanosecond count.
  constexpr double kMaxSeconds = 9223372036.0;
  // Both limits are tested before the casts below, because converting an out-of-range double to an
  // integer is undefined.
  if (x >= kMaxSeconds) return Time::max();
  if (x <= -kMaxSeconds) return Time::min();
  double whole;
  const double frac = std::modf(x, &whole);
  int64_t sec = static_cast<int64_t>(whole);
  int64_t nsec = static_cast<int64_t>(frac * 1e9);
  // For -0.25 the parts are 0 and -250000000; the borrow makes them -1 and 750000000.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  return Time{std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)};
}

std::chrono::nanoseconds DurationFromFloatSeconds(double x) {
  return FromFloatSeconds(x).time_since_epoch();
}

void Init() {
  ZB_INIT_ONCE({ zb::platform::Init(); });
}

}  // namespace zb::unixtime
