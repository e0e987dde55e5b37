// A deterministic pseudo-random generator: the Park-Miller minimal standard
// generator (seed × 16807 mod 2^31 − 1). Its sequence is fixed by its seed, so
// every program that seeds it alike draws the same numbers (deterministic
// subsetting depends on that). Not synchronised: one owner at a time.
#pragma once

#include <cstdint>

namespace zb::acmrandom {

class Rand {
 public:
  explicit Rand(int32_t seed) { Reset(seed); }

  // Keeps bits 0 to 30 of the seed; 0 and 0x7fffffff become 1.
  void Reset(int32_t seed) {
    seed_ = static_cast<uint32_t>(seed) & 0x7fffffffu;
    if (seed_ == 0 || seed_ == 0x7fffffffu) seed_ = 1;
  }
  int32_t Seed() const { return static_cast<int32_t>(seed_); }
  Rand Clone() const { return Rand(Seed()); }

  // One step; the new state, 1 to 2^31 − 2.
  int32_t Next() { return static_cast<int32_t>(Step()); }
  // Two steps s1, s2: (s1 − 1) × 2147483646 + s2, 1 to 2147483646².
  int64_t Next64() {
    const int64_t s1 = Step();
    const int64_t s2 = Step();
    return (s1 - 1) * 2147483646 + s2;
  }
  uint8_t Rand8() { return static_cast<uint8_t>(Step() >> 1); }
  uint16_t Rand16() { return static_cast<uint16_t>(Step() >> 1); }
  uint32_t Rand32() { return Step() - 1; }
  uint64_t Rand64() { return static_cast<uint64_t>(Next64() - 1); }
  // The state in single precision times 2^−31; states from 2147483584 up
  // round to 2^31 and give exactly 1.0.
  float RndFloat() { return static_cast<float>(Step()) * (1.0f / 2147483648.0f); }

  // The new state modulo n (truncating, so never negative; 0 when n is 0).
  // Slightly biased for large n.
  int32_t Uniform(int32_t n);
  // Without bias by rejection; n above 2147483645 is a fatal error.
  int32_t UnbiasedUniform(int32_t n);
  // An unbiased 64-bit draw below n (0 when n is 0).
  uint64_t UnbiasedUniform64(uint64_t n);

 private:
  // seed × 16807 mod 2^31 − 1 without a division: fold the bits above 31
  // back in (2^31 ≡ 1).
  uint32_t Step() {
    const uint64_t p = uint64_t{seed_} * 16807;
    uint64_t s = (p >> 31) + (p & 0x7fffffffu);
    if (s > 0x7fffffffu) s -= 0x7fffffffu;
    seed_ = static_cast<uint32_t>(s);
    return seed_;
  }

  uint32_t seed_;
};

void Init();

}  // namespace zb::acmrandom
