// Durations: signed 64-bit nanosecond counts, with the platform's text form.
//
//   ParseDuration("1m30s")      -> 90s
//   ParseDuration("-1.5h")      -> -5400s
//   DurationString(1500ms)      -> "1.5s"
//   DurationString(5400s + 1ns) -> "1h30m0.000000001s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::platform {

using Duration = std::chrono::nanoseconds;

// A sequence of decimal numbers, each with an optional fraction and a unit
// among "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m" and "h",
// optionally preceded by one sign; a lone "0" (signed or not) is zero. Errors:
//   time: invalid duration "<text>"            (bad syntax or overflow)
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
Result<Duration> ParseDuration(std::string_view s);

// The platform's text: hours, minutes and seconds with a fraction and no
// trailing zeros ("1h30m0s", "1.5s", "-2m3.5s"); under a second the largest
// of ms, µs and ns that keeps an integer part ("100µs", "1.2ms", "1ns");
// zero is "0s".
std::string DurationString(Duration d);

}  // namespace zb::platform
