/*
 * Checks the derived values and the exact summary text of a fully stamped build. The stamps are
 * compile-time constants, so the expected values hold just for the stamps this test is built with.
 */
#include <gtest/gtest.h>

#include "base/build/build.h"

namespace zb::build {
namespace {

TEST(BuildStampedTest, Derived) {
  EXPECT_EQ(CL(), 1234);
  EXPECT_EQ(BaselineCL(), 1200);
  EXPECT_EQ(ClientStatus(), "mint");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(Time().time_since_epoch()).count(),
            1700000000);
  // 1700000000 is 22:13:20 UTC; US/Pacific is eight hours behind in November, which gives
  // 14:13:20.
  EXPECT_EQ(TimePST(), "Nov 14 2023 14:13:20 -0800");
  auto f = FENTRIX();
  ASSERT_TRUE(f.ok());
  // Quotes inside the workspace text come through unescaped.
  EXPECT_EQ(f->first, "ws \"main\"");
  EXPECT_EQ(f->second, "42");
}

TEST(BuildStampedTest, Summary) {
  EXPECT_EQ(Summary(""),
            "Built on Nov 14 2023 14:13:20 -0800 (1700000000)\n"
            " at builder@buildhost:/src/tailwick\n"
            " as //cmd/tailwick:tailwick\n"
            " with gcc 12.2 for linux/amd64\n"
            " from changelist 1234 with baseline 1200 in a mint client based on //depot/main"
            " in Fentrix workspace ws \"main\" at snapshot 42\n"
            "Build label: release-7\n"
            "Build tool: cmake 3.25\n"
            "Build target: //cmd/tailwick:tailwick\n"
            "Build id: b-7f3a\n");
}

}  // namespace
}  // namespace zb::build
