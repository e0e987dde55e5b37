// Subsetting parameters read from fuzz input, and the properties every
// subsetter's answer has whatever the parameters.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "rpc/subset/subset.h"

namespace zb::subset::testhelper {

struct FuzzInput {
  Params params;
  uint64_t frontendID = 0;
  uint8_t fraction = 0;  // 0: none given
};

// Little-endian fields, missing bytes read as zero: TotalSize (int16, kept
// below 1024 in size so one input stays cheap), SubsetSize (int32),
// FrontendIndex (int64), the frontend id (uint64), a fraction byte, then
// the down list as int16 numbers, in range and out of it.
inline FuzzInput DecodeFuzzInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  auto take = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++, at++) {
      if (at < size) v |= uint64_t{data[at]} << (8 * i);
    }
    return v;
  };
  FuzzInput in;
  in.params.TotalSize = static_cast<int16_t>(take(2)) % 1024;
  in.params.SubsetSize = static_cast<int32_t>(take(4));
  in.params.FrontendIndex = static_cast<int64_t>(take(8));
  in.frontendID = take(8);
  in.fraction = static_cast<uint8_t>(take(1));
  while (at < size) in.params.Down.push_back(static_cast<int16_t>(take(2)));
  return in;
}

// Members are healthy backends, each once, and no more than asked for.
inline void CheckAnswer(const Params& p, const std::vector<int64_t>& got) {
  if (p.TotalSize <= 0 || p.SubsetSize <= 0) {
    if (!got.empty()) std::abort();
    return;
  }
  const std::set<int64_t> down(p.Down.begin(), p.Down.end());
  std::set<int64_t> seen;
  for (int64_t b : got) {
    if (b < 0 || b >= p.TotalSize || down.count(b) != 0 || !seen.insert(b).second) std::abort();
  }
  if (static_cast<int64_t>(got.size()) > std::min(p.SubsetSize, p.TotalSize)) std::abort();
}

// Whether any backend is healthy.
inline bool AnyHealthy(const Params& p) {
  const std::set<int64_t> down(p.Down.begin(), p.Down.end());
  for (int64_t b = 0; b < p.TotalSize; b++) {
    if (down.count(b) == 0) return true;
  }
  return false;
}

}  // namespace zb::subset::testhelper
