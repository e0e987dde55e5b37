// The statistics manager: the key lattice, the windows a call lands in, the
// live-bucket cap, channel records and feature bits.
#include "observe/rpcstats/rpcstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "observe/rpcstats/rpcstats_internal.h"
#include "platform/http.h"

namespace zb::rpcstats {
namespace {

using internal::ManagerPeer;
using std::chrono::milliseconds;

// The fixed "now" of these tests. A FakeClock starts here, so a call added at kT minus 61 s is
// exactly 61 s old until the clock is set again.
const absl::Time kT = absl::FromUnixSeconds(1700000000);

// A clock that stands still until Set moves it, which makes the window limits exact.
class FakeClock : public timeseries::Clock {
 public:
  explicit FakeClock(absl::Time t = kT) : nanos_(absl::ToUnixNanos(t)) {}
  absl::Time Time() const override { return absl::FromUnixNanos(nanos_.load()); }
  void Set(absl::Time t) { nanos_.store(absl::ToUnixNanos(t)); }

 private:
  // One atomic count of nanoseconds, so Set may run on one thread while another reads Time.
  std::atomic<int64_t> nanos_;
};

// Builds the record of one finished call. With one call the sum, the minimum and the maximum of
// the elapsed time are the same number. Counts is left alone, so the result is not an aggregate
// until Add or Multiply makes it one.
Stat Call(Legacy status, Duration elapsed = milliseconds(2), int64_t req = 0, int64_t resp = 0) {
  Stat s;
  s.Status = status;
  s.Elapsed = s.MinElapsed = s.MaxElapsed = elapsed;
  s.RequestBytes = req;
  s.ResponseBytes = resp;
  return s;
}

// The first field is fixed to "S", and the role defaults to "*", the form in which stored keys
// come back from Keys().
Key K(std::string svc, std::string peer, std::string cmd, std::string role = "*") {
  return Key{"S", std::move(svc), std::move(peer), std::move(cmd), std::move(role)};
}

// Sorted, so that the comparison does not depend on the order in which Keys() returns them.
std::vector<std::string> KeyTexts(Manager& m) {
  std::vector<std::string> out;
  for (const Key& k : m.Keys()) out.push_back(k.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Stat, MergeCopyScaleAndText) {
  Stat empty = Stat::Empty();
  // The text starts with the status, then elapsed sum, minimum and maximum in nanoseconds; the
  // byte counts and the slots close it. The huge minimum is the empty marker: the first real call
  // is always below it.
  EXPECT_EQ(empty.String(), "0-0-9000000000000000000-0-0-0-0-[0 0 0 0 0 0 0 0 0 0]");

  // A single call that takes another becomes an aggregate of both.
  Stat a = Call(6, milliseconds(5), 10, 20);
  // 5 ms + 3 ms gives 8000000 ns, with 3 ms as minimum and 5 ms as maximum. The bytes are 10 + 1
  // and 20 + 2. Slots 0 and 6 get one call each, the last slot counts both, and the status stays
  // that of the receiver.
  a.Add(Call(0, milliseconds(3), 1, 2));
  EXPECT_EQ(a.String(), "6-8000000-3000000-5000000-0-11-22-[1 0 0 0 0 0 1 0 0 2]");

  Stat sum = Stat::Empty();
  // Adding doubles the counts but not the minimum, which stays at 3 ms.
  sum.Add(a);
  sum.Add(a);
  EXPECT_EQ(sum.Counts, (std::vector<int64_t>{2, 0, 0, 0, 0, 0, 2, 0, 0, 4}));
  EXPECT_EQ(sum.MinElapsed, milliseconds(3));

  // Scaling applies to minimum and maximum too: 3 ms becomes 1.5 ms and 5 ms becomes 2.5 ms, while
  // the elapsed sum goes from 16 ms back to 8 ms.
  sum.Multiply(0.5);
  EXPECT_EQ(sum.String(), "0-8000000-1500000-2500000-0-11-22-[1 0 0 0 0 0 1 0 0 2]");
  Stat single = Call(2, milliseconds(7));
  single.Multiply(0.5);  // becomes an aggregate first
  // Half of one call is cut to 0 in slot 2 as well as in the slot of all calls.
  EXPECT_EQ(single.Counts, (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  Stat copy = Stat::Empty();
  // CopyFrom takes over the form of its source: a single call turns the aggregate into a single
  // call, and the aggregate copied below turns it back.
  copy.CopyFrom(Call(3, milliseconds(1)));
  EXPECT_FALSE(copy.IsAggregate());
  EXPECT_EQ(copy.Status, 3);
  copy.CopyFrom(a);
  EXPECT_EQ(copy.Counts, a.Counts);
  copy.Clear();
  EXPECT_EQ(copy.Counts, empty.Counts);
  EXPECT_EQ(copy.MinElapsed, kEmptyMinElapsed);
}

TEST(Stat, StatusOutsideTheSlotsTouchesNoMemory) {
  Stat s = Stat::Empty();
  s.Add(Call(42));
  s.Add(Call(-1));
  // Neither 42 nor -1 has a slot of its own, yet both must still be counted among all calls.
  EXPECT_EQ(s.Counts[kAllCalls], 2);
}

TEST(Manager, OneCallMakesTheLatticeWithoutPeer) {
  FakeClock clock;
  Manager m({.clock = &clock});
  m.Add(kT, K("Svc", "10.0.0.1:80", "M", ""), Call(0));
  // Two choices for the service (itself or "*") times two for the method give four keys. The peer
  // given above appears in none of them, and the empty role is stored as "*".
  EXPECT_EQ(KeyTexts(m),
            (std::vector<std::string>{"S$*$*$*$*", "S$*$*$M$*", "S$Svc$*$*$*", "S$Svc$*$M$*"}));
}

TEST(Manager, ParentsSumTheirLeavesInEveryWindow) {
  FakeClock clock;
  Manager m({.clock = &clock});
  for (int i = 0; i < 3; ++i) m.Add(kT - absl::Seconds(i), K("Svc", "p", "M"), Call(0));
  for (int i = 0; i < 2; ++i) m.Add(kT - absl::Seconds(10), K("Svc", "p", "N"), Call(0));
  // With now at kT + 5 s the calls are 5 to 15 s old, so each window must hold all 3 + 2 of them.
  clock.Set(kT + absl::Seconds(5));
  internal::rpcStatsSnapshot s = ManagerPeer::Snapshot(m, K("Svc", "*", "*"));
  EXPECT_EQ(s.minute.Counts[kAllCalls], 5);
  EXPECT_EQ(s.hour.Counts[kAllCalls], 5);
  EXPECT_EQ(s.total.Counts[kAllCalls], 5);
  // The root of the direction adds both services' methods once each.
  m.Add(kT, K("Other", "p", "M"), Call(0));
  // The root holds 3 + 2 + 1 = 6 calls; method M over all services holds 3 + 1 = 4.
  EXPECT_EQ(ManagerPeer::Snapshot(m, K("*", "*", "*")).total.Counts[kAllCalls], 6);
  EXPECT_EQ(ManagerPeer::Snapshot(m, K("*", "*", "M")).total.Counts[kAllCalls], 4);
}

TEST(Manager, StatusSlotsAndErrors) {
  // Statuses 0 and 1 are not errors for Errors(); 2, 6 and 8 are.
  struct Case {
    Legacy status;
    int slot;
    int64_t errors;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 1}, {6, 6, 1}, {8, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeClock clock;
    Manager m({.clock = &clock});
    m.Add(kT, K("Svc", "", "M"), Call(c.status));
    const Stat total = ManagerPeer::Snapshot(m, K("Svc", "*", "M")).total;
    std::vector<int64_t> want(kNumCounts, 0);
    want[c.slot] = 1;
    want[kAllCalls] = 1;
    EXPECT_EQ(total.Counts, want);
    // Read at the root, so this also shows that an error at a leaf reaches the top of the lattice.
    EXPECT_EQ(ManagerPeer::Node(m, K("*", "*", "*"))->Errors(), c.errors);
  }
}

TEST(Manager, EmptyKeyAndOldCalls) {
  FakeClock clock;
  Manager m({.clock = &clock});
  // A key that was never added yields three empty aggregates, which lets a page ask for a key that
  // has since gone.
  internal::rpcStatsSnapshot empty = ManagerPeer::Snapshot(m, K("Nobody", "*", "*"));
  for (const Stat* s : {&empty.minute, &empty.hour, &empty.total}) {
    EXPECT_EQ(s->Counts[kAllCalls], 0);
    EXPECT_EQ(s->MaxElapsed, Duration(0));
    EXPECT_EQ(s->MinElapsed, Duration(9000000000000000000));
  }

  // Filed under its start: a call begun 61 s before now is out of the
  // minute; one begun two hours ago is out of the hour as well.
  m.Add(kT - absl::Seconds(61), K("Svc", "*", "M"), Call(0));
  // The three expected counts follow from the ages: 61 s is inside the hour only, two hours is in
  // neither window, and the total keeps both.
  m.Add(kT - absl::Hours(2), K("Svc", "*", "N"), Call(0));
  internal::rpcStatsSnapshot s = ManagerPeer::Snapshot(m, K("Svc", "*", "*"));
  EXPECT_EQ(s.minute.Counts[kAllCalls], 0);
  EXPECT_EQ(s.hour.Counts[kAllCalls], 1);
  EXPECT_EQ(s.total.Counts[kAllCalls], 2);
}

TEST(Manager, TheCapDropsLeastUsedSeries) {
  FakeClock clock;
  Manager m({.clock = &clock, .max_live_buckets = 20});
  auto leaf = [](int i) { return K("Svc", "*", "M" + std::to_string(i)); };
  // Two busy leaves, then light ones; each new leaf holds one live bucket
  // (its pending aggregate).
  for (int i = 0; i < 2; ++i) {
    // Three calls at the same instant share one live bucket, so the busy leaves differ from the
    // light ones in use and not in buckets held.
    for (int n = 0; n < 3; ++n) m.Add(kT, leaf(i), Call(0));
  }
  // 2 busy and 17 light leaves make 19 live buckets, one below the cap, so nothing may be dropped
  // yet.
  for (int i = 2; i < 19; ++i) m.Add(kT, leaf(i), Call(0));
  EXPECT_EQ(ManagerPeer::LiveBuckets(m), 19);
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(ManagerPeer::HasSeries(m, leaf(i))) << i;

  m.Add(kT, leaf(19), Call(0));  // the 20th live bucket
  // Reaching the cap of 20 must bring the number well below it, not just back to 19; otherwise
  // nearly every new leaf would start another round of dropping.
  EXPECT_LT(ManagerPeer::LiveBuckets(m), 15);
  EXPECT_TRUE(ManagerPeer::HasSeries(m, leaf(0)));
  EXPECT_TRUE(ManagerPeer::HasSeries(m, leaf(1)));
  int dropped = 0;
  int a_dropped_leaf = -1;
  // Only the 18 light leaves, 2 to 19, are candidates here; the two busy ones were checked above.
  for (int i = 2; i < 20; ++i) {
    if (!ManagerPeer::HasSeries(m, leaf(i))) {
      ++dropped;
      a_dropped_leaf = i;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, 18);  // dropping stops once under the target
  ASSERT_GE(a_dropped_leaf, 0);
  // Its total stays readable, and its next call starts a new one.
  EXPECT_EQ(ManagerPeer::Snapshot(m, leaf(a_dropped_leaf)).total.Counts[kAllCalls], 1);
  m.Add(kT, leaf(a_dropped_leaf), Call(2));
  const Stat total = ManagerPeer::Snapshot(m, leaf(a_dropped_leaf)).total;
  // The count is 1 and not 2: the total from before the drop is not carried into the new series.
  EXPECT_EQ(total.Counts[kAllCalls], 1);
  EXPECT_EQ(total.Counts[2], 1);
}

TEST(Manager, ResetForgetsTheLiveBuckets) {
  FakeClock clock;
  Manager m({.clock = &clock, .max_live_buckets = 20});
  auto leaf = [](int i) { return K("Svc", "*", "M" + std::to_string(i)); };
  for (int i = 0; i < 19; ++i) m.Add(kT, leaf(i), Call(0));
  // The handle stays in scope past Reset, so the 0 channels expected below come from Reset
  // emptying the manager's list, not from the record being released.
  auto rec = m.NewClientConnStatus("a");
  m.Reset();
  EXPECT_TRUE(m.Keys().empty());
  EXPECT_EQ(ManagerPeer::LiveBuckets(m), 0);
  // If the 19 old buckets were still counted, the first of these calls would reach the cap of 20
  // and series would be dropped.
  for (int i = 0; i < 19; ++i) m.Add(kT, leaf(i), Call(0));
  for (int i = 0; i < 19; ++i) EXPECT_TRUE(ManagerPeer::HasSeries(m, leaf(i))) << i;
  platform::RecordingResponseWriter w;
  m.RenderStatusTable(w, platform::NewHttpRequest("GET", "/rpcz/client"), "client", true);
  EXPECT_NE(w.body().find("0 client channels:"), std::string::npos);
}

TEST(Records, SettersAndRequestCounts) {
  Manager m;
  auto unnamed = m.NewClientConnStatus("");
  unnamed->SetAddrs("127.0.0.1:4000", "10.0.0.9:443");
  auto named = m.NewClientConnStatus("backend");
  named->SetAddrs("127.0.0.1:4001", "10.0.0.8:443");
  platform::RecordingResponseWriter w;
  m.RenderStatusTable(w, platform::NewHttpRequest("GET", "/rpcz/client"), "client", true);
  // A record made without a name shows its peer address in the Server column. Both records read
  // Unreachable because SetReachable was never called.
  EXPECT_NE(w.body().find(">10.0.0.9:443</a></td><td>Unreachable"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find(">backend</a></td><td>Unreachable"), std::string::npos);

  // The record clock and the start time belong to the whole package, not to this manager, so both
  // are put back at the end.
  FakeClock clock;
  internal::SetRecordClockForTest(&clock);
  const absl::Time saved = internal::startTime();
  internal::SetStartTimeForTest(kT - absl::Seconds(7));
  auto srv = m.NewServerConnStatus(nullptr, "127.0.0.1:1", "10.0.0.2:5");
  srv->RecordRequest(3, 100);
  // Count, bytes and the second of the last request, counted from the start time, which lies 7 s
  // before the clock.
  EXPECT_EQ(ManagerPeer::Requests(*srv, 3), (std::array<uint64_t, 3>{1, 100, 7}));
  // Types 5 and -1 are out of range and must leave the counters of the real types untouched, as
  // the loop checks.
  srv->RecordRequest(5, 100);
  srv->RecordRequest(-1, 100);
  for (int type = 0; type < kNumRequestTypes; ++type) {
    if (type != 3) {
      EXPECT_EQ(ManagerPeer::Requests(*srv, type), (std::array<uint64_t, 3>{}));
    }
  }
  clock.Set(kT + absl::Seconds(2));
  w = platform::RecordingResponseWriter();
  m.RenderStatusTable(w, platform::NewHttpRequest("GET", "/rpcz/server"), "server", true);
  // Channel Options: 1 request, 100 bytes, the last 2 s ago (at 7 s of 9).
  EXPECT_NE(w.body().find("<td align=\"right\">0</td><td align=\"right\">0</td><td "
                          "align=\"right\">0</td><td align=\"right\">1</td><td "
                          "align=\"right\">100</td><td align=\"right\">2</td></tr>"),
            std::string::npos)
      << w.body();
  internal::SetStartTimeForTest(saved);
  // The clock is a local of this test, so the package must let go of it before the test returns.
  internal::SetRecordClockForTest(nullptr);
}

TEST(Features, BitsAccumulatePerService) {
  RecordFeatureUsage("FeatSvc", 0x1);
  RecordFeatureUsage("FeatSvc", 0x100);
  // This is bit 39, so the value must survive in a type wider than 32 bits. It belongs to another
  // service and must not show up in FeatSvc, whose bits are 0x1 | 0x100 = 0x101.
  RecordFeatureUsage("OtherSvc", 0x8000000000);
  EXPECT_EQ(internal::FeatureUsage("FeatSvc"), 0x101u);
  EXPECT_EQ(internal::FeatureUsage("Absent"), 0u);
  const auto& names = internal::featureNames();
  EXPECT_EQ(names.size(), 15u);
  EXPECT_EQ(names.at(0x40), "STATS_SUFFIX");
  EXPECT_EQ(names.at(0x8000000000), "SCHEDULING_HASH");
}

class Counter : public ActiveCounter {
 public:
  int64_t ActiveCount() override { return n.load(); }
  // Atomic, because page threads read it while the record thread raises it.
  std::atomic<int64_t> n{0};
};

// Calls, pages and record changes at once; run under TSan.
TEST(Manager, ConcurrentAddsPagesAndRecords) {
  Manager m({.max_live_buckets = 400});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // The index is captured by value: the loop variable changes while the thread runs.
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        m.Add(absl::Now(), K("Svc" + std::to_string(t), "*", "M" + std::to_string(i % 40)),
              Call(i % 9));
      }
    });
  }
  threads.emplace_back([&m, &stop] {
    auto counter = std::make_shared<Counter>();
    while (!stop.load()) {
      auto c = m.NewClientConnStatus("");
      c->SetAddrs("127.0.0.1:1", "10.0.0.1:2");
      c->SetActiveCounter(counter);
      c->SetReachable(true);
      c->SetDraining(true);
      c->SetLameduck(true);
      c->SetSockConnected(true);
      c->SetHNS("x");
      c->SetQOS("AF1");
      counter->n++;
      auto s = m.NewServerConnStatus(counter, "127.0.0.1:1", "10.0.0.2:3");
      s->RecordRequest(0, 10);
      // Removal may hit a record that a page is just copying; the page's own shared pointer has to
      // keep it alive.
      m.RemoveClientConnStatus(c);
      m.RemoveServerConnStatus(s);
    }
  });
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&m, &stop] {
      while (!stop.load()) {
        platform::RecordingResponseWriter a, b, c;
        m.RenderStatsPage(a, true);
        m.RenderStatusTable(b, platform::NewHttpRequest("GET", "/rpcz/client?sortby=raddr"),
                            "client", true);
        m.RenderStatusTable(c, platform::NewHttpRequest("GET", "/rpcz/server"), "server", true);
        (void)m.ServerConnDebugInfo();
      }
    });
  }
  // The three adding threads end by themselves. The others loop until stop is set, so joining one
  // of them first would hang.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop.store(true);
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();
  // Series dropped under the small cap start new totals, so only a bound.
  const int64_t total = ManagerPeer::Snapshot(m, K("*", "*", "*")).total.Counts[kAllCalls];
  EXPECT_GT(total, 0);
  // Three threads times 2000 calls is the most that can be counted.
  EXPECT_LE(total, 6000);
}

}  // namespace
}  // namespace zb::rpcstats
