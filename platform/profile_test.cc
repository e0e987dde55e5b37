/*
 * Checks a registry of named sets of object addresses, where a set takes an address once until it
 * is removed. The cases cover one thread, eight threads sharing a profile, and the process death
 * on a reused name.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zb::platform {
namespace {

TEST(Profile, AddRemoveCountList) {
  Profile* p = NewProfile("test.thing");
  EXPECT_EQ(LookupProfile("test.thing"), p);
  EXPECT_EQ(LookupProfile("test.other"), nullptr);
  int a, b;
  EXPECT_TRUE(p->Add(&a));
  EXPECT_FALSE(p->Add(&a));
  EXPECT_TRUE(p->Add(&b));
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_TRUE(p->Remove(&a));
  EXPECT_FALSE(p->Remove(&a));
  EXPECT_EQ(p->List(), std::vector<const void*>{&b});
  EXPECT_EQ(p->Name(), "test.thing");
}

TEST(Profile, ConcurrentUse) {
  Profile* p = NewProfile("test.concurrent");
  std::vector<int> objs(8000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) p->Add(&objs[t * 1000 + i]);
      for (int i = 0; i < 500; i++) p->Remove(&objs[t * 1000 + i]);
    });
  }
  for (auto& t : ts) t.join();
  // Each thread works on its own 1000 addresses and removes the first 500, so 8 * 500 = 4000
  // remain whatever the interleaving.
  EXPECT_EQ(p->Count(), 4000u);
}

TEST(ProfileDeathTest, ANameIsUsedOnce) {
  EXPECT_DEATH(
      {
        NewProfile("test.twice");
        NewProfile("test.twice");
      },
      "NewProfile of a name already in use: test.twice");
}

}  // namespace
}  // namespace zb::platform
