// Jittered exponential backoff delays drawn from one process-wide random
// source seeded from the clock.
#pragma once

#include <chrono>

#include "platform/duration.h"

namespace zb::timeutil {

using Duration = platform::Duration;

// The delay before attempt `retries` + 1: minimum × factor^retries, stopping
// early once maximum is reached and capped there, then shortened at random by
// up to the fraction `jitter` of itself, never below minimum. Safe to call
// from any thread.
Duration backoff(Duration minimum, Duration maximum, int retries, double factor, double jitter);

// A uniform draw in [0, 1) from the process-wide source.
double randFloat64();

void Init();

}  // namespace zb::timeutil
