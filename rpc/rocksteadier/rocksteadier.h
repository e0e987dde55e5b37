// The "rocksteadier" subsetting algorithm, the RPC core's default. Backends
// sit in groups of ten slots, shuffled per cohort of ten frontends; each
// frontend of a cohort starts its walk over the slots in another column.
// A down backend's slot goes to a healthy backend from the top of the
// numbering, picked through a bit-reversed ring, so that the slots of every
// other backend stay where they were and subsets change little as backends
// come and go.
#pragma once

#include <cstdint>
#include <vector>

#include "rpc/subset/subset.h"

namespace zb::rocksteadier {

class BalancedSubsetter final : public subset::Subsetter {
 public:
  uint64_t FrontendID = 0;

  std::vector<int64_t> Subset(const subset::Params& p) const override;
};

namespace internal {

struct internalParams {
  int64_t groups = 0;            // G = ceil(TotalSize / 10)
  uint32_t seed = 0;             // 31 bits, shared by a cohort of ten frontends
  int64_t startColumn = 0;       // where this frontend's walk begins
  int64_t startGroupOffset = 0;  // 0..G-1
};
internalParams calculateInternalParams(const subset::Params& p, uint64_t frontendID);

// 0..groups-1 in bit-reversed order; empty when groups needs 32 bits or more.
std::vector<int64_t> groupOrder(int64_t groups);

// The slot table: G x 10 backend numbers, entries at or above TotalSize
// being filler.
std::vector<int64_t> generateBackends(const subset::Params& p, const internalParams& ip);

uint32_t reverse32(uint32_t x);
uint64_t reverse64(uint64_t x);
// The low c bits of x, reversed (c in 0..32).
uint32_t reverseBits(uint32_t x, int c);

}  // namespace internal

// Registers "rocksteadier": a subsetter whose FrontendID is
// subset::DefaultFrontendID().
void Init();

}  // namespace zb::rocksteadier
