// Times given on the wire as floating-point seconds since the Unix epoch.
#pragma once

#include <chrono>

namespace zb::unixtime {

// A point in time with nanosecond resolution. It is an instant: shown to
// people, it is rendered in the local time zone.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The time `seconds` after the epoch; the fraction becomes nanoseconds,
// truncated toward zero, and a negative fraction borrows one second (−1.5 is
// two seconds before the epoch plus 500000000 ns). Values beyond the range
// of Time saturate at its ends; NaN gives the epoch.
Time FromFloatSeconds(double seconds);
// `seconds` as a span of time, read and saturated the same way: what a peer
// sends as a duration in seconds can never overflow the nanosecond count.
std::chrono::nanoseconds DurationFromFloatSeconds(double seconds);

void Init();

}  // namespace zb::unixtime
