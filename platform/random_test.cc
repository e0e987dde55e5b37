#include "platform/random.h"

#include <cerrno>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zb::platform {
namespace {

TEST(CryptoRandom, FillsTheWholeBuffer) {
  // Past one call's 32 MiB limit, so the loop over partial reads is needed;
  // a tail left untouched would stay at its fill byte.
  const size_t n = (32u << 20) + 4096;
  std::string buf(n, '\0');
  ASSERT_THAT(CryptoRandom(buf.data(), buf.size()), testutil::IsOk());
  size_t zeros = 0;
  for (size_t i = n - 4096; i < n; ++i) zeros += buf[i] == '\0';
  EXPECT_LT(zeros, 64u);  // about 16 expected

  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string b(16, '\0');
    ASSERT_THAT(CryptoRandom(b.data(), b.size()), testutil::IsOk());
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_FALSE(CryptoRandom(nullptr, 0));
}

TEST(CryptoRandom, ReportsAFailure) {
  // An unwritable buffer makes the kernel refuse instead of the process die.
  Error err = CryptoRandom(reinterpret_cast<void*>(8), 16);
  EXPECT_THAT(err, testutil::ErrorIs("getrandom: bad address"));
  EXPECT_EQ(err.errno_value(), EFAULT);
}

}  // namespace
}  // namespace zb::platform
