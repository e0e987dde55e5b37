#include "env/proxied/proxied.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::proxied {
namespace {

using platform::Background;
using platform::WithValue;

TEST(IsExempt, ReadsOnlyABooleanUnderTheKey) {
  EXPECT_FALSE(IsExempt(Background()));
  EXPECT_FALSE(IsExempt(nullptr));
  EXPECT_TRUE(IsExempt(WithValue(Background(), ExemptKey(), true)));
  EXPECT_FALSE(IsExempt(WithValue(Background(), ExemptKey(), false)));
  // The nearest value counts.
  EXPECT_FALSE(IsExempt(WithValue(WithValue(Background(), ExemptKey(), true), ExemptKey(), false)));

  // Another type under the key is no mark.
  const void* key = ExemptKey();
  EXPECT_FALSE(IsExempt(WithValue(Background(), key, std::any(std::string("true")))));
  EXPECT_FALSE(IsExempt(WithValue(Background(), key, std::any(1))));

  // A key with the same text is another key.
  static const contextKey other("exempt_from_dependency_control_checks");
  EXPECT_FALSE(IsExempt(WithValue(Background(), &other, true)));
}

}  // namespace
}  // namespace zb::proxied
