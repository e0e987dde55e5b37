/*
 * Takes the process-wide hook from its default to a replacement and back.
 */
#include "base/taskstatus/taskstatus.h"

#include <string>

#include <gtest/gtest.h>

namespace zb::taskstatus {
namespace {

TEST(TaskStatusTest, HookReplacedAndRestored) {
  Set("ignored by the default hook");
  std::string got;
  SetHook([&](std::string_view s) { got = std::string(s); });
  Set("serving");
  EXPECT_EQ(got, "serving");
  // Also lets go of the lambda, which refers to the local got.
  SetHook(nullptr);
  Set("dropped");
  EXPECT_EQ(got, "serving");
}

}  // namespace
}  // namespace zb::taskstatus
