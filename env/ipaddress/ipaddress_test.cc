/*
 * Checks the address conversions through their public functions: parsing, printing and the integer
 * form, with both IPv4 lengths and with input that must be refused.
 */
#include "env/ipaddress/ipaddress.h"

#include <gtest/gtest.h>

namespace zb::ipaddress {
namespace {

// Bad text is recorded as a failure and yields an empty address, so the caller can go on.
IP Must(std::string_view text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip.value_or(IP());
}

TEST(ToUint32, IPv4InBothForms) {
  auto v = ToUint32(Must("::ffff:1.2.3.4"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0x01020304u);
  // The explicit length is needed because the third byte is zero and would otherwise end the
  // string.
  v = ToUint32(IP("\xc0\xa8\x00\xff", 4));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0xC0A800FFu);
  v = ToUint32(Must("255.255.255.255"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 0xFFFFFFFFu);
}

TEST(ToUint32, RejectsOthers) {
  struct Case {
    IP ip;
    std::string want;
  } cases[] = {
      {Must("2001:db8::1"), "ipaddress.ToUint32: non-IPv4 address 2001:db8::1"},
      // IPv4-compatible (not mapped) is IPv6.
      {Must("::1.2.3.4"), "ipaddress.ToUint32: non-IPv4 address ::102:304"},
      {IP(), "ipaddress.ToUint32: non-IPv4 address <nil>"},
      {IP("\x01\x02\x03\x04\x05", 5), "ipaddress.ToUint32: non-IPv4 address ?0102030405"},
  };
  for (const auto& c : cases) {
    auto v = ToUint32(c.ip);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.want);
  }
}

TEST(ParseIP, FormsAndText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: not an address
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::1%eth0", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {"myhost", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    if (!c.text) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    // The text is the same for 4 and 16 bytes, so the length needs its own check.
    EXPECT_EQ(ip->size(), 16u);
    EXPECT_EQ(String(*ip), c.text);
  }
}

}  // namespace
}  // namespace zb::ipaddress
