#include "rpc/stable/stable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace zb::stable {
namespace {

// Hands out scripted outputs and counts the draws.
class Scripted final : public Rand {
 public:
  explicit Scripted(std::vector<uint32_t> outs) : outs_(std::move(outs)) {}
  uint32_t Uint32() override { return outs_.at(draws_++); }
  size_t draws_ = 0;

 private:
  std::vector<uint32_t> outs_;
};

TEST(PCGRand32, FixedSequenceForSeed) {
  PCGRand32 r;
  r.Reset(0);
  EXPECT_EQ(r.Uint32(), 2055130073u);
  EXPECT_EQ(r.Uint32(), 2315086854u);
  EXPECT_EQ(r.Uint32(), 2925816488u);
  // Reset starts the sequence over.
  r.Reset(0);
  EXPECT_EQ(r.Uint32(), 2055130073u);
  EXPECT_NE(PCGRand32(1).Uint32(), 2055130073u);
}

TEST(UniformUint32, DrawsWithoutBias) {
  struct Case {
    uint32_t lo, hi;
    std::vector<uint32_t> outs;
    uint32_t want;
    size_t draws;
  } cases[] = {
      {5, 5, {0xFFFFFFFF}, 5, 1},                    // an empty span still draws once
      {10, 13, {0xFFFFFFFE}, 12, 1},                 // span of four: a mask
      {0, UINT32_MAX, {0x12345678}, 0x12345678, 1},  // the whole range: the output itself
      {0, 4, {0xFFFFFFFF}, 4, 1},                    // multiply: the high word
      // Span of three: 0 lands in the biased zone (low word 0 < 2^32 mod 3)
      // and is drawn again.
      {0, 2, {0, 0x80000000}, 1, 2},
      {7, 9, {0x80000000}, 8, 1},
  };
  for (const Case& c : cases) {
    Scripted r(c.outs);
    EXPECT_EQ(UniformUint32(r, c.lo, c.hi), c.want) << c.lo << ".." << c.hi;
    EXPECT_EQ(r.draws_, c.draws) << c.lo << ".." << c.hi;
  }
  PCGRand32 a(3), b(3);
  (void)UniformUint32(a, 5, 5);
  (void)b.Uint32();
  EXPECT_EQ(a.State(), b.State());
}

TEST(Shuffle, PermutesAndIsFixedBySeed) {
  auto shuffled = [](uint64_t seed, int64_t n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    PCGRand32 r(seed);
    Shuffle(r, n, [&](int64_t i, int64_t j) {
      EXPECT_LT(i, j);
      std::swap(v[static_cast<size_t>(i)], v[static_cast<size_t>(j)]);
    });
    return v;
  };
  std::vector<int64_t> a = shuffled(7, 50);
  EXPECT_EQ(a, shuffled(7, 50));
  EXPECT_NE(a, shuffled(8, 50));
  std::vector<int64_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> ids(50);
  std::iota(ids.begin(), ids.end(), 0);
  EXPECT_EQ(sorted, ids);

  // Fewer than two elements: nothing drawn, nothing swapped.
  for (int64_t n : {0, 1}) {
    PCGRand32 r(1), untouched(1);
    Shuffle(r, n, [](int64_t, int64_t) { ADD_FAILURE(); });
    EXPECT_EQ(r.State(), untouched.State());
  }
}

TEST(StableDeathTest, MisuseIsFatal) {
  PCGRand32 r;
  EXPECT_DEATH(UniformUint32(r, 6, 5), "invalid range: \\[6, 5\\]");
  EXPECT_DEATH(Shuffle(r, -1, [](int64_t, int64_t) {}), "invalid value of n: -1");
  EXPECT_DEATH(Shuffle(r, 4294967296, [](int64_t, int64_t) {}),
               "value of n is too large: 4294967296");
}

}  // namespace
}  // namespace zb::stable
