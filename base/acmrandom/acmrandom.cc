/*
 * Reduces generator states to bounded draws, by plain remainder or by redrawing low values first,
 * so a rejection uses up extra steps.
 */
#include "base/acmrandom/acmrandom.h"

#include "platform/exit.h"
#include "platform/init.h"

namespace zb::acmrandom {

int32_t Rand::Uniform(int32_t n) {
  // Steps before the zero check, so a zero bound still advances the sequence.
  const int32_t s = static_cast<int32_t>(Step());
  if (n == 0) return 0;
  return s % n;
}

int32_t Rand::UnbiasedUniform(int32_t n) {
  if (n > 2147483645) platform::Fatal("acmrandom: UnbiasedUniform invalid n");
  if (n == 0) {
    Step();
    return 0;
  }
  // States run from 1 to 2147483646; dropping those up to the remainder of
  // 2147483645 leaves a multiple of n of them.
  const int32_t limit = 2147483645 % n;
  int32_t s;
  do {
    s = static_cast<int32_t>(Step());
  } while (s <= limit);
  return s % n;
}

uint64_t Rand::UnbiasedUniform64(uint64_t n) {
  if (n == 0) {
    Step();
    return 0;
  }
  if ((n & (n - 1)) == 0) return static_cast<uint64_t>(Next64() - 1) & (n - 1);
  // Equals 2^64 mod n, since powers of two have returned: n = 10 gives 5 + 1 = 6, leaving a
  // multiple of 10 values.
  const uint64_t threshold = (UINT64_MAX % n) + 1;
  uint64_t v;
  do {
    const uint64_t s1 = Step(), s2 = Step(), s3 = Step();
    v = ((s1 >> 1) & 0xFFFFFF) | (((s2 >> 1) & 0xFFFFFF) << 24) | (((s3 >> 1) & 0xFFFF) << 48);
  } while (v < threshold);
  return v % n;
}

void Init() {
  ZB_INIT_ONCE({ zb::platform::Init(); });
}

}  // namespace zb::acmrandom
