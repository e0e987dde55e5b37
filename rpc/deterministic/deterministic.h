// The "deterministic" subsetting algorithm. Frontends are grouped into
// cohorts of k = TotalSize / SubsetSize; the frontends of one cohort share
// one shuffled order of the backends and each takes a different stretch of
// it, so every backend serves about the same number of frontends, and the
// next cohort uses another rotation and shuffle. Subsets are rebalanced
// around down backends and topped up from the neighbouring subsets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rpc/subset/subset.h"

namespace zb::deterministic {

class BalancedSubsetter final : public subset::Subsetter {
 public:
  // The smallest share of SubsetSize a subset is topped up to, clamped to
  // [0, 1]; 0.1 when not given. The result is always at least 1 backend
  // when any is healthy.
  std::optional<double> MinSubsetSizeFraction;
  int64_t FrontendID = 0;

  std::vector<int64_t> Subset(const subset::Params& p) const override;
};

namespace internal {
// The backends 0..total-1 in the order a frontend of cohort `frontend /
// (total / size)` draws its subset from.
std::vector<int64_t> ShuffledOrder(int64_t total, int64_t size, uint32_t frontend,
                                   int64_t frontendID);
// The order before rotation and shuffling: the backends laid out with the
// stride total / size * size.
std::vector<int64_t> StripedOrder(int64_t total, int64_t stride);
// Evens out subset sizes that differ by two or more.
void Rebalance(std::vector<std::vector<int64_t>>& subsets, int64_t total);
}  // namespace internal

// Registers "deterministic": a subsetter without a fraction whose
// FrontendID is subset::DefaultFrontendID().
void Init();

}  // namespace zb::deterministic
