/*
 * Checks the connection map, the start-up switch and this process's label. Tests of time stamps
 * move a clock by hand, add and delete entries at chosen seconds, and compare lists by local port
 * number, which shows both membership and order. The switch tests use the process-wide map, with
 * the off case in a child process because the switch is read at start-up. The label tests set
 * environment variables for their own scope and use the uncached computation, apart from one that
 * checks the cached value.
 */
#include "env/netmon/netmon.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/logsink/logsink.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "testing/logcapture.h"
#include "testing/testutil.h"

namespace zb::netmon {
namespace {

using std::chrono::seconds;

// Sets (or, for nullptr, unsets) a variable and restores it at the end.
using ::zb::testutil::ScopedEnv;

// A map whose clock the test moves.
struct ClockedMap {
  // The map's clock reads this field through `this`, so the object must stay where it was built.
  // The field comes before `m` so that it is initialised before the map that reads it.
  Time now = Time(seconds(1000));
  Map m{"test", [this] { return now; }};
  EntryPtr AddAt(int t, int port) {
    // The clock has to move first, because Add stamps the entry with the time it reads during the
    // call.
    now = Time(seconds(t));
    return m.Add({"tcp", port, 443, *ipaddress::ParseIP("10.1.2.3"), ModeClient});
  }
  void DeleteAt(int t, const EntryPtr& e) {
    now = Time(seconds(t));
    m.Delete(e);
  }
};

std::vector<int> Ports(const std::vector<EntryPtr>& es) {
  std::vector<int> out;
  for (const auto& e : es) out.push_back(e->LocalPort);
  return out;
}

TEST(Mode, String) {
  const std::pair<int, const char*> cases[] = {
      {0, "unknown"}, {1, "client"}, {2, "server"}, {7, "Mode(7)"}, {-1, "Mode(-1)"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(String(static_cast<Mode>(n)), want);
  EXPECT_EQ(platform::Sprintf("%v", ModeServer), "server");
}

TEST(Switch, OnlyTheTextZeroSwitchesOff) {
  EXPECT_TRUE(internal::PortmapzEnabled(std::nullopt));
  EXPECT_FALSE(internal::PortmapzEnabled("0"));
  for (const char* v : {"", "00", "false", " 0", "0 ", "1"}) {
    EXPECT_TRUE(internal::PortmapzEnabled(std::string(v))) << '"' << v << '"';
  }
}

TEST(Switch, OnAtStartupStartsThePurgeTask) {
  // The rest holds only if the test was started without the switch set to "0", so this stops early
  // in such an environment.
  ASSERT_FALSE(platform::LookupEnv("ZUNDERBY_ENABLE_PORTMAPZ").has_value() &&
               *platform::LookupEnv("ZUNDERBY_ENABLE_PORTMAPZ") == "0");
  EXPECT_TRUE(internal::Enabled());
  EXPECT_TRUE(internal::PurgeTaskStarted());
  EntryPtr e = Process().Add({"tcp", 1, 2, "", ModeServer});
  ASSERT_TRUE(e);
  Process().Delete(e);
}

TEST(Switch, OffAtStartupAddsNothingToTheProcessMap) {
  // The child re-runs the package start-up with the variable set.
  ScopedEnv off("ZUNDERBY_ENABLE_PORTMAPZ", "0");
  // The child reports by exit code: 0 only if the process-wide map gave null and stayed empty, the
  // label functions and Delete accepted that null, and a separate map still added.
  EXPECT_EXIT(
      {
        EntryPtr e = Process().Add({"tcp", 1, 2, "", ModeClient});
        SetRemoteLabel(e, "peer");
        const bool quiet = RemoteLabel(e).empty();
        Process().Delete(e);
        Map other;  // other maps still add
        const bool other_adds = other.Add({"tcp", 1, 2, "", ModeClient}) != nullptr;
        platform::Exit(!e && quiet && Process().Active().empty() && other_adds &&
                               !internal::Enabled() && !internal::PurgeTaskStarted()
                           ? 0
                           : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Map, NeverUsed) {
  Map m;
  // Before the first Add the sentinel heads are not linked yet, so the reads and the purge must
  // cope with lists that have no links at all.
  EXPECT_TRUE(m.Active().empty());
  auto [live, dead] = m.Changes(Time::min());
  EXPECT_TRUE(live.empty());
  EXPECT_TRUE(dead.empty());
  m.Purge(Time::max());
  m.Delete(nullptr);
  EXPECT_TRUE(m.Active().empty());
}

TEST(Map, LifecycleWithTimeStamps) {
  ClockedMap cm;
  EntryPtr a = cm.AddAt(10, 1);
  EntryPtr b = cm.AddAt(20, 2);
  EntryPtr c = cm.AddAt(30, 3);
  EXPECT_EQ(a->Network, "tcp");
  EXPECT_EQ(a->RemotePort, 443);
  EXPECT_EQ(ipaddress::String(a->RemoteIP), "10.1.2.3");
  EXPECT_EQ(a->Mode, ModeClient);
  EXPECT_EQ(Ports(cm.m.Active()), (std::vector<int>{1, 2, 3}));

  cm.DeleteAt(50, b);
  cm.DeleteAt(40, a);  // dead list keeps deletion order, not time order
  EXPECT_EQ(Ports(cm.m.Active()), (std::vector<int>{3}));

  // The stamps are now 30 for live entry 3, 50 for dead entry 2 and 40 for dead entry 1. Since 40,
  // for instance, drops entry 1 because the comparison is strict, and keeps entry 2.
  struct Case {
    int since;
    std::vector<int> live, dead;
  };
  const Case cases[] = {
      {0, {3}, {2, 1}}, {29, {3}, {2, 1}}, {30, {}, {2, 1}},  // equal to c's time stamp: left out
      {40, {}, {2}},    {50, {}, {}},
  };
  for (const Case& k : cases) {
    auto [live, dead] = cm.m.Changes(Time(seconds(k.since)));
    EXPECT_EQ(Ports(live), k.live) << "since " << k.since;
    EXPECT_EQ(Ports(dead), k.dead) << "since " << k.since;
  }

  cm.m.Purge(Time(seconds(40)));  // equal to a's deletion: kept
  EXPECT_EQ(Ports(cm.m.Changes(Time()).second), (std::vector<int>{2, 1}));
  cm.m.Purge(Time(seconds(41)));
  EXPECT_EQ(Ports(cm.m.Changes(Time()).second), (std::vector<int>{2}));

  // Deleting again, also after the purge, changes nothing and logs nothing.
  testutil::LogCapture cap;
  cm.DeleteAt(60, a);
  cm.DeleteAt(60, b);
  EXPECT_TRUE(cap.Lines().empty());
  EXPECT_EQ(Ports(cm.m.Changes(Time()).second), (std::vector<int>{2}));
  // An empty result shows that the second Delete at 60 did not restamp entry 2: its 50 is not
  // after 50, while 60 would be.
  EXPECT_EQ(Ports(cm.m.Changes(Time(seconds(50))).second), (std::vector<int>{}));
  EXPECT_EQ(Ports(cm.m.Active()), (std::vector<int>{3}));

  // New entries still go to the tail after a purge emptied the dead list.
  cm.m.Purge(Time::max());
  EntryPtr d = cm.AddAt(70, 4);
  cm.DeleteAt(71, c);
  EXPECT_EQ(Ports(cm.m.Active()), (std::vector<int>{4}));
  EXPECT_EQ(Ports(cm.m.Changes(Time()).second), (std::vector<int>{3}));
}

TEST(Map, DeleteThroughAnotherMap) {
  ClockedMap one, two;
  EntryPtr a = one.AddAt(1, 1);
  EntryPtr b = two.AddAt(1, 2);
  testutil::LogCapture cap;
  two.DeleteAt(5, a);
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"E netmon: delete of entry from a different map"});
  EXPECT_EQ(Ports(one.m.Active()), (std::vector<int>{1}));
  EXPECT_EQ(Ports(two.m.Active()), (std::vector<int>{2}));
  EXPECT_TRUE(two.m.Changes(Time()).second.empty());
  // The entry was stamped 1 and would show up here if the refused Delete had moved its stamp to 5.
  EXPECT_EQ(Ports(one.m.Changes(Time(seconds(1))).first),
            (std::vector<int>{}));  // time stamp unchanged
}

TEST(Map, PurgeRoundKeepsTwoMinutes) {
  ClockedMap cm;
  EntryPtr old = cm.AddAt(0, 1);
  EntryPtr recent = cm.AddAt(0, 2);
  // With the round at 1000 the purge limit is 880: 879 lies before it and goes, while 880 equals
  // it and stays. One second later the limit is 881 and the second entry goes too.
  cm.DeleteAt(1000 - 121, old);
  cm.DeleteAt(1000 - 120, recent);
  internal::PurgeRound(&cm.m, Time(seconds(1000)));
  EXPECT_EQ(Ports(cm.m.Changes(Time()).second), (std::vector<int>{2}));
  internal::PurgeRound(&cm.m, Time(seconds(1001)));
  EXPECT_TRUE(cm.m.Changes(Time()).second.empty());
  // Purged entries stay usable by the connections that hold them.
  EXPECT_EQ(old->LocalPort, 1);
}

TEST(Entry, RemoteLabel) {
  Map m;
  EntryPtr e = m.Add({"tcp", 1, 2, "", ModeClient});
  EXPECT_EQ(RemoteLabel(e), "");
  SetRemoteLabel(e, "/hns/peer");
  EXPECT_EQ(RemoteLabel(e), "/hns/peer");
  SetRemoteLabel(nullptr, "x");
  EXPECT_EQ(RemoteLabel(nullptr), "");
}

TEST(Entry, OutlivesItsMap) {
  EntryPtr live, dead;
  {
    // The scope ends with one entry on each list. The shared pointers outside must keep both
    // entries alive once the map is gone.
    Map m;
    live = m.Add({"tcp", 1, 0, "", ModeClient});
    dead = m.Add({"tcp", 2, 0, "", ModeClient});
    m.Delete(dead);
  }
  SetRemoteLabel(live, "still here");
  EXPECT_EQ(RemoteLabel(live), "still here");
  EXPECT_EQ(dead->LocalPort, 2);
}

TEST(Map, ConcurrentUse) {
  Map m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 300; ++i) {
        EntryPtr e = m.Add({"tcp", t * 1000 + i, 0, "", ModeServer});
        SetRemoteLabel(e, "peer");
        (void)m.Active();
        (void)m.Changes(Time());
        m.Delete(e);
        // Purging at i = 0, 50, ..., 250 can also unlink entries that other threads have just
        // deleted, so purges meet adds, deletes and reads in progress.
        if (i % 50 == 0) m.Purge(Time::max());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread deletes what it added, so nothing can be live after the joins.
  EXPECT_TRUE(m.Active().empty());
  m.Purge(Time::max());
  EXPECT_TRUE(m.Changes(Time::min()).second.empty());
}

TEST(LocalLabel, Sources) {
  ScopedEnv locality("LOCKSERVICE_LOCALITY", "ab");
  ScopedEnv cell("HIVANE_CELL", "CD");
  struct Case {
    const char* label;
    const char* handle;
    const char* ostrel;
    std::string want;
  };
  const std::string host = platform::Hostname().value_or("");
  auto user = platform::CurrentUserName();
  const std::string name = user.ok() && !user->empty() ? *user : std::to_string(::geteuid());
  const auto& args = platform::ProcessArgs();
  const std::string fallback = platform::Sprintf(
      "/hns/%s/process/%s/%s/%d", host, name, platform::BasePath(args.at(0)), platform::Getpid());
  std::string lower_fallback = fallback;
  for (char& ch : lower_fallback)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The rows go down the order of sources. An empty label counts as absent, and a handle that
  // cannot be parsed passes on to the next variable. In the second row the handle gives user
  // alice, the job name and index 3 to the path, while 77 does not appear.
  const Case cases[] = {
      {"MyProc.Label", "3.job.alice.77", "/hns/Ostrel", "myproc.label"},
      {"", "3.Job.alice.77", "/hns/ostrel", "/hns/ab/hivane/cd/hns/alice/job/3"},
      {nullptr, "not a handle", "/hns/Ostrel/X", "/hns/ostrel/x"},
      {nullptr, "", "/hns/ostrel", "/hns/ostrel"},
      {nullptr, nullptr, nullptr, lower_fallback},
      {nullptr, nullptr, "", lower_fallback},
  };
  for (const Case& c : cases) {
    ScopedEnv a("NETMON_LOCAL_LABEL", c.label);
    ScopedEnv b("HIVANE_TASK_HANDLE", c.handle);
    ScopedEnv d("OSTREL_HNS_NAME", c.ostrel);
    EXPECT_EQ(internal::ComputeLowerLocalLabel(), c.want)
        << (c.label ? c.label : "-") << " " << (c.handle ? c.handle : "-");
  }
}

TEST(LocalLabel, ComputedOnce) {
  // The first call fixes the label for the whole process, so changing the variable afterwards must
  // have no effect.
  const std::string first = LocalLabel();
  const std::string changed = first + "-changed";
  ScopedEnv a("NETMON_LOCAL_LABEL", changed.c_str());
  EXPECT_EQ(LocalLabel(), first);
}

}  // namespace
}  // namespace zb::netmon
