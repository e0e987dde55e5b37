#include "rpc/rocksteadier/rocksteadier.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rpc/subset/subset.h"

namespace zb::rocksteadier {
namespace {

using Ints = std::vector<int64_t>;

Ints subsetOf(int64_t total, int64_t size, int64_t frontend, Ints down = {}, uint64_t id = 7) {
  BalancedSubsetter s;
  s.FrontendID = id;
  return s.Subset({total, size, frontend, std::move(down)});
}

TEST(Rocksteadier, InternalParamsAndSlotTable) {
  const subset::Params p{25, 5, 0, {}};
  const internal::internalParams ip = internal::calculateInternalParams(p, 7);
  EXPECT_EQ(ip.groups, 3);
  EXPECT_EQ(ip.seed, 7u);
  EXPECT_EQ(ip.startColumn, 0);
  EXPECT_EQ(ip.startGroupOffset, 2);
  EXPECT_EQ(internal::generateBackends(p, ip),
            (Ints{9,  4,  2,  1,  7,  6,  5,  0,  8,  3,  15, 11, 14, 13, 16,
                  12, 10, 18, 19, 17, 23, 28, 27, 20, 21, 25, 26, 22, 24, 29}));

  // Ten frontends share the seed and start in the columns of the order table.
  Ints columns;
  for (int64_t f = 30; f < 40; f++) {
    const internal::internalParams q = internal::calculateInternalParams({25, 5, f, {}}, 7);
    EXPECT_EQ(q.seed, 10u);
    columns.push_back(q.startColumn);
  }
  EXPECT_EQ(columns, (Ints{0, 8, 4, 2, 6, 1, 9, 5, 3, 7}));
  // The seed keeps 31 bits.
  EXPECT_EQ(internal::calculateInternalParams(p, 0xFFFFFFFF).seed, 0x7FFFFFFFu);
}

TEST(Rocksteadier, GroupOrderIsBitReversed) {
  EXPECT_EQ(internal::groupOrder(1), Ints{0});
  EXPECT_EQ(internal::groupOrder(3), (Ints{0, 2, 1}));
  EXPECT_EQ(internal::groupOrder(5), (Ints{0, 4, 2, 1, 3}));
  EXPECT_EQ(internal::groupOrder(8), (Ints{0, 4, 2, 6, 1, 5, 3, 7}));
  EXPECT_EQ(internal::reverse64(1), uint64_t{1} << 63);
  EXPECT_EQ(internal::reverse32(0x0000FFF1), 0x8FFF0000u);
  EXPECT_EQ(internal::reverseBits(0b011, 3), 0b110u);
}

TEST(Rocksteadier, KnownSubsets) {
  struct Case {
    int64_t frontend;
    Ints down, want;
  } cases[] = {
      {0, {}, {15, 9, 23, 11, 4}},
      {1, {}, {19, 8, 24, 17, 3}},
      {2, {}, {16, 7, 21, 12, 6}},
      {3, {}, {14, 2, 13, 1, 20}},
      // 23 takes the slot of 3; the down 24 still counts in its walk.
      {0, {3, 24}, {15, 9, 11, 4}},
      {1, {3, 24}, {19, 8, 17, 23}},
      {2, {3, 24}, {16, 7, 21, 12, 6}},
      {3, {3, 24}, {14, 2, 13, 1, 20}},
      // Out-of-range numbers are ignored, repeats count once.
      {1, {24, -3, 3, 25, 3, 1000}, {19, 8, 17, 23}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subsetOf(25, 5, c.frontend, c.down), c.want) << "frontend " << c.frontend;
  }
}

TEST(Rocksteadier, DownBackendsMoveToTheTop) {
  // Every slot below T - U holds a healthy backend once 3 and 24 are down.
  const subset::Params p{25, 5, 0, {3, 24}};
  const Ints table = internal::generateBackends(p, internal::calculateInternalParams(p, 7));
  Ints sorted = table;
  std::sort(sorted.begin(), sorted.end());
  Ints ids(30);
  for (int64_t i = 0; i < 30; i++) ids[static_cast<size_t>(i)] = i;
  EXPECT_EQ(sorted, ids);
  // The unshuffled table before the group shuffles swapped 23 and 3.
  const Ints plain =
      internal::generateBackends({25, 5, 0, {}}, internal::calculateInternalParams(p, 7));
  for (size_t i = 0; i < table.size(); i++) {
    const int64_t want = plain[i] == 3 ? 23 : plain[i] == 23 ? 3 : plain[i];
    EXPECT_EQ(table[i], want) << "slot " << i;
  }
}

TEST(Rocksteadier, SmallAndLargeSizes) {
  // One group whose slots for 7, 8 and 9 are filler.
  Ints all = subsetOf(7, 10, 4);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Ints{0, 1, 2, 3, 4, 5, 6}));
  Ints healthy = subsetOf(25, 40, 2, {0, 13});
  std::sort(healthy.begin(), healthy.end());
  EXPECT_EQ(healthy.size(), 23u);
  EXPECT_FALSE(std::binary_search(healthy.begin(), healthy.end(), 0));
  EXPECT_FALSE(std::binary_search(healthy.begin(), healthy.end(), 13));
  for (auto [t, s] : {std::pair<int64_t, int64_t>{0, 5}, {-1, 5}, {25, 0}, {25, -2}}) {
    EXPECT_EQ(subsetOf(t, s, 0), Ints{}) << t << " " << s;
  }
}

TEST(Rocksteadier, NegativeIndexUsesItsLow32Bits) {
  for (int64_t f : {-1, -10, -123457}) {
    EXPECT_EQ(subsetOf(25, 5, f), subsetOf(25, 5, static_cast<uint32_t>(f))) << f;
    EXPECT_EQ(subsetOf(25, 5, f).size(), 5u) << f;
  }
}

// Only a negative index takes the low-32-bit reading: a large one keeps its
// own cohort and column.
TEST(Rocksteadier, LargeIndexIsTakenWhole) {
  struct Case {
    int64_t frontend;
    uint32_t seed;  // FrontendID 7 plus the cohort, 31 bits
    int64_t column;
  } cases[] = {
      {(int64_t{1} << 32) + 3, 429496736, 7},  // cohort 429496729, column index 9
      {int64_t{1} << 32, 429496736, 9},        // column index 6
      {0xFFFFFFFF, 429496736, 1},              // column index 5
      {INT64_MAX, 1288490195, 5},              // column index 7
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontend);
    const internal::internalParams ip =
        internal::calculateInternalParams({25, 5, c.frontend, {}}, 7);
    EXPECT_EQ(ip.seed, c.seed);
    EXPECT_EQ(ip.startColumn, c.column);
  }
  // 2^32 + 3 read through its low 32 bits would be frontend 3.
  EXPECT_NE(subsetOf(25, 5, (int64_t{1} << 32) + 3), subsetOf(25, 5, 3));
}

TEST(Rocksteadier, RegisteredFactory) {
  const subset::Factory* f = subset::Lookup("rocksteadier");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<subset::Subsetter> s = (*f)();
  auto* r = dynamic_cast<BalancedSubsetter*>(s.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FrontendID, static_cast<uint64_t>(subset::DefaultFrontendID()));
}

}  // namespace
}  // namespace zb::rocksteadier
