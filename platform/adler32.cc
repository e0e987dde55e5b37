#include "platform/adler32.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>

namespace zb::platform {
namespace {

constexpr uint64_t kMod = 65521;
constexpr size_t kBlock = 32;
// Blocks summed before the lane totals are folded back modulo 65521. Each of
// the eight 32-bit lanes of the prefix sum grows by at most 8·255·k per block
// (k blocks so far), so it stays below 2^32 up to about 2,000 blocks.
constexpr size_t kBlocksPerChunk = 1024;

__attribute__((target("avx2"))) uint64_t HorizontalSum(__m256i v) {
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  uint64_t sum = 0;
  for (uint32_t x : lanes) sum += x;
  return sum;
}

// Sums whole 32-byte blocks; returns how many bytes it consumed.
__attribute__((target("avx2"))) size_t Avx2Blocks(uint32_t& s1, uint32_t& s2,
                                                  const unsigned char* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  // A block adds 32·b[0] + 31·b[1] + … + 1·b[31] to s2.
  const __m256i weights =
      _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                       13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  size_t done = 0;
  while (n - done >= kBlock) {
    const size_t blocks = std::min(kBlocksPerChunk, (n - done) / kBlock);
    __m256i vs1 = zero;      // byte sums
    __m256i vprefix = zero;  // byte sums before each block
    __m256i vs2 = zero;      // weighted sums within blocks
    for (size_t i = 0; i < blocks; i++) {
      const __m256i bytes =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + i * kBlock));
      vprefix = _mm256_add_epi32(vprefix, vs1);
      vs1 = _mm256_add_epi32(vs1, _mm256_sad_epu8(bytes, zero));
      vs2 = _mm256_add_epi32(vs2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    const uint64_t len = blocks * kBlock;
    const uint64_t a = s1;
    s1 = static_cast<uint32_t>((a + HorizontalSum(vs1)) % kMod);
    s2 = static_cast<uint32_t>(
        (s2 + len * a + kBlock * HorizontalSum(vprefix) + HorizontalSum(vs2)) % kMod);
    done += len;
  }
  return done;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

namespace adler32_internal {

uint32_t Portable(uint32_t adler, std::string_view data) {
  // zlib takes a 32-bit length.
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), size_t{1} << 30);
    adler = static_cast<uint32_t>(
        adler32(adler, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n)));
    data.remove_prefix(n);
  }
  return adler;
}

bool VectorPathAvailable() { return HasAvx2(); }

}  // namespace adler32_internal

uint32_t Adler32(uint32_t adler, std::string_view data) {
  if (data.size() < 64 || !HasAvx2()) return adler32_internal::Portable(adler, data);
  uint32_t s1 = adler & 0xffff;
  uint32_t s2 = adler >> 16;
  // zlib accepts unreduced halves; reduce them so the sums above start in range.
  s1 %= kMod;
  s2 %= kMod;
  const size_t done =
      Avx2Blocks(s1, s2, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return adler32_internal::Portable((s2 << 16) | s1, data.substr(done));
}

}  // namespace zb::platform
