// Runs an action only on some calls: the first few, every n-th, or once an
// interval has passed since it last ran.
//
//   static rate::Sometimes every_minute{.Interval = std::chrono::minutes(1)};
//   every_minute.Do([&] { log::Warningf("dropped %d records", n); });
//
// A limiter with all rules at zero runs its action on the first call only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/duration.h"

namespace zb::rate {

using Duration = platform::Duration;
using Clock = std::chrono::steady_clock;

struct Sometimes {
  // Run on the first First calls; 0: no such rule.
  int64_t First = 0;
  // Run on every Every-th call, counting from call 0 (a negative value acts
  // as its magnitude); 0: no such rule.
  int64_t Every = 0;
  // Run when at least this long has passed since the last run; 0: no such
  // rule.
  Duration Interval{0};
  // The clock the interval is measured on; empty: the steady clock.
  std::function<Clock::time_point()> Now{};

  // Decides whether this call runs f, runs it if so and counts the call.
  // Callers are serialised and f runs under the limiter's lock, so f must not
  // call Do on the same limiter.
  template <class F>
  void Do(F&& f) {
    std::lock_guard<std::mutex> lock(mu);
    const int64_t c = count;
    bool run = c == 0 || (First > 0 && c < First) || (Every != 0 && c % Every == 0);
    if (!run && Interval != Duration(0) && last) run = CurrentTime() - *last >= Interval;
    if (run) {
      f();
      last = CurrentTime();
    }
    ++count;
  }

  // The limiter's own state, public only so that a limiter can be written
  // with designated initialisers; only Do touches it.
  std::mutex mu{};                          // guards count, last and the call of f
  int64_t count = 0;                        // calls of Do so far, run or not
  std::optional<Clock::time_point> last{};  // when f last ran; empty until then

 private:
  Clock::time_point CurrentTime() const { return Now ? Now() : Clock::now(); }
};

void Init();

}  // namespace zb::rate
