#include "base/acmrandom/acmrandom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zb::acmrandom {
namespace {

constexpr uint64_t kP = 2147483647;

uint64_t PowMod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  for (b %= kP; e; e >>= 1, b = b * b % kP) {
    if (e & 1) r = r * b % kP;
  }
  return r;
}

// The state whose next step is `s`.
int32_t Before(uint64_t s) { return static_cast<int32_t>(s * PowMod(16807, kP - 2) % kP); }

// How many steps take `from` to the state of `to` (bounded).
int StepsBetween(Rand from, const Rand& to) {
  for (int i = 0; i < 1000; ++i) {
    if (from.Seed() == to.Seed()) return i;
    from.Next();
  }
  return -1;
}

TEST(RandTest, SeedNormalisation) {
  struct Case {
    int32_t in, want;
  };
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {0x7fffffff, 1},
                                         {static_cast<int32_t>(0x80000000u), 1},
                                         {-1, 1},
                                         {-5, 0x7ffffffb},
                                         {1, 1},
                                         {2147483646, 2147483646},
                                         {12345, 12345}}) {
    EXPECT_EQ(Rand(c.in).Seed(), c.want) << c.in;
    Rand r(77);
    r.Reset(c.in);
    EXPECT_EQ(r.Seed(), c.want) << c.in;
  }
}

TEST(RandTest, SequenceFromSeedOne) {
  Rand r(1);
  EXPECT_EQ(r.Next(), 16807);
  EXPECT_EQ(r.Next(), 282475249);
  EXPECT_EQ(r.Next(), 1622650073);
  // The generator's published check value: the 10000th state from 1.
  Rand q(1);
  int32_t s = 0;
  for (int i = 0; i < 10000; ++i) s = q.Next();
  EXPECT_EQ(s, 1043618065);
  // The largest state folds back correctly and the state never reaches 0.
  Rand top(2147483646);
  EXPECT_EQ(top.Next(), 2147483647 - 16807);
}

TEST(RandTest, DerivedDraws) {
  EXPECT_EQ(Rand(1).Next64(), 36090892629925);
  EXPECT_EQ(Rand(1).Rand64(), 36090892629924u);
  EXPECT_EQ(Rand(1).Rand32(), 16806u);
  EXPECT_EQ(Rand(1).Rand16(), (16807 >> 1) & 0xFFFF);
  EXPECT_EQ(Rand(1).Rand8(), (16807 >> 1) & 0xFF);
  // The small draws keep the low bits of state >> 1.
  EXPECT_EQ(Rand(Before(0x12345)).Rand8(), 0xA2);
  EXPECT_EQ(Rand(Before(0x12345)).Rand16(), 0x91A2);
  EXPECT_EQ(Rand(Before(0x12345)).Rand32(), 0x12344u);

  Rand a(42);
  a.Next();
  Rand b = a;  // a plain value: the copy continues the same sequence
  Rand c = a.Clone();
  const int32_t n = a.Next();
  EXPECT_EQ(b.Next(), n);
  EXPECT_EQ(c.Next(), n);
}

TEST(RandTest, RndFloatRoundsTopStatesToOne) {
  EXPECT_FLOAT_EQ(Rand(1).RndFloat(), 16807.0f / 2147483648.0f);
  Rand hi(Before(2147483584));
  EXPECT_EQ(hi.RndFloat(), 1.0f);
  Rand top(Before(2147483646));
  EXPECT_EQ(top.RndFloat(), 1.0f);
  Rand below(Before(2147483583));
  EXPECT_LT(below.RndFloat(), 1.0f);
}

TEST(RandTest, Uniform) {
  Rand r(1);
  EXPECT_EQ(r.Uniform(0), 0);
  EXPECT_EQ(r.Seed(), 16807);  // still advanced
  EXPECT_EQ(Rand(1).Uniform(-1), 0);
  EXPECT_EQ(Rand(1).Uniform(1000), 807);
  EXPECT_EQ(Rand(1).Uniform(-1000), 807);  // a negative bound acts as its magnitude
  Rand m(9);
  for (int i = 0; i < 1000; ++i) {
    const int32_t v = m.Uniform(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
  }
}

TEST(RandTest, UnbiasedUniform) {
  Rand r(1);
  EXPECT_EQ(r.UnbiasedUniform(0), 0);
  EXPECT_EQ(r.Seed(), 16807);
  Rand big(1);
  for (int i = 0; i < 100; ++i) ASSERT_LT(big.UnbiasedUniform(2147483645), 2147483645);

  // 2147483645 % 1000000000 is 147483645: the first step from 1 (16807) is
  // rejected, the next accepted.
  Rand rej(1);
  EXPECT_EQ(rej.UnbiasedUniform(1000000000), 282475249);
  EXPECT_EQ(rej.Seed(), 282475249);

  // Same seed, same draws: every client computes the same shuffle.
  Rand x(314159), y(314159);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(x.UnbiasedUniform(13), y.UnbiasedUniform(13));
}

TEST(RandDeathTest, UnbiasedUniformRejectsTooLargeN) {
  EXPECT_DEATH(Rand(1).UnbiasedUniform(2147483646), "acmrandom: UnbiasedUniform invalid n");
}

TEST(RandTest, UnbiasedUniform64) {
  Rand z(1);
  EXPECT_EQ(z.UnbiasedUniform64(0), 0u);
  EXPECT_EQ(z.Seed(), 16807);

  // A power of two takes the low bits of one Next64: two steps.
  Rand p(1);
  EXPECT_EQ(p.UnbiasedUniform64(8), (36090892629925u - 1) & 7);
  for (int i = 0; i < 20; ++i) {
    Rand before = p;
    ASSERT_LT(p.UnbiasedUniform64(8), 8u);
    EXPECT_EQ(StepsBetween(before, p), 2);
  }
  // Any other bound draws three steps per attempt.
  Rand q(5);
  for (int i = 0; i < 50; ++i) {
    Rand before = q;
    ASSERT_LT(q.UnbiasedUniform64(10), 10u);
    const int steps = StepsBetween(before, q);
    ASSERT_GT(steps, 0);
    EXPECT_EQ(steps % 3, 0);
  }
  // The first attempt from seed 1: 24 + 24 + 16 bits of three states.
  const uint64_t s1 = 16807, s2 = 282475249, s3 = 1622650073;
  const uint64_t v =
      ((s1 >> 1) & 0xFFFFFF) | (((s2 >> 1) & 0xFFFFFF) << 24) | (((s3 >> 1) & 0xFFFF) << 48);
  EXPECT_EQ(Rand(1).UnbiasedUniform64(1000003), v % 1000003);
}

}  // namespace
}  // namespace zb::acmrandom
