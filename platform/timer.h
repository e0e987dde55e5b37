// The process-wide timer thread for after-functions.
//
//   TimerHandle t = AfterFunc(std::chrono::seconds(5), [] { ... });
//   if (t.Stop()) { /* the function will not run */ }
//
// One detached thread, started on first use and never stopped, runs every
// due function in deadline order. Functions run on that thread, so they must
// be short and must never block on other timers, nor wait for a lock that
// another thread may hold across I/O or a wait of its own: one such function
// holds up every timer of the process. Context deadlines (and with them the
// contexts' callbacks), call deadlines, retry delays and health checks all
// share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/duration.h"

namespace zb::platform {

namespace timer_internal {
struct State;
}

// A handle to one after-function. Copies refer to the same timer.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Prevents the function from running. True when this call stopped it;
  // false when it already ran (or is running), was stopped before, or the
  // handle is empty. Stop never waits for a running function.
  bool Stop();

  // Makes the function run once `d` has passed from now, whether it was
  // pending, stopped or has already run. True when it was still pending
  // (this call moved it), false otherwise or for an empty handle.
  bool Reset(Duration d);

  // Whether the handle refers to a timer (stopped or not).
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TimerHandle AfterFuncAt(std::chrono::steady_clock::time_point, std::function<void()>);
  explicit TimerHandle(std::shared_ptr<timer_internal::State> s) : state_(std::move(s)) {}

  std::shared_ptr<timer_internal::State> state_;
};

// Runs fn on the timer thread once `d` has passed (at once for d <= 0).
TimerHandle AfterFunc(Duration d, std::function<void()> fn);
// now + d on the steady clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point DeadlineAfter(Duration d);
// Runs fn on the timer thread once the steady clock reaches `when`.
TimerHandle AfterFuncAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);

}  // namespace zb::platform
