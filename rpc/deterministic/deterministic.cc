/*
 * Picks the backends for one frontend by computation alone, so that frontends agree without
 * talking to each other. Subset orders all backends with ShuffledOrder, cuts the order into k
 * subsets of equal size, drops the backends that are down and evens out the rest with Rebalance.
 * The frontend takes the subset numbered by its index modulo k and borrows from the following ones
 * if it is too small. Backends that fit no full subset are a last resort.
 */
#include "rpc/deterministic/deterministic.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/acmrandom/acmrandom.h"
#include "platform/init.h"

namespace zb::deterministic {

namespace {

// Fisher-Yates on the Park-Miller generator: the order every frontend of a
// cohort computes alike.
void shuffle(std::vector<int64_t>::iterator first, std::vector<int64_t>::iterator last,
             uint64_t seed) {
  // Only the low 32 bits of the seed count.
  acmrandom::Rand rand(static_cast<int32_t>(static_cast<uint32_t>(seed)));
  const int64_t n = last - first;
  for (int64_t i = 1; i < n; i++) {
    const int64_t j = rand.UnbiasedUniform(static_cast<int32_t>(i + 1));
    std::swap(first[i], first[j]);
  }
}

}  // namespace

namespace internal {

// Places backends from the highest number down, moving stride positions each time and on to the
// next free one if taken. With total 10 and stride 8 the order is 9 4 5 0 6 1 7 2 8 3. The search
// ends because a slot is still free for each backend left; total must be positive.
std::vector<int64_t> StripedOrder(int64_t total, int64_t stride) {
  std::vector<int64_t> order(static_cast<size_t>(total), -1);
  int64_t p = 0;
  for (int64_t n = total - 1; n >= 0; n--) {
    while (order[static_cast<size_t>(p)] != -1) p = (p + 1) % total;
    order[static_cast<size_t>(p)] = n;
    p = (p + stride) % total;
  }
  return order;
}

// Needs 0 < size <= total, so that k is at least 1. Each run of k frontends forms a cohort that
// shares s1, and with it the first u places. For total 10 and size 4, u is 8: s1 = 0 leaves over
// backends 8 and 3, s1 = 1 rotates by 8 and leaves 7 and 2, and after five values each backend has
// been left over once.
std::vector<int64_t> ShuffledOrder(int64_t total, int64_t size, uint32_t frontend,
                                   int64_t frontendID) {
  const int64_t k = total / size;
  const int64_t u = k * size;
  const uint64_t cohort = frontend / static_cast<uint64_t>(k);
  const uint64_t s1 = cohort + static_cast<uint64_t>(frontendID);
  const uint32_t t32 = static_cast<uint32_t>(total);
  // A total that is a multiple of 2^32 leaves nothing to rotate by.
  const uint32_t offset =
      t32 == 0 ? 0 : (static_cast<uint32_t>(u) * static_cast<uint32_t>(s1)) % t32;
  const std::vector<int64_t> base = StripedOrder(total, u);
  std::vector<int64_t> order(static_cast<size_t>(total));
  for (int64_t i = 0; i < total; i++) {
    order[static_cast<size_t>(i)] = base[static_cast<size_t>((i + offset) % total)];
  }
  shuffle(order.begin(), order.begin() + u, s1);
  // The leftovers are seeded per frontend, so members of one cohort can fall back on different
  // ones.
  shuffle(order.begin() + u, order.end(), uint64_t{frontend} + static_cast<uint64_t>(frontendID));
  return order;
}

// Evens the sizes to q or q + 1, moving as few backends as that takes; total must be the sum of
// the sizes. Sizes 5, 2, 1 give q = 2 and extra = 2: the first subset keeps 3 and spills 2, the
// third takes one, and the last loop gives the other to the second, ending at 3, 3, 2.
void Rebalance(std::vector<std::vector<int64_t>>& subsets, int64_t total) {
  const auto n = static_cast<int64_t>(subsets.size());
  const int64_t q = total / n;
  int64_t extra = total % n;
  std::vector<int64_t> spill;
  for (auto& s : subsets) {
    int64_t excess = static_cast<int64_t>(s.size()) - q;
    if (excess > 0 && extra > 0) {
      excess--;
      extra--;
    }
    for (; excess > 0; excess--) {
      spill.push_back(s.back());
      s.pop_back();
    }
  }
  for (auto& s : subsets) {
    const auto size = static_cast<int64_t>(s.size());
    if (size > q) continue;
    const auto need = std::min<int64_t>(q - size, static_cast<int64_t>(spill.size()));
    s.insert(s.end(), spill.end() - need, spill.end());
    spill.resize(spill.size() - static_cast<size_t>(need));
  }
  for (auto& s : subsets) {
    if (spill.empty()) break;
    if (static_cast<int64_t>(s.size()) == q) {
      s.push_back(spill.back());
      spill.pop_back();
    }
  }
}

}  // namespace internal

std::vector<int64_t> BalancedSubsetter::Subset(const subset::Params& p) const {
  const int64_t total = p.TotalSize;
  if (total <= 0 || p.SubsetSize <= 0) return {};
  std::unordered_set<int64_t> down;
  for (int64_t d : p.Down) {
    if (d >= 0 && d < total) down.insert(d);
  }
  const int64_t size = std::min(p.SubsetSize, total);
  // Indexes are used through their low 32 bits, so a negative one still
  // names a subset.
  const auto frontend = static_cast<uint32_t>(p.FrontendIndex);
  const int64_t k = total / size;
  const int64_t u = k * size;

  const std::vector<int64_t> order = internal::ShuffledOrder(total, size, frontend, FrontendID);
  std::vector<std::vector<int64_t>> subsets(static_cast<size_t>(k));
  int64_t used = 0;
  for (int64_t i = 0; i < k; i++) {
    for (int64_t j = i * size; j < i * size + size; j++) {
      const int64_t b = order[static_cast<size_t>(j)];
      if (down.count(b) == 0) subsets[static_cast<size_t>(i)].push_back(b);
    }
    used += static_cast<int64_t>(subsets[static_cast<size_t>(i)].size());
  }
  const auto [smallest, largest] =
      std::minmax_element(subsets.begin(), subsets.end(),
                          [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // Sizes that differ by at most one are already even, so the assignment stays as it is.
  if (largest->size() >= smallest->size() + 2) internal::Rebalance(subsets, used);

  double fraction = MinSubsetSizeFraction.value_or(0.1);
  if (!(fraction > 0)) fraction = 0;  // NaN too
  if (fraction > 1) fraction = 1;
  int64_t minimum = static_cast<int64_t>(fraction * static_cast<double>(size));
  // At least one backend is wanted, but no more than are up in the subsets. A size of 25 with the
  // default fraction gives 2.
  minimum = std::min(std::max<int64_t>(minimum, 1), used);

  const int64_t first = static_cast<int64_t>(frontend % static_cast<uint64_t>(k));
  std::vector<int64_t> mine = subsets[static_cast<size_t>(first)];
  // Stops before coming round to its own subset; as the subsets are disjoint, no backend is added
  // twice.
  for (int64_t step = 1; step < k && static_cast<int64_t>(mine.size()) < minimum; step++) {
    for (int64_t b : subsets[static_cast<size_t>((first + step) % k)]) {
      if (static_cast<int64_t>(mine.size()) >= minimum) break;
      mine.push_back(b);
    }
  }
  // Reached only when every backend in the k subsets is down. If the leftovers are down too, the
  // result is empty.
  if (mine.empty()) {
    for (int64_t j = u; j < total; j++) {
      const int64_t b = order[static_cast<size_t>(j)];
      if (down.count(b) == 0) {
        mine.push_back(b);
        break;
      }
    }
  }
  return mine;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    acmrandom::Init();
    subset::Init();
    subset::Register("deterministic", [] {
      // The frontend ID is read each time a subsetter is made, not at registration.
      auto s = std::make_unique<BalancedSubsetter>();
      s->FrontendID = subset::DefaultFrontendID();
      return s;
    });
  });
}

}  // namespace zb::deterministic
