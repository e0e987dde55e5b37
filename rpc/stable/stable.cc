/*
 * Turns a seeded generator's output into bounded numbers and shuffles. Shuffle draws each position
 * through UniformUint32, which has draw reduce raw outputs to the span. Taking more or fewer raw
 * outputs anywhere would change every later result for a seed.
 */
#include "rpc/stable/stable.h"

#include "base/log/log.h"
#include "platform/init.h"

namespace zb::stable {

uint32_t PCGRand32::Uint32() {
  state_ = state_ * kMultiplier + kIncrement;
  const auto x = static_cast<uint32_t>(((state_ >> 18) ^ state_) >> 27);
  const auto r = static_cast<unsigned>(state_ >> 59);
  // The mask keeps r = 0 from shifting by 32, which is undefined.
  return (x >> r) | (x << ((32 - r) & 31));
}

namespace {

// A number in [0, n].
uint32_t draw(Rand& rand, uint32_t n) {
  uint32_t x = rand.Uint32();
  const uint32_t c = n + 1;
  if ((n & c) == 0) return x & n;  // c is a power of two, or n is the largest value
  uint64_t m = uint64_t{x} * c;
  // t is below c, so a low word of c or more needs no division.
  if (static_cast<uint32_t>(m) < c) {
    const uint32_t t = (0u - c) % c;  // 2^32 mod c
    while (static_cast<uint32_t>(m) < t) {
      x = rand.Uint32();
      m = uint64_t{x} * c;
    }
  }
  return static_cast<uint32_t>(m >> 32);
}

}  // namespace

uint32_t UniformUint32(Rand& rand, uint32_t lo, uint32_t hi) {
  if (hi < lo) log::Fatalf("invalid range: [%v, %v]", lo, hi);
  return lo + draw(rand, hi - lo);
}

void Shuffle(Rand& rand, int64_t n, const std::function<void(int64_t, int64_t)>& swap) {
  if (n < 0) log::Fatalf("invalid value of n: %v", n);
  if (n > int64_t{UINT32_MAX}) log::Fatalf("value of n is too large: %v", n);
  // Position i is final after its step; j == i still costs a draw.
  for (int64_t i = 0; i + 1 < n; i++) {
    const int64_t j = UniformUint32(rand, static_cast<uint32_t>(i), static_cast<uint32_t>(n - 1));
    if (j != i) swap(i, j);
  }
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
  });
}

}  // namespace zb::stable
