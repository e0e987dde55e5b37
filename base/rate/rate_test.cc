/*
 * Checks which calls of a limiter run their action under the count rules, the interval rule and
 * concurrent use. Most tests inject a clock that stands still or is moved by hand, so the results
 * do not depend on timing; one uses the real clock with a short sleep.
 */
#include "base/rate/rate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zb::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Which of calls 1..n ran, with the clock standing still.
std::vector<int> Runs(Sometimes& s, int n) {
  std::vector<int> ran;
  // Do runs the action before it returns, so capturing the loop variable by reference is fine, and
  // skipped calls leave no entry.
  for (int call = 1; call <= n; ++call) s.Do([&] { ran.push_back(call); });
  return ran;
}

TEST(SometimesTest, CountRules) {
  struct Case {
    std::string name;
    int64_t first, every;
    std::vector<int> want;
  };
  // Calls are numbered from 1 here but the limiter counts from 0: "every 3" runs at counts 0, 3, 6
  // and 9, which are calls 1, 4, 7 and 10. In the last case the first rule gives calls 1 to 3 and
  // the other gives 1, 5 and 9.
  const std::vector<Case> cases = {
      {"zero limiter runs once", 0, 0, {1}},
      {"first 2", 2, 0, {1, 2}},
      {"every 3", 0, 3, {1, 4, 7, 10}},
      {"negative every acts as magnitude", 0, -3, {1, 4, 7, 10}},
      {"every -1 runs every call", 0, -1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"negative first is no rule", -5, 0, {1}},
      {"first and every together", 3, 4, {1, 2, 3, 5, 9}},
  };
  for (const auto& c : cases) {
    Sometimes s{.First = c.first, .Every = c.every};
    const auto t0 = Clock::time_point(seconds(100));
    s.Now = [t0] { return t0; };
    EXPECT_EQ(Runs(s, 10), c.want) << c.name;
  }
}

TEST(SometimesTest, IntervalWithInjectedClock) {
  Clock::time_point now(seconds(1000));
  Sometimes s{.Interval = seconds(1), .Now = [&now] { return now; }};
  struct Step {
    milliseconds advance;
    bool want;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), true},  // the first call always runs
      {milliseconds(0), false},   {milliseconds(999), false},
      {milliseconds(1), true},  // exactly 1 s after the last run
      {milliseconds(500), false}, {milliseconds(1700), true},
      {milliseconds(999), false},  // measured from the last run, not from the rule's period
      {milliseconds(1), true},
  };
  int i = 0;
  for (const Step& st : steps) {
    // Advances add up: the run at 1000 ms is followed by a refusal at 1500 ms and a run at 3200
    // ms, so the next is due at 4200 ms.
    now += st.advance;
    bool ran = false;
    s.Do([&] { ran = true; });
    EXPECT_EQ(ran, st.want) << "step " << i;
    ++i;
  }
  // Skipped calls are counted as well.
  EXPECT_EQ(s.count, static_cast<int64_t>(steps.size()));
}

TEST(SometimesTest, LastRunIsTakenAfterTheAction) {
  // A slow action: the interval counts from when it finished.
  Clock::time_point now(seconds(0));
  Sometimes s{.Interval = seconds(1), .Now = [&now] { return now; }};
  // The action moves the clock to 5 s and the next call comes at 5.9 s, only 0.9 s after the end.
  // Measured from the start it would be 5.9 s and would run.
  s.Do([&] { now += seconds(5); });
  now += milliseconds(900);
  bool ran = false;
  s.Do([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(SometimesTest, RealClockDefault) {
  Sometimes s{.Interval = milliseconds(20)};
  int runs = 0;
  s.Do([&] { ++runs; });
  s.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  // sleep_for lasts at least the time asked for, so the 20 ms interval has surely passed.
  std::this_thread::sleep_for(milliseconds(30));
  s.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(SometimesTest, ConcurrentCallersAreSerialised) {
  Sometimes s{.Every = 2};
  int runs = 0;  // only touched under the limiter's lock
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s.Do([&] { ++runs; });
    });
  }
  for (auto& t : ts) t.join();
  // The 4000 calls take counts 0 to 3999 in some order; the 2000 even ones run, however the
  // threads interleave.
  EXPECT_EQ(runs, 2000);
  EXPECT_EQ(s.count, 4000);
}

}  // namespace
}  // namespace zb::rate
