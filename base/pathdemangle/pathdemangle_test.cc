#include "base/pathdemangle/pathdemangle.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pathdemangle/root_gen.h"

namespace zb::pathdemangle {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(PathDemangleTest, V3) {
  const Case cases[] = {
      {"nounderscore.x", "nounderscore.x"},
      {"a_1b_0c", "a/b.c"},
      {"_x41", "A"},
      {"_u00e9t_U0001F600", "\xc3\xa9t\xf0\x9f\x98\x80"},
      {"__", "_"},
      {"_2_3_4_5_6_7_8_9_a_b_c", "*,{}[]()\" ;"},
      // A code point that is not a scalar value decodes as U+FFFD.
      {"_ud800", "\xef\xbf\xbd"},
      // Every malformed escape keeps the whole name.
      {"a_1b_", "a_1b_"},
      {"a_1_q", "a_1_q"},
      {"a_1_x4", "a_1_x4"},
      {"a_1_x4g", "a_1_x4g"},
      {"a_1_UFFFFFFFF", "a_1_UFFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(V3Demangle(c.in), c.want) << c.in;
}

TEST(PathDemangleTest, V2) {
  const Case cases[] = {
      {"root..z2fbase..z2flog", "root/base/log"},
      {"a..u00e9", "a\xc3\xa9"},
      {"a..U0001F600", "a\xf0\x9f\x98\x80"},
      // Cut short by the end: copied unchanged.
      {"a..z2", "a..z2"},
      {"a..u00", "a..u00"},
      // Not an escape letter: copied unchanged.
      {"a..b.c", "a..b.c"},
      // Bad digits, or a code point that decodes to U+FFFD, keep the name.
      {"a..z2gb", "a..z2gb"},
      {"a..ud800", "a..ud800"},
      {"a..ufffd", "a..ufffd"},
      // Plain bytes stand for the code point of their value.
      {"\xe9", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(V2Demangle(c.in), c.want) << c.in;
}

TEST(PathDemangleTest, ChoosesVersionByPrefix) {
  const std::string root = kRepoRootName;
  EXPECT_EQ(DemanglePackagePath(root + "_1base_1log"), root + "/base/log");
  EXPECT_EQ(DemanglePackagePath(root + "..z2fbase..z2flog"), root + "/base/log");
  EXPECT_EQ(DemanglePackagePath("other_base_log"), "other/base/log");
  // A third-version-looking name under another root falls to the first version.
  EXPECT_EQ(DemanglePackagePath("x_1y"), "x/1y");
}

}  // namespace
}  // namespace zb::pathdemangle
