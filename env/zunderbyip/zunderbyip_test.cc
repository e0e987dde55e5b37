/*
 * Checks region lookup by fixed addresses at row edges, by the shape of the built table, and by
 * comparing the table search with the row scan. The comparison uses a fixed random seed, so a
 * failure repeats. IPv4 addresses are tried in both their 4-byte and 16-byte forms, which take
 * different search paths. The last test covers the row parser and its error text.
 */
#include "env/zunderbyip/zunderbyip.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zb::zunderbyip {
namespace {

using internal::Lookup;
using ipaddress::IP;

// Unparsable text is reported but does not stop the test; the empty address returned then looks up
// as region 0.
IP Must(std::string_view text) {
  auto ip = ipaddress::ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP());
}

TEST(Lookup, FixedRows) {
  struct Case {
    const char* ip;
    int region;
  } cases[] = {
      {"127.0.0.1", 4},
      {"127.255.255.255", 4},
      {"128.0.0.0", 0},
      {"::1", 4},
      {"::2", 0},
      {"::", 0},
      {"10.1.2.3", 1},
      {"2002:0a01:0203::1", 1},
      {"2002:0b00::1", 0},
      {"100.64.0.0", 2},
      {"100.127.255.255", 2},
      {"100.128.0.0", 0},
      {"100.63.255.255", 0},
      {"172.16.0.1", 2},
      {"172.22.0.0", 2},
      {"172.20.1.1", 1},
      {"172.21.255.255", 1},
      {"172.30.130.1", 4},
      {"172.30.127.255", 2},
      {"172.30.160.0", 2},
      {"172.31.255.255", 2},
      {"172.32.0.0", 0},
      {"192.168.255.255", 2},
      {"192.169.0.0", 0},
      {"8.8.8.8", 0},
      {"255.255.255.255", 0},
      {"0.0.0.0", 0},
      {"2001:4860::1", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
      // Operator blocks.
      {"2620:10f:a000:1::1", 2},
      {"2620:10f:a001::1", 0},
      {"2a03:7b40::1", 1},
      {"2a03:7b43:7fff::1", 1},
      {"2a03:7b43:8000::", 0},
      {"fd7b:4a1c:9e00::5", 4},
      {"fd7b:4a1c:9e01::5", 0},
      {"2a0e:5d00:ffff::1", 1},
      {"185.73.41.0", 1},
      {"185.73.43.255", 1},
      {"185.73.40.255", 0},
      {"185.73.44.0", 0},
      // Region 3 splits on the seventh byte.
      {"2a0e:5e00:0:c000::1", 0},
      {"2a0e:5e00:0:bfff::1", 2},
      {"2a0e:5e00:ff:ff00::", 0},
      {"2a0e:5f00:0:0::1", 2},
      {"2a0e:6000:1:c1::", 2},
      {"2a0e:6100:1:c100::", 0},
      {"2a0e:5e01::1", 0},
  };
  for (const auto& c : cases) {
    const IP ip = Must(c.ip);
    EXPECT_EQ(Lookup(ip), c.region) << c.ip;
    if (auto v4 = ipaddress::To4(ip)) {
      EXPECT_EQ(Lookup(*v4), c.region) << c.ip << " (4 bytes)";
    }
  }
}

TEST(Lookup, OddLengthsAreNoAddress) {
  for (size_t len : {0, 1, 5, 7, 15, 17}) {
    EXPECT_EQ(Lookup(IP(len, '\x0a')), 0) << len;
  }
  EXPECT_FALSE(IsZunderbyIP(IP()));
}

TEST(Predicates, RegionSets) {
  EXPECT_FALSE(IsZunderbyIP(Must("8.8.8.8")));
  EXPECT_TRUE(IsZunderbyIP(Must("10.0.0.1")));
  EXPECT_TRUE(IsZunderbyIP(Must("192.168.1.1")));
  EXPECT_TRUE(IsZunderbyIP(Must("127.0.0.1")));
  EXPECT_TRUE(IsCorporateIP(Must("192.168.1.1")));
  EXPECT_FALSE(IsCorporateIP(Must("10.0.0.1")));
  EXPECT_FALSE(IsCorporateIP(Must("127.0.0.1")));
  // Both addresses lie in one region 3 row: a seventh byte of 00 makes the first corporate, and c0
  // makes the second public.
  EXPECT_TRUE(IsCorporateIP(Must("2a0e:6000::1")));
  EXPECT_FALSE(IsZunderbyIP(Must("2a0e:6000:0:c000::1")));
}

TEST(Table, Shape) {
  const auto& r = internal::Ranges();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].base1, 0u);
  EXPECT_EQ(r[0].base2, 0u);
  // The binary search needs this order, and strictness also rules out a start listed twice.
  for (size_t i = 1; i < r.size(); ++i) {
    EXPECT_TRUE(r[i - 1].base1 < r[i].base1 ||
                (r[i - 1].base1 == r[i].base1 && r[i - 1].base2 < r[i].base2))
        << "ranges not strictly ascending at " << i;
  }
  EXPECT_EQ(internal::Networks().size(), 25u);
  // Row 25 begins where row 24 ends: one range start, not two.
  size_t at = 0;
  for (const auto& n : r) at += (n.base1 == 0 && n.base2 == 0x0000FFFFB9492A00ULL);
  EXPECT_EQ(at, 1u);
  // The IPv4 search compares base2 only, which is valid just while base1 is 0 across the span.
  for (size_t i = internal::IPv4Lo(); i < internal::IPv4Hi(); ++i) EXPECT_EQ(r[i].base1, 0u);
  EXPECT_LE(r[internal::IPv4Lo()].base2, 0x0000FFFF00000000ULL);
  EXPECT_GT(r[internal::IPv4Lo() + 1].base2, 0x0000FFFF00000000ULL);
}

// The table search must agree with the row scan everywhere: at every range
// start, just before it, and at random addresses around the rows.
TEST(Table, AgreesWithRowScan) {
  // LookupSlow keeps region 3 while Lookup splits it, so the scan's answer gets the same split
  // before comparing. Region 3 rows are IPv6, so a match has a seventh byte.
  auto fold = [](const IP& ip, int slow) {
    if (slow != 3) return slow;
    return (static_cast<unsigned char>(ip[6]) & 0xC0) == 0xC0 ? 0 : 2;
  };
  // A failed ASSERT leaves only this lambda, so the remaining addresses are still checked.
  auto check = [&](const IP& ip) {
    ASSERT_EQ(Lookup(ip), fold(ip, internal::LookupSlow(ip))) << ipaddress::String(ip);
    if (auto v4 = ipaddress::To4(ip)) {
      ASSERT_EQ(Lookup(*v4), Lookup(ip)) << ipaddress::String(ip);
    }
  };
  auto fromParts = [](uint64_t a, uint64_t b) {
    IP ip(16, '\0');
    for (int i = 0; i < 8; ++i) {
      ip[static_cast<size_t>(i)] = static_cast<char>(a >> (56 - 8 * i));
      ip[static_cast<size_t>(8 + i)] = static_cast<char>(b >> (56 - 8 * i));
    }
    return ip;
  };
  std::mt19937_64 rng(1);
  for (const auto& r : internal::Ranges()) {
    check(fromParts(r.base1, r.base2));
    // The address before a start borrows from the upper half when the lower is 0: before
    // 2a0e:5d00:: comes 2a0e:5cff: followed by all ones. The start at 0 has no predecessor and is
    // skipped.
    if (r.base2 != 0) {
      check(fromParts(r.base1, r.base2 - 1));
    } else if (r.base1 != 0) {
      check(fromParts(r.base1 - 1, ~uint64_t{0}));
    }
    for (int i = 0; i < 50; ++i) {
      // Random low bits below each start, so nested rows are crossed.
      const int bits = static_cast<int>(rng() % 64);
      // Zero bits are handled apart because shifting a 64-bit value by 64 is undefined. With bits
      // at 10, the shift by 54 leaves 10 random bits.
      const uint64_t noise = bits == 0 ? 0 : rng() >> (64 - bits);
      check(fromParts(r.base1, r.base2 ^ noise));
      // The shift runs from 24 to 63, so between 1 and 40 low bits of the upper half may change,
      // which reaches neighbouring IPv6 rows; the lower half is fully random.
      check(fromParts(r.base1 ^ (rng() >> (64 - 1 - static_cast<int>(rng() % 40))), rng()));
    }
  }
  for (int i = 0; i < 20000; ++i) {
    check(ipaddress::IPv4(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                          static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())));
  }
}

TEST(NewNetwork, ParsesRows) {
  // The host part .5 must vanish from the base but stay in addr, and /19 gives the mask ff ff e0
  // 00.
  auto n = NewNetwork("172.30.128.5/19", 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->addr, "172.30.128.5");
  EXPECT_EQ(n->base, IP("\xac\x1e\x80\x00", 4));
  EXPECT_EQ(n->mask, IP("\xff\xff\xe0\x00", 4));
  n = NewNetwork("2002:0a00::/24", 1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->mask.size(), 16u);
  // In order: no slash, a prefix too long for each family, a bad address, a signed prefix and an
  // empty one.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/-1", "10.0.0.0/"}) {
    auto b = NewNetwork(bad, 1);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().message(), std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace zb::zunderbyip
