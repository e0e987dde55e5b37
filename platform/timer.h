// The process-wide timer thread for after-functions.
//
//   TimerHandle t = AfterFunc(std::chrono::seconds(5), [] { ... });
//   if (t.Stop()) { /* the function will not run */ }
//
// One detached thread, started on first use and never stopped, runs every
// due function in deadline order. Functions run on that thread, so they must
// be short and must never block on other timers; context deadlines, select
// timeouts and retry delays all share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/duration.h"

namespace zb::platform {


class TimerHandle {
 public:
  TimerHandle() = default;

  // Prevents the function from running. True when this call stopped it;
  // false when it already ran (or is running), was stopped before, or the
  // handle is empty. Stop never waits for a running function.
  bool Stop();

  // Whether the handle refers to a timer (stopped or not).
  explicit operator bool() const { return id_ != 0; }

 private:
  friend TimerHandle AfterFuncAt(std::chrono::steady_clock::time_point, std::function<void()>);
  TimerHandle(std::chrono::steady_clock::time_point when, uint64_t id) : when_(when), id_(id) {}

  std::chrono::steady_clock::time_point when_{};
  uint64_t id_ = 0;
};

// Runs fn on the timer thread once `d` has passed (at once for d <= 0).
TimerHandle AfterFunc(Duration d, std::function<void()> fn);
// now + d on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(Duration d);
// Runs fn on the timer thread once the steady clock reaches `when`.
TimerHandle AfterFuncAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);

}  // namespace zb::platform
