#include "base/hash/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zb::hash {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// 0x70, 0x71, ... for n bytes.
std::string Run70(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(0x70 + i));
  return s;
}

const std::string kEleven =
    Bytes({0x80, 0xFF, 0x7F, 0x90, 0xA0, 0x01, 0xFE, 0x88, 0x99, 0xAA, 0xBB});

// Values that files and frames already hold: these must never change.
TEST(HashTest, Hash32KnownValues) {
  struct Case {
    std::string name;
    std::string in;
    uint32_t seed;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, 0xbd49d10d},
      {"empty seeded", "", 0x12345678, 0x3df641a9},
      {"abc", "abc", 0, 0x251e4793},
      {"signed group", Bytes({0x80, 0x80, 0x80, 0x80}), 0, 0x81a88ca9},
      {"unsigned lone byte", Bytes({0xFF}), 0, 0xcdca3f48},
      {"23 bytes", Run70(23), 0x12345678, 0x7e9481cf},
      {"11 mixed bytes", kEleven, 0x12345678, 0x8fca3acf},
      // The record-file payload seed.
      {"abc payload seed", "abc", 314159265, 0xDB359020},
      {"abc 03 payload seed", Bytes({'a', 'b', 'c', 0x03}), 0x12B9B0A1, 0x1AFB07AF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hash32BytesWithSeed(c.in, c.seed), c.want) << c.name;
    EXPECT_EQ(Hash32BytesWithSeed(c.in.data(), c.in.size(), c.seed), c.want) << c.name;
  }
}

TEST(HashTest, Hash64KnownValues) {
  struct Case {
    std::string name;
    std::string in;
    uint64_t seed;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, 0x089fb68f96649407},
      {"abc", "abc", 0, 0x7fdd80629c57fd61},
      {"23 bytes", Run70(23), 0x12345678, 0x6233fa2898ac15eb},
      {"11 mixed bytes", kEleven, 0x12345678, 0x4032c68243662cdf},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hash64BytesWithSeed(c.in, c.seed), c.want) << c.name;
  }
}

TEST(HashTest, HashUInt32To32KnownValues) {
  struct Case {
    uint32_t in, want;
  };
  for (const Case& c : std::vector<Case>{{0, 0x55ac0954},
                                         {1, 0x60846dbb},
                                         {0xdeadbeef, 0x251bdae9},
                                         {0x11, 0x835F3230},
                                         {0x0C, 0x9FB96C8D}}) {
    EXPECT_EQ(HashUInt32To32(c.in), c.want) << std::hex << c.in;
  }
}

// Reference forms written straight from the byte-level definitions (every
// byte added at its position; a four-byte group as four signed bytes), to
// check the word loads and every tail length of the fast paths. The mixes are
// the published ones.
void RefMix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  const int sh[9] = {13, 8, 13, 12, 16, 5, 3, 10, 15};
  for (int i = 0; i < 9; i += 3) {
    a = (a - b - c) ^ (c >> sh[i]);
    b = (b - c - a) ^ (a << sh[i + 1]);
    c = (c - a - b) ^ (b >> sh[i + 2]);
  }
}

void RefMix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  const int sh[12] = {43, 9, 8, 38, 23, 5, 35, 49, 11, 12, 18, 22};
  for (int i = 0; i < 12; i += 3) {
    a = (a - b - c) ^ (c >> sh[i]);
    b = (b - c - a) ^ (a << sh[i + 1]);
    c = (c - a - b) ^ (b >> sh[i + 2]);
  }
}

uint32_t SignedGroup(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s[at + i]))) << (8 * i);
  }
  return v;
}

uint32_t RefHash32(const std::string& s, uint32_t seed) {
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = seed;
  size_t i = 0;
  for (; s.size() - i >= 12; i += 12) {
    a += SignedGroup(s, i);
    b += SignedGroup(s, i + 4);
    c += SignedGroup(s, i + 8);
    RefMix32(a, b, c);
  }
  c += static_cast<uint32_t>(s.size());
  const size_t r = s.size() - i;
  auto u = [&](size_t j) { return uint32_t{static_cast<unsigned char>(s[i + j])}; };
  uint32_t* regs[3] = {&a, &b, &c};
  const size_t groups = r / 4;
  for (size_t g = 0; g < groups && g < 2; ++g) *regs[g] += SignedGroup(s, i + 4 * g);
  // Bytes beyond the whole groups go into the next register; in c the
  // lowest byte is taken by the length.
  const size_t reg = groups;
  for (size_t j = 4 * groups; j < r; ++j) {
    const size_t pos = (j - 4 * groups) + (reg == 2 ? 1 : 0);
    *regs[reg] += u(j) << (8 * pos);
  }
  RefMix32(a, b, c);
  return c;
}

uint64_t RefHash64(const std::string& s, uint64_t seed) {
  uint64_t a = 0xe08c1d668b756f82, b = a, c = seed;
  size_t i = 0;
  auto u = [&](size_t j) { return uint64_t{static_cast<unsigned char>(s[j])}; };
  for (; s.size() - i >= 24; i += 24) {
    for (int j = 0; j < 8; ++j) {
      a += u(i + j) << (8 * j);
      b += u(i + 8 + j) << (8 * j);
      c += u(i + 16 + j) << (8 * j);
    }
    RefMix64(a, b, c);
  }
  c += s.size();
  for (size_t j = 0; i + j < s.size(); ++j) {
    if (j < 8)
      a += u(i + j) << (8 * j);
    else if (j < 16)
      b += u(i + j) << (8 * (j - 8));
    else
      c += u(i + j) << (8 * (j - 15));
  }
  RefMix64(a, b, c);
  return c;
}

TEST(HashTest, EveryLengthMatchesByteLevelDefinition) {
  // Bytes on both sides of 0x80, so signed and unsigned readings differ.
  std::string s;
  for (int i = 0; i < 80; ++i) s.push_back(static_cast<char>((i * 167 + 0x75) & 0xFF));
  for (size_t n = 0; n <= s.size(); ++n) {
    const std::string in = s.substr(0, n);
    EXPECT_EQ(Hash32BytesWithSeed(in, 0x12345678), RefHash32(in, 0x12345678)) << n;
    EXPECT_EQ(Hash64BytesWithSeed(in, 0x1234567887654321), RefHash64(in, 0x1234567887654321)) << n;
  }
  // The reference agrees with the known values, so it is not a copy of a
  // shared mistake.
  EXPECT_EQ(RefHash32(kEleven, 0x12345678), 0x8fca3acfu);
  EXPECT_EQ(RefHash32(Run70(23), 0x12345678), 0x7e9481cfu);
  EXPECT_EQ(RefHash64(Run70(23), 0x12345678), 0x6233fa2898ac15ebu);
}

TEST(HashTest, ReadsUnalignedInput) {
  alignas(8) char buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = static_cast<char>(0x70 + (i % 23));
  // The same 23 bytes at an odd address.
  EXPECT_EQ(Hash32BytesWithSeed(std::string_view(buf + 23, 23), 0x12345678), 0x7e9481cfu);
  EXPECT_EQ(Hash64BytesWithSeed(std::string_view(buf + 23, 23), 0x12345678), 0x6233fa2898ac15ebu);
}

TEST(HashTest, Crc64TableBuiltAtStartUp) {
  const auto& t = Crc64Table();
  EXPECT_EQ(t[0], 0u);
  // Entry 128 shifts its one bit out last: exactly the polynomial.
  EXPECT_EQ(t[128], 0xab0547580daac74eu);
  // Entry 1: the bit drops first, then seven shifts with reductions.
  uint64_t v = 0xab0547580daac74eu;
  for (int i = 0; i < 7; ++i) v = (v & 1) ? (v >> 1) ^ 0xab0547580daac74eu : v >> 1;
  EXPECT_EQ(t[1], v);
  // Linear: entry i^j is entry i ^ entry j.
  EXPECT_EQ(t[0x5A ^ 0xC3], t[0x5A] ^ t[0xC3]);
}

}  // namespace
}  // namespace zb::hash
