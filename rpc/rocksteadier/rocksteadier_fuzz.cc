// Subsetting parameters come from service discovery and configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rpc/rocksteadier/rocksteadier.h"
#include "rpc/subset/params_testhelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::subset::testhelper;
  const FuzzInput in = DecodeFuzzInput(data, size);
  zb::rocksteadier::BalancedSubsetter s;
  s.FrontendID = in.frontendID;
  const std::vector<int64_t> got = s.Subset(in.params);
  CheckAnswer(in.params, got);
  if (s.Subset(in.params) != got) std::abort();
  // With every backend healthy the walk fills the subset exactly.
  bool anyDown = false;
  for (int64_t d : in.params.Down) anyDown = anyDown || (d >= 0 && d < in.params.TotalSize);
  if (in.params.TotalSize > 0 && in.params.SubsetSize > 0 && !anyDown &&
      static_cast<int64_t>(got.size()) != std::min(in.params.SubsetSize, in.params.TotalSize)) {
    std::abort();
  }
  return 0;
}
