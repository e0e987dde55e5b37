/*
 * Checks what an unstamped build reports: fallback texts, change numbers of 0, and a summary
 * without baseline, workspace or label parts.
 */
#include <gtest/gtest.h>

#include "base/build/build.h"

namespace zb::build {
namespace {

TEST(BuildUnstampedTest, FallbacksApply) {
  const Stamps& s = GetStamps();
  EXPECT_EQ(s.timestamp, "0");
  EXPECT_EQ(s.location, "redacted@redacted:.");
  EXPECT_EQ(s.target, "unknown");
  EXPECT_EQ(s.client_status, "unknown");
  // This stamp has no fallback; CL turns the empty text into 0.
  EXPECT_EQ(s.changelist, "");
  EXPECT_EQ(CL(), 0);
  EXPECT_EQ(BaselineCL(), 0);
  EXPECT_EQ(ClientStatus(), "unknown");
  EXPECT_EQ(Time().time_since_epoch().count(), 0);
  auto f = FENTRIX();
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "no FENTRIX information available");
}

TEST(BuildUnstampedTest, Summary) {
  // Second 0 is midnight UTC on 1 January 1970, eight hours later than Pacific time.
  EXPECT_EQ(TimePST(), "Dec 31 1969 16:00:00 -0800");
  EXPECT_EQ(ClientInfo(), "changelist 0 in a unknown client based on redacted");
  // The empty toolchain version leaves two spaces after gcc.
  EXPECT_EQ(Summary("> "),
            "> Built on Dec 31 1969 16:00:00 -0800 (0)\n"
            ">  at redacted@redacted:.\n"
            ">  as unknown\n"
            ">  with gcc  for linux/amd64\n"
            ">  from changelist 0 in a unknown client based on redacted\n"
            "> Build tool: unknown\n"
            "> Build target: unknown\n"
            "> Build id: unknown\n");
}

}  // namespace
}  // namespace zb::build
