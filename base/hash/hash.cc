/*
 * Hashes byte strings and single words, and builds a CRC-64 table. Both byte hashes keep three
 * registers: two start at a fixed constant, the third at the seed. Full blocks of three words are
 * added and mixed in, then the total length and the leftover bytes go in before a last mix, and
 * the third register is the result. The hashes touch no shared state and work before Init, but the
 * table stays all zero until Init fills it.
 */
#include "base/hash/hash.h"

#include <bit>
#include <cstring>

#include "platform/init.h"

namespace zb::hash {
namespace {

constexpr uint32_t kGolden32 = 0x9e3779b9;
constexpr uint64_t kGolden64 = 0xe08c1d668b756f82;
constexpr uint32_t kWordSeed = 0x12b9b0a1;
constexpr uint64_t kCrc64Poly = 0xab0547580daac74e;

// memcpy lets p have any alignment, and the swap on big-endian machines makes the same bytes give
// the same word, and so the same hash, everywhere.
inline uint32_t LoadU32(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline uint64_t LoadU64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The four bytes at p as the sum of their signed values, each at its byte
// position: subtracting 256 at the next position for every byte whose top bit
// is set turns the unsigned word into that sum. The top byte's borrow falls
// off the end of the word.
inline uint32_t LoadSigned32(const unsigned char* p) {
  // For bytes 80 80 80 80, w is 0x80808080 and the mask keeps 0x01010100, so the result is
  // 0x7F7F7F80: -128 at each of the four positions, modulo 2^32.
  uint32_t w = LoadU32(p);
  return w - ((w << 1) & 0x01010100u);
}

// Each line reads registers that earlier lines have just changed, so no two dependent steps may be
// swapped. Wrap-around is intended and well defined on unsigned values.
inline void Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b;
  a -= c;
  a ^= (c >> 13);
  b -= c;
  b -= a;
  b ^= (a << 8);
  c -= a;
  c -= b;
  c ^= (b >> 13);
  a -= b;
  a -= c;
  a ^= (c >> 12);
  b -= c;
  b -= a;
  b ^= (a << 16);
  c -= a;
  c -= b;
  c ^= (b >> 5);
  a -= b;
  a -= c;
  a ^= (c >> 3);
  b -= c;
  b -= a;
  b ^= (a << 10);
  c -= a;
  c -= b;
  c ^= (b >> 15);
}

std::array<uint64_t, 256> g_crc64_table;

}  // namespace

uint32_t Hash32BytesWithSeed(std::string_view bytes, uint32_t seed) {
  const auto* k = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  uint32_t a = kGolden32, b = kGolden32, c = seed;
  size_t left = n;
  // Leaves 0 to 11 bytes for the switch. An input of 23 bytes takes one round and leaves 11; an
  // empty one takes none, so its data pointer is never read.
  while (left >= 12) {
    a += LoadSigned32(k);
    b += LoadSigned32(k + 4);
    c += LoadSigned32(k + 8);
    Mix32(a, b, c);
    k += 12;
    left -= 12;
  }
  c += static_cast<uint32_t>(n);
  // Tail: the whole groups of four among the last bytes are added signed,
  // the bytes beyond them unsigned, each at its own position. The lowest byte
  // of c is left for the length.
  switch (left) {
    case 11: c += uint32_t{k[10]} << 24; [[fallthrough]];
    case 10: c += uint32_t{k[9]} << 16; [[fallthrough]];
    case 9: c += uint32_t{k[8]} << 8; [[fallthrough]];
    case 8:
      a += LoadSigned32(k);
      b += LoadSigned32(k + 4);
      break;
    case 7: b += uint32_t{k[6]} << 16; [[fallthrough]];
    case 6: b += uint32_t{k[5]} << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += LoadSigned32(k); break;
    case 3: a += uint32_t{k[2]} << 16; [[fallthrough]];
    case 2: a += uint32_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  Mix32(a, b, c);
  return c;
}

uint64_t Hash64BytesWithSeed(std::string_view bytes, uint64_t seed) {
  const auto* k = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  uint64_t a = kGolden64, b = kGolden64, c = seed;
  size_t left = n;
  while (left >= 24) {
    a += LoadU64(k);
    b += LoadU64(k + 8);
    c += LoadU64(k + 16);
    Mix64(a, b, c);
    k += 24;
    left -= 24;
  }
  c += n;
  // Here too the lowest byte of c belongs to the length, so the byte at offset 16 starts at bit 8
  // and the one at offset 22 ends at bit 63.
  switch (left) {
    case 23: c += uint64_t{k[22]} << 56; [[fallthrough]];
    case 22: c += uint64_t{k[21]} << 48; [[fallthrough]];
    case 21: c += uint64_t{k[20]} << 40; [[fallthrough]];
    case 20: c += uint64_t{k[19]} << 32; [[fallthrough]];
    case 19: c += uint64_t{k[18]} << 24; [[fallthrough]];
    case 18: c += uint64_t{k[17]} << 16; [[fallthrough]];
    case 17: c += uint64_t{k[16]} << 8; [[fallthrough]];
    case 16:
      b += LoadU64(k + 8);
      a += LoadU64(k);
      break;
    case 15: b += uint64_t{k[14]} << 48; [[fallthrough]];
    case 14: b += uint64_t{k[13]} << 40; [[fallthrough]];
    case 13: b += uint64_t{k[12]} << 32; [[fallthrough]];
    case 12: b += uint64_t{k[11]} << 24; [[fallthrough]];
    case 11: b += uint64_t{k[10]} << 16; [[fallthrough]];
    case 10: b += uint64_t{k[9]} << 8; [[fallthrough]];
    case 9: b += k[8]; [[fallthrough]];
    case 8: a += LoadU64(k); break;
    case 7: a += uint64_t{k[6]} << 48; [[fallthrough]];
    case 6: a += uint64_t{k[5]} << 40; [[fallthrough]];
    case 5: a += uint64_t{k[4]} << 32; [[fallthrough]];
    case 4: a += uint64_t{k[3]} << 24; [[fallthrough]];
    case 3: a += uint64_t{k[2]} << 16; [[fallthrough]];
    case 2: a += uint64_t{k[1]} << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  Mix64(a, b, c);
  return c;
}

// Not the byte hash of the same four bytes: x replaces the start value of a instead of being added
// to it, and no length goes in.
uint32_t HashUInt32To32(uint32_t x) {
  uint32_t a = x, b = kGolden32, c = kWordSeed;
  Mix32(a, b, c);
  return c == 0xFFFFFFFFu ? 0xFFFFFFFEu : c;
}

const std::array<uint64_t, 256>& Crc64Table() { return g_crc64_table; }

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    for (uint64_t i = 0; i < 256; ++i) {
      // Entry i is i after eight shift-and-reduce steps. For 64, six shifts give 1, the seventh
      // drops that bit and leaves the polynomial, and the eighth halves it, as it is even, to
      // 0x5582a3ac06d563a7.
      uint64_t v = i;
      for (int bit = 0; bit < 8; ++bit) {
        const bool drop = v & 1;
        v >>= 1;
        if (drop) v ^= kCrc64Poly;
      }
      g_crc64_table[i] = v;
    }
  });
}

}  // namespace zb::hash
