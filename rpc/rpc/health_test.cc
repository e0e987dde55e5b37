#include "rpc/rpc/health.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "platform/safehtml.h"

namespace zb::rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection whose activity the test sets and whose health-check frames it
// records.
class fakeConn : public healthCheckable {
 public:
  healthState healthCheckState() override {
    std::lock_guard<std::mutex> l(mu);
    ++states;
    return st;
  }
  void sendHealthCheck(RPC_Request::TYPE type) override {
    std::lock_guard<std::mutex> l(mu);
    sent.push_back({now, type});
  }
  std::mutex mu;
  healthState st;
  healthTime now{};  // stamped on each frame sent
  // The checker's clock, when its own timer runs too: kept at the time the
  // test drives, so that a tick of that timer in the middle of a run checks
  // at the same moment instead of one the run has long left behind.
  std::atomic<healthTime>* clock = nullptr;
  int states = 0;
  std::vector<std::pair<healthTime, RPC_Request::TYPE>> sent;
};

healthTime WholeSecond(healthTime t) { return std::chrono::floor<seconds>(t); }

// Runs the checker on its own schedule from `start` until it declares the
// connection dead or `until` passes; `update` may move the stamps before
// each check.
struct Trace {
  std::vector<healthTime> checks;
  healthTime deadAt{};
  status::StatusPtr st;
};
Trace Drive(healthChecker& hc, fakeConn& c, healthTime start, healthTime until,
            const std::function<void(healthTime)>& update = {}) {
  Trace r;
  healthTime now = start;
  while (now < until) {
    {
      // The checker's own timer may look at the connection meanwhile.
      std::lock_guard<std::mutex> l(c.mu);
      if (update) update(now);
      c.now = now;
      if (c.clock) c.clock->store(now);
    }
    auto [delay, st] = hc.check(now);
    r.checks.push_back(now);
    if (st) {
      r.deadAt = now;
      r.st = st;
      return r;
    }
    EXPECT_GE(delay, seconds(1));
    EXPECT_LT(delay, seconds(31));
    // The wake-up lands on the 10 ms grid of the absolute clock.
    EXPECT_EQ((now + delay).time_since_epoch().count() % 10'000'000, 0);
    now += delay;
  }
  return r;
}

class HealthCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t0 = WholeSecond(std::chrono::system_clock::now());
    conn.st = {t0, t0};
    hc.SetClock([this] { return fake.load(); });
    fake = t0;
    conn.clock = &fake;
    // The checker's own timer may still run its report once the test is
    // gone, so the report touches nothing of the test.
    hc.Start(&conn, [] {});
  }
  void SetV5(double fdd) {
    RPC_FailureDetectionDelayOption o;
    o.set_fdd(fdd);
    o.set_health_check_version(5);
    hc.SetFailureDelay(&o);
  }

  healthTime t0;
  std::atomic<healthTime> fake;
  fakeConn conn;
  healthChecker hc;
};

TEST_F(HealthCheckerTest, Version4SilentPeerGetsKeepAliveThenTimesOut) {
  Trace r = Drive(hc, conn, t0, t0 + seconds(60));
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].second, RPC_Request::HEALTH_CHECK);
  EXPECT_GE(conn.sent[0].first, t0 + seconds(10));
  EXPECT_LT(conn.sent[0].first, t0 + seconds(11) + milliseconds(110));
  ASSERT_TRUE(r.st);
  EXPECT_GE(r.deadAt, t0 + seconds(20));
  EXPECT_LT(r.deadAt, t0 + seconds(21) + milliseconds(110));
  // The check before was still short of 20 s.
  EXPECT_LT(r.checks[r.checks.size() - 2], t0 + seconds(20));
  EXPECT_EQ(r.st->code, rpcstatus::kUnreachable);
  EXPECT_EQ(r.st->msg, "RPC connection timed out: FDD 20s, last read " +
                           platform::InstantText(absl::FromChrono(t0), absl::LocalTimeZone()));
}

TEST_F(HealthCheckerTest, Version4ConstantWritesSendNothingButSilenceStillEnds) {
  Trace r = Drive(hc, conn, t0, t0 + seconds(60),
                  [&](healthTime now) { conn.st.LastWrite = WholeSecond(now); });
  EXPECT_TRUE(conn.sent.empty());
  ASSERT_TRUE(r.st);
  EXPECT_GE(r.deadAt, t0 + seconds(20));
  EXPECT_LT(r.deadAt, t0 + seconds(21) + milliseconds(110));
}

TEST_F(HealthCheckerTest, Version5SendsOneProbeAndDiesTenSecondsLater) {
  SetV5(20);
  Trace r = Drive(hc, conn, t0, t0 + seconds(60));
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].second, RPC_Request::HEALTH_CHECK_REQUEST);
  const healthTime probe = conn.sent[0].first;
  EXPECT_GE(probe, t0 + seconds(20));
  EXPECT_LT(probe, t0 + seconds(21) + milliseconds(110));
  ASSERT_TRUE(r.st);
  EXPECT_GE(r.deadAt, probe + seconds(10));
  EXPECT_LT(r.deadAt, probe + seconds(11) + milliseconds(110));
}

TEST_F(HealthCheckerTest, Version5ReadClearsThePendingProbe) {
  SetV5(20);
  healthTime answered{};
  Trace r = Drive(hc, conn, t0, t0 + seconds(80), [&](healthTime now) {
    // The peer answers the first probe 3 s after it went out, then falls
    // silent for good.
    if (conn.sent.size() == 1 && answered == healthTime{} &&
        now >= conn.sent[0].first + seconds(3)) {
      answered = WholeSecond(now);
      conn.st.LastRead = answered;
    }
  });
  ASSERT_NE(answered, healthTime{});
  // The answer cleared the probe, so a second one went out an FDD after it.
  ASSERT_EQ(conn.sent.size(), 2u);
  EXPECT_GE(conn.sent[1].first, answered + seconds(20));
  ASSERT_TRUE(r.st);
  EXPECT_GE(r.deadAt, conn.sent[1].first + seconds(10));
}

TEST_F(HealthCheckerTest, Version5AnsweredProbesKeepAShortDelayConnectionAlive) {
  // With 2 s the next check after a probe comes only at its 10 s timeout,
  // long after the answer; the answer must still count.
  SetV5(2);
  Trace r = Drive(hc, conn, t0, t0 + seconds(120), [&](healthTime now) {
    if (!conn.sent.empty()) {
      const healthTime answer = WholeSecond(conn.sent.back().first + seconds(1));
      if (now >= answer && conn.st.LastRead < answer) conn.st.LastRead = answer;
    }
  });
  EXPECT_FALSE(r.st) << r.st->msg;
  EXPECT_GE(conn.sent.size(), 5u);
}

TEST_F(HealthCheckerTest, ServerFailureDelayIsWholeSecondsAboveTheFloor) {
  struct Case {
    bool hasFdd;
    double fdd;
    int version;
    platform::Duration want;
    int wantVersion;
  } cases[] = {
      {false, 0, 0, seconds(20), 4},  // no fdd keeps the current one
      {true, 0, 4, seconds(20), 4},   // nor does 0
      {true, 0.5, 4, seconds(2), 4},  // no whole second, then the floor
      {true, 7.9, 5, seconds(7), 5},  // the fraction is dropped
      {true, 1, 7, seconds(2), 4},    // any version but 5 is 4
      {false, 0, 5, seconds(2), 5},   // the floor also lifts the kept value
      // A peer's huge or infinite delay is bounded instead of overflowing.
      {true, 1e300, 4, std::chrono::hours(24), 4},
      {true, std::numeric_limits<double>::infinity(), 4, std::chrono::hours(24), 4},
  };
  for (const Case& c : cases) {
    RPC_FailureDetectionDelayOption o;
    if (c.hasFdd) o.set_fdd(c.fdd);
    if (c.version) o.set_health_check_version(c.version);
    hc.SetFailureDelay(&o);
    RPC_FailureDetectionDelayOption got = hc.FailureDelay();
    EXPECT_EQ(got.fdd(), std::chrono::duration<double>(c.want).count()) << c.fdd;
    EXPECT_EQ(got.health_check_version(), c.wantVersion) << c.fdd;
  }
  hc.SetFailureDelay(nullptr);  // none changes nothing
  EXPECT_EQ(hc.FailureDelay().fdd(), 86400.0);
}

TEST(HealthCheckerTimer, AnOptionWhileTheTimerIsPendingChecksAtOnce) {
  fakeConn conn;
  const healthTime now = std::chrono::system_clock::now();
  conn.st = {now, now};
  healthChecker hc;
  hc.Start(&conn, [] {});
  ASSERT_EQ(conn.states, 1);  // the first check; the next is at least 1 s away
  RPC_FailureDetectionDelayOption o;
  o.set_fdd(30);
  hc.SetFailureDelay(&o);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> l(conn.mu);
      if (conn.states >= 2) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::lock_guard<std::mutex> l(conn.mu);
  EXPECT_GE(conn.states, 2);
}

TEST(HealthCheckerTimer, TimeoutRunsTheActionOnceAndStops) {
  fakeConn conn;
  const healthTime now = WholeSecond(std::chrono::system_clock::now());
  conn.st = {now - seconds(30), now};
  std::atomic<int> calls{0};
  healthChecker hc;
  hc.Start(&conn, [&] { ++calls; });
  for (int i = 0; i < 200 && calls.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(hc.Status());
  EXPECT_NE(hc.Status()->msg.find("RPC connection timed out: FDD 20s, last read "),
            std::string::npos);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(calls.load(), 1);

  // A closed checker does nothing more, and one closed before Start never
  // starts.
  hc.Close();
  EXPECT_EQ(hc.check(now).second, nullptr);
  healthChecker never;
  never.Close();
  fakeConn idle;
  never.Start(&idle, [&] { ++calls; });
  EXPECT_EQ(idle.states, 0);
}

}  // namespace
}  // namespace zb::rpc
