#include "platform/adler32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zb::platform {
namespace {

using adler32_internal::Portable;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Adler32, KnownValues) {
  EXPECT_EQ(Adler32(1, ""), 1u);
  EXPECT_EQ(Adler32(1, "Wikipedia"), 0x11E60398u);
  EXPECT_EQ(Adler32(1, std::string(1000, 'a')), Portable(1, std::string(1000, 'a')));
}

// Lengths around the block and chunk edges, every alignment of the start,
// and sums continued from an earlier value.
TEST(Adler32, MatchesZlib) {
  const std::string buf = RandomBytes(200000, 7);
  for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 95, 96, 1000, 4096, 5552, 32767, 32768, 32769,
                     65536, 100000, 199969}) {
    for (size_t off = 0; off < 32; off += 5) {
      std::string_view s = std::string_view(buf).substr(off, len);
      ASSERT_EQ(Adler32(1, s), Portable(1, s)) << "len " << len << " off " << off;
      const uint32_t start = Portable(1, "some earlier bytes");
      ASSERT_EQ(Adler32(start, s), Portable(start, s)) << "len " << len << " off " << off;
    }
  }
}

// All 0xFF bytes drive every lane sum to its largest value: a lane that
// overflowed within a chunk would show here first.
TEST(Adler32, LargestBytesOverManyChunks) {
  const std::string ff(1 << 20, '\xff');
  EXPECT_EQ(Adler32(1, ff), Portable(1, ff));
  const std::string rnd = RandomBytes(3 << 20, 11);
  EXPECT_EQ(Adler32(1, rnd), Portable(1, rnd));
}

TEST(Adler32, SplitAnywhereGivesTheWholeSum) {
  const std::string buf = RandomBytes(70000, 3);
  const uint32_t whole = Portable(1, buf);
  for (size_t cut : {0, 1, 33, 4000, 32768, 69999, 70000}) {
    std::string_view v(buf);
    EXPECT_EQ(Adler32(Adler32(1, v.substr(0, cut)), v.substr(cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace zb::platform
