/*
 * Checks what start-up leaves behind: the declared flags, the cluster state taken from the
 * environment, and the parsed private-access range. The flag and range tests read the state of the
 * test process itself. The cluster cases and the fatal parse failure need a child process, because
 * the first depend on the environment at start-up and the second ends the process.
 */
#include "env/unauthenticatedhttp/unauthenticatedhttp.h"

#include <gtest/gtest.h>

#include "env/zunderbyip/zunderbyip.h"
#include "platform/exit.h"
#include "platform/os.h"

namespace zb::unauthenticatedhttp {
namespace {

TEST(Flags, DeclaredWithDefaultsAndUsage) {
  struct Want {
    std::string_view name;
    const char* def;
    const char* usage;
  };
  // Defaults are compared in their text form, so an empty list is "" and a false switch is
  // "false".
  const Want want[] = {
      {kAllowlistFlag, "", "Path prefixes to allowlist for unauthenticated HTTP"},
      {kHealthcheckPrefixesFlag, "",
       "List of custom http health check request path prefixes (does not include /healthz)"},
      {kEnforceAllowlistFlag, "false",
       "Controls whether unauthenticated_http_allowlist is enforced [Only works on Hivane]"},
      {kAlwaysBlockLocalFlag, "false",
       "Always blocks local unauthenticated HTTP connections for testing purposes; otherwise they "
       "are "
       "normally allowed"},
      {kAlwaysVerifyFlag, "false",
       "Always enforce the unauthenticated HTTP check; otherwise it is only active on Hivane"},
  };
  for (const Want& w : want) {
    flag::Flag* f = flag::Lookup(w.name);
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def) << w.name;
    EXPECT_EQ(f->usage, w.usage) << w.name;
  }
  EXPECT_TRUE(GetFlags().allowlist->load().empty());
  EXPECT_TRUE(GetFlags().healthcheck_prefixes->load().empty());
  EXPECT_FALSE(GetFlags().enforce_allowlist->load());
  EXPECT_FALSE(GetFlags().always_block_local_connections->load());
  EXPECT_FALSE(GetFlags().always_verify->load());
  // Sets the flag by name and reads it through the pointer in GetFlags, showing that both reach
  // the same value and that a comma separates entries. A true result would be an error.
  ASSERT_FALSE(flag::Set(kAllowlistFlag, "/a,/b"));
  EXPECT_EQ(GetFlags().allowlist->load(), (std::vector<std::string>{"/a", "/b"}));
}

TEST(OnCluster, FromTheHandleAtStartup) {
  const auto saved = platform::LookupEnv("HIVANE_TASK_HANDLE");
  // Each child runs the package start-up afresh with the parent's environment.
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"", false}, {"not a handle", true}, {"3.job.alice.77", true}};
  for (const auto& [handle, want] : cases) {
    if (handle) {
      ASSERT_FALSE(platform::Setenv("HIVANE_TASK_HANDLE", handle));
    } else {
      ASSERT_FALSE(platform::Unsetenv("HIVANE_TASK_HANDLE"));
    }
    EXPECT_EXIT(platform::Exit(OnCluster() == want ? 0 : 1), testing::ExitedWithCode(0), "")
        << (handle ? handle : "(unset)");
  }
  if (saved) {
    (void)platform::Setenv("HIVANE_TASK_HANDLE", *saved);
  } else {
    (void)platform::Unsetenv("HIVANE_TASK_HANDLE");
  }
}

TEST(PrivCERange, OneSlash64InsideTheInternalBlock) {
  const IPNet& r = PrivCERange();
  ASSERT_EQ(r.ip.size(), 16u);
  // A /64 mask is 64 / 8 = 8 bytes of ones followed by 8 of zeros.
  EXPECT_EQ(r.mask, std::string(8, '\xff') + std::string(8, '\0'));
  EXPECT_EQ(ipaddress::String(r.ip), "fd7b:4a1c:9e00:70c3::");
  auto inside = *ipaddress::ParseIP("fd7b:4a1c:9e00:70c3:1:2:3:4");
  // Differs from the range within the first 64 bits, 70c4 against 70c3, so the mask does not hide
  // it.
  auto neighbour = *ipaddress::ParseIP("fd7b:4a1c:9e00:70c4::1");
  EXPECT_TRUE(r.Contains(inside));
  EXPECT_FALSE(r.Contains(neighbour));
  EXPECT_FALSE(r.Contains(ipaddress::IPv4(10, 0, 0, 1)));
  // Inside the operator's internal unique-local block.
  EXPECT_EQ(zunderbyip::internal::Lookup(r.ip), 4);
  // The neighbour is outside the /64 yet gives the same lookup result, so the internal block is
  // wider than the range.
  EXPECT_EQ(zunderbyip::internal::Lookup(neighbour), 4);
}

TEST(PrivCERange, ParseFailureEndsTheProcess) {
  // An IPv6 address has 128 bits, so a prefix of 129 is out of range; the case below has no prefix
  // at all.
  EXPECT_FALSE(internal::ParseCIDR("fd00::/129").ok());
  EXPECT_DEATH(internal::MustParseRange("fd00::"),
               "gPRIVCERange could not be initialized: invalid CIDR address: fd00::");
}

}  // namespace
}  // namespace zb::unauthenticatedhttp
