#include "env/portpicker/portpicker.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"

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

// The first number a picker would draw, without moving its stream.
uint64_t Peek(picker* p) {
  std::lock_guard<picker> l(*p);
  std::mt19937_64 copy = p->rng;
  return copy();
}

// Two processes (a death-test child is a fresh run of this binary, with its
// own pid and start time) must not walk the same sequence of ports, and the
// stream must come from the seed, not the engine's default.
TEST(Seed, EachProcessDrawsItsOwnSequence) {
  constexpr const char* kVar = "ZB_PORTPICKER_SEED_FILE";
  // The child runs this test from its start too: it keeps the parent's name.
  ASSERT_EQ(
      ::setenv(kVar,
               (::testing::TempDir() + "/portpicker_seed." + std::to_string(::getpid())).c_str(),
               0),
      0);
  const std::string path = std::getenv(kVar);
  EXPECT_EXIT(
      {
        const std::string text = std::to_string(Peek(Process()));
        const char* where = std::getenv(kVar);
        _exit(where != nullptr && !platform::WriteFile(where, text) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kVar);
  auto child = platform::ReadFile(path);
  ::unlink(path.c_str());
  ASSERT_TRUE(child.ok()) << child.error().message();
  const uint64_t mine = Peek(Process());
  EXPECT_NE(std::to_string(mine), *child);
  EXPECT_NE(mine, std::mt19937_64()());
  // The same seed gives the same stream: nothing else feeds it.
  picker a(internal::Seed(1'700'000'000'000'000'000, 4711)),
      b(internal::Seed(1'700'000'000'000'000'000, 4711));
  EXPECT_EQ(Peek(&a), Peek(&b));
}

}  // namespace
}  // namespace zb::portpicker
