// Subsetting parameters come from service discovery and configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rpc/deterministic/deterministic.h"
#include "rpc/subset/params_testhelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::subset::testhelper;
  const FuzzInput in = DecodeFuzzInput(data, size);
  zb::deterministic::BalancedSubsetter s;
  s.FrontendID = static_cast<int64_t>(in.frontendID);
  // Fractions from 0 to 1.5 in steps of 0.01, beyond 1 to see the clamp.
  if (in.fraction != 0) s.MinSubsetSizeFraction = (in.fraction - 1) % 151 / 100.0;
  const std::vector<int64_t> got = s.Subset(in.params);
  CheckAnswer(in.params, got);
  if (s.Subset(in.params) != got) std::abort();
  // Some backend is chosen whenever one is healthy.
  if (in.params.SubsetSize > 0 && got.empty() != !AnyHealthy(in.params)) std::abort();
  return 0;
}
