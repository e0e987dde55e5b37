#include "rpc/rpc/server.h"

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "env/ipaddress/ipaddress.h"

namespace zb::rpc {
namespace {

constexpr char kDefaultRanges[] =
    "198.18.0.0/21,198.18.8.0/22,198.18.12.0/23,198.19.0.0/21,198.19.8.0/22,2001:db8::/48";

TEST(TrampolineRange, DeclaredWithTheSixDefaultNetworks) {
  flag::Flag* f = flag::Lookup("rpc_trampoline_ip_range");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value.get(), TrampolineIPRange());
  EXPECT_EQ(f->def_value, kDefaultRanges);
  EXPECT_EQ(TrampolineIPRange()->String(), kDefaultRanges);
  EXPECT_EQ(f->usage.rfind("Comma-separated IP ranges trusted to proxy incoming connections. ", 0),
            0u)
      << f->usage;
  EXPECT_FALSE(TrampolineIPRange()->Get().has_value());
}

TEST(TrampolineRange, FailedSetKeepsThePreviousList) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {"10.0.0.0/8,bogus", "invalid CIDR address: bogus"},
      {"", "invalid CIDR address: "},
      {"10.0.0.0/8,", "invalid CIDR address: "},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.1", "invalid CIDR address: 10.0.0.1"},
  };
  for (const Case& c : cases) {
    cidrFlag f;
    ASSERT_FALSE(f.Set("192.0.2.0/24"));
    platform::Error err = f.Set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(f.String(), "192.0.2.0/24") << c.text;
  }
}

TEST(TrampolineRange, SetMasksAndContains) {
  cidrFlag f;
  EXPECT_EQ(f.String(), "");
  ASSERT_FALSE(f.Set("10.1.2.3/8,2001:db8:1::5/48"));
  EXPECT_EQ(f.String(), "10.0.0.0/8,2001:db8:1::/48");
  cidrFlag mapped;  // a 128-bit prefix over a mapped address reads back as written
  ASSERT_FALSE(mapped.Set("::ffff:10.0.0.0/104"));
  EXPECT_EQ(mapped.String(), "::ffff:10.0.0.0/104");
  EXPECT_FALSE(mapped.Set(mapped.String()));
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.255.0.1", true},     {"11.0.0.1", false},         {"::ffff:10.0.0.9", true},
      {"2001:db8:1:ff::1", true}, {"2001:db8:2::1", false}, {"::1", false},
  };
  for (const Case& c : cases) {
    auto ip = ipaddress::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(f.Contains(*ip), c.in) << c.ip;
  }
  auto v4 = ipaddress::To4(*ipaddress::ParseIP("10.0.0.1"));
  EXPECT_TRUE(f.Contains(*v4));  // the 4-byte form too
}

}  // namespace
}  // namespace zb::rpc
