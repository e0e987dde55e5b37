#include "rpc/deterministic/deterministic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rpc/subset/subset.h"

namespace zb::deterministic {
namespace {

using Ints = std::vector<int64_t>;

Ints subsetOf(int64_t total, int64_t size, int64_t frontend, Ints down = {},
              std::optional<double> fraction = std::nullopt) {
  BalancedSubsetter s;
  s.FrontendID = 1;
  s.MinSubsetSizeFraction = fraction;
  return s.Subset({total, size, frontend, std::move(down)});
}

TEST(Deterministic, KnownSubsets) {
  struct Case {
    int64_t frontend;
    Ints down, want;
  } cases[] = {
      {0, {}, {5, 1, 9}},
      {1, {}, {2, 3, 0}},
      {2, {}, {4, 8, 6}},
      {3, {}, {4, 2, 9}},
      {0, {2, 5}, {1, 9}},
      {1, {2, 5}, {3, 0}},
      {2, {2, 5}, {4, 8, 6}},
      {3, {2, 5}, {4, 9}},
      // Down numbers outside the backends and repeats change nothing.
      {0, {-1, 10, 99, 5, 5, 2}, {1, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subsetOf(10, 3, c.frontend, c.down), c.want) << "frontend " << c.frontend;
  }
}

TEST(Deterministic, StripedOrder) {
  EXPECT_EQ(internal::StripedOrder(10, 9), (Ints{9, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(internal::StripedOrder(6, 6), (Ints{5, 4, 3, 2, 1, 0}));
}

TEST(Deterministic, CohortsCoverEveryBackendOnce) {
  // The three frontends of a cohort split the nine covered backends.
  Ints all;
  for (int64_t f = 3; f < 6; f++) {
    Ints s = subsetOf(10, 3, f);
    EXPECT_EQ(s.size(), 3u);
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), 9u);
}

TEST(Deterministic, SizeAboveTotalGivesEveryHealthyBackend) {
  Ints s = subsetOf(7, 10, 4, {3});
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s, (Ints{0, 1, 2, 4, 5, 6}));
}

TEST(Deterministic, EmptySubsetIsFilledFromTheFollowingOnes) {
  // Subsets of one: frontend 0's backend down, it takes frontend 1's.
  const Ints own = subsetOf(10, 1, 0);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(subsetOf(10, 1, 0, own), subsetOf(10, 1, 1));
  // Frontend 0's own 5, 1, 9 all down: the rebalance moves the last member
  // of each of the others (2, 3, 0 and 4, 8, 6) into it.
  EXPECT_EQ(subsetOf(10, 3, 0, {5, 1, 9}), (Ints{0, 6}));
  EXPECT_EQ(subsetOf(10, 3, 1, {5, 1, 9}), (Ints{2, 3}));
  // A larger minimum takes more, in the following subsets' order.
  EXPECT_EQ(subsetOf(10, 3, 0, {5}, 1.0), (Ints{1, 9, 2}));
  EXPECT_EQ(subsetOf(10, 3, 0, {5}, 7.0), (Ints{1, 9, 2}));  // clamped to 1
  // Everything a cohort covers down: the uncovered backend 7 is the last
  // resort; with it down too, nothing.
  EXPECT_EQ(subsetOf(10, 3, 0, {0, 1, 2, 3, 4, 5, 6, 8, 9}), (Ints{7}));
  EXPECT_EQ(subsetOf(10, 3, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Ints{});
}

TEST(Deterministic, NonPositiveSizesGiveNothing) {
  EXPECT_EQ(subsetOf(0, 3, 0), Ints{});
  EXPECT_EQ(subsetOf(-5, 3, 0), Ints{});
  EXPECT_EQ(subsetOf(10, 0, 0), Ints{});
  EXPECT_EQ(subsetOf(10, -1, 0), Ints{});
}

TEST(Deterministic, NegativeIndexUsesItsLow32Bits) {
  EXPECT_EQ(subsetOf(10, 3, -1), subsetOf(10, 3, 4294967295));
  EXPECT_EQ(subsetOf(10, 3, -7, {2}), subsetOf(10, 3, 4294967289, {2}));
  EXPECT_EQ(subsetOf(10, 3, int64_t{1} << 32), subsetOf(10, 3, 0));
}

TEST(Deterministic, RebalanceSpillsToTheSmallSubsets) {
  // Sizes 4, 0, 2 of six: two spill from the first, last first, and the
  // empty subset takes them in spill order.
  std::vector<Ints> s = {{1, 2, 3, 4}, {}, {5, 6}};
  internal::Rebalance(s, 6);
  EXPECT_EQ(s, (std::vector<Ints>{{1, 2}, {4, 3}, {5, 6}}));
  // Seven over three: one subset keeps the extra member.
  s = {{1, 2, 3, 4, 5}, {6}, {7}};
  internal::Rebalance(s, 7);
  EXPECT_EQ(s, (std::vector<Ints>{{1, 2, 3}, {6, 4}, {7, 5}}));
  // Eight over three: an extra member left after filling goes, from the
  // spill list's end, to the first subset of exactly q.
  s = {{1, 2, 3, 4}, {5, 6}, {7, 8}};
  internal::Rebalance(s, 8);
  EXPECT_EQ(s, (std::vector<Ints>{{1, 2, 3}, {5, 6, 4}, {7, 8}}));
}

TEST(Deterministic, RegisteredFactory) {
  const subset::Factory* f = subset::Lookup("deterministic");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<subset::Subsetter> s = (*f)();
  auto* d = dynamic_cast<BalancedSubsetter*>(s.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->FrontendID, subset::DefaultFrontendID());
  EXPECT_FALSE(d->MinSubsetSizeFraction.has_value());
}

TEST(DeterministicDeathTest, SecondRegistrationIsFatal) {
  EXPECT_DEATH(
      subset::Register("deterministic", [] { return std::make_unique<BalancedSubsetter>(); }),
      "subset.Register: duplicate deterministic");
}

}  // namespace
}  // namespace zb::deterministic
