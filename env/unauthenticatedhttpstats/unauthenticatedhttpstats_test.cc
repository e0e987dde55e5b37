/*
 * Pins the text of each verdict, the numeric fallback for a value outside the enum, and that %v
 * prints the same name as String.
 */
#include "env/unauthenticatedhttpstats/unauthenticatedhttpstats.h"

#include <gtest/gtest.h>

#include "platform/fmt.h"

namespace zb::unauthenticatedhttpstats {
namespace {

TEST(Verdict, Names) {
  EXPECT_EQ(String(Allowed), "allowed");
  EXPECT_EQ(String(Disallowed), "disallowed");
  EXPECT_EQ(String(Blocked), "blocked");
  EXPECT_EQ(String(static_cast<Verdict>(3)), "Verdict(3)");
  EXPECT_EQ(platform::Sprintf("%v", Blocked), "blocked");
}

}  // namespace
}  // namespace zb::unauthenticatedhttpstats
