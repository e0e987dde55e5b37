#include "env/portpicker/portpicker.h"

#include <gtest/gtest.h>

namespace zb::portpicker {
namespace {

TEST(Startup, PickerAndErrorAreReady) {
  picker* p = Process();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Process(), p);
  {
    std::lock_guard<picker> l(*p);
    EXPECT_TRUE(p->m.empty());
    EXPECT_TRUE(p->q.empty());
    EXPECT_EQ(p->recycleLog.Interval, std::chrono::seconds(1));
    EXPECT_EQ(p->recycleLog.First, 0);
    EXPECT_EQ(p->recycleLog.Every, 0);
  }
  ASSERT_TRUE(ErrNoUnusedPort());
  EXPECT_EQ(ErrNoUnusedPort().message(), "portpicker: no unused port");
  EXPECT_EQ(ErrNoUnusedPort(), ErrNoUnusedPort());  // one value, compared by identity
}

TEST(Seed, TimePlusPid) {
  EXPECT_EQ(internal::Seed(1'700'000'000'000'000'000, 4711), 1'700'000'000'000'004'711u);
  picker a(42), b(42);
  EXPECT_EQ(a.rng(), b.rng());
}

}  // namespace
}  // namespace zb::portpicker
