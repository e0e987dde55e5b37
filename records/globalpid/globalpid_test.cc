#include "records/globalpid/globalpid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/hash/hash.h"
#include "base/zunderby/testinit.h"

namespace zb::globalpid {
namespace {

// What the framework's start-up would do, without its start-up syslog line.
void MarkFrameworkInitialized() {
  (void)flag::Set("syslog_on_start", "false");
  zunderby::testinit::Start();
}

TEST(GlobalPid, SeedTakesProcessAndClock) {
  // The same second on the same host: the process id and the nanosecond
  // clock still make the seeds, and so the ids, differ.
  const uint64_t base = GlobalPidFrom("host-a", 1700000000, 100, 1700000000000000001);
  EXPECT_EQ(base, GlobalPidFrom("host-a", 1700000000, 100, 1700000000000000001));
  std::set<uint64_t> ids = {base, GlobalPidFrom("host-a", 1700000000, 101, 1700000000000000001),
                            GlobalPidFrom("host-a", 1700000000, 100, 1700000000000000002),
                            GlobalPidFrom("host-b", 1700000000, 100, 1700000000000000001)};
  EXPECT_EQ(ids.size(), 4u);

  // The mix moves every input into every output.
  uint64_t a = 1, b = 2, c = 3;
  hash::Mix64(a, b, c);
  uint64_t a2 = 1, b2 = 2, c2 = 4;
  hash::Mix64(a2, b2, c2);
  EXPECT_NE(a, a2);
  EXPECT_NE(b, b2);
  EXPECT_NE(c, c2);
  EXPECT_NE(NewGlobalPid(), 0u);
}

TEST(GlobalPidDeathTest, GetBeforeFrameworkStartUp) {
  EXPECT_DEATH(Get(), "globalpid.Get called before zunderby.Init");
}

TEST(GlobalPid, OneIdForEveryCaller) {
  MarkFrameworkInitialized();
  std::vector<uint64_t> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = Get(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(got[0], 0u);
  for (uint64_t id : got) EXPECT_EQ(id, got[0]);
  // A generator installed after the first call changes nothing.
  SetGenerator([] { return uint64_t{42}; });
  EXPECT_EQ(Get(), got[0]);
}

TEST(GlobalPidDeathTest, GeneratorSuppliesTheId) {
  EXPECT_EXIT(
      {
        MarkFrameworkInitialized();
        SetGenerator([] { return uint64_t{0xfeedface}; });
        _exit(Get() == 0xfeedface && Get() == 0xfeedface ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zb::globalpid
