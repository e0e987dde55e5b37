// Seeded non-cryptographic hashes of the framework.
//
// The 32-bit byte hash and the 32-bit word hash follow the lookup2 design, the
// 64-bit byte hash the lookup8 design, each with the framework's own initial
// values and byte handling. Their results are stored in record files and sent
// in RPC frame preambles, so every bit of them is fixed: never "improve" the
// mixing, the initial values or the way tail bytes are added.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zb::hash {

// The 64-bit mix step of the 64-bit hash; the global process id mixes its
// inputs with it too.
inline void Mix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b;
  a -= c;
  a ^= (c >> 43);
  b -= c;
  b -= a;
  b ^= (a << 9);
  c -= a;
  c -= b;
  c ^= (b >> 8);
  a -= b;
  a -= c;
  a ^= (c >> 38);
  b -= c;
  b -= a;
  b ^= (a << 23);
  c -= a;
  c -= b;
  c ^= (b >> 5);
  a -= b;
  a -= c;
  a ^= (c >> 35);
  b -= c;
  b -= a;
  b ^= (a << 49);
  c -= a;
  c -= b;
  c ^= (b >> 11);
  a -= b;
  a -= c;
  a ^= (c >> 12);
  b -= c;
  b -= a;
  b ^= (a << 18);
  c -= a;
  c -= b;
  c ^= (b >> 22);
}

// The 32-bit hash of `bytes` with `seed`. Whole four-byte groups are added as
// sums of signed bytes; tail bytes one at a time as unsigned bytes.
uint32_t Hash32BytesWithSeed(std::string_view bytes, uint32_t seed);
inline uint32_t Hash32BytesWithSeed(const void* data, size_t n, uint32_t seed) {
  return Hash32BytesWithSeed(std::string_view(static_cast<const char*>(data), n), seed);
}

// The 64-bit hash of `bytes` with `seed`; every byte is unsigned.
uint64_t Hash64BytesWithSeed(std::string_view bytes, uint64_t seed);
inline uint64_t Hash64BytesWithSeed(const void* data, size_t n, uint64_t seed) {
  return Hash64BytesWithSeed(std::string_view(static_cast<const char*>(data), n), seed);
}

// The 32-bit hash of one 32-bit value. Never returns 0xFFFFFFFF (that result
// is given as 0xFFFFFFFE), so callers may use 0xFFFFFFFF as "no hash".
uint32_t HashUInt32To32(uint32_t x);

// The CRC-64 table (polynomial 0xab0547580daac74e, least significant bit
// first) built at package start-up. Valid after Init().
const std::array<uint64_t, 256>& Crc64Table();

void Init();

}  // namespace zb::hash
