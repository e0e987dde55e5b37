/*
 * Checks Parse against hand-computed results: the full position array for both name forms, the
 * offset reported for rejected names, and the behaviour around the length limit.
 */
#include "env/prodhostname/gen/prodhostname.h"

#include <string>

#include <gtest/gtest.h>

namespace zb::prodhostname::gen {
namespace {

TEST(Parse, RecordsPairs) {
  // abcdef-gh12x-y.ab.c1:8080
  //   0     6  9 11 14     20  25
  auto p = Parse("abcdef-gh12x-y.ab.c1:8080");
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The domain and port spans include their "." and ":", as in 14 to 20 for ".ab.c1". The dash
  // rules out the plain form, so (10, 11) has no end.
  const Positions want = {14, 20, 0, 11, 0, 6, 9, 11, 20, 25, 0, -1, 0, 2, 0, 14, 11, 14};
  EXPECT_EQ(*p, want);

  // Plain form: (2, 3) keeps no end, (10, 11) and (12, 13) hold the base.
  p = Parse("abc1");
  ASSERT_TRUE(p.ok());
  const Positions plain = {4, -1, 0, -1, 0, -1, 3, 4, 4, -1, 0, 4, 0, 2, 0, 4, 4, -1};
  EXPECT_EQ(*p, plain);
}

TEST(Parse, ErrorOffsets) {
  struct Case {
    std::string name;
    int offset;
  } cases[] = {
      {"", 0},
      {"ab1", 2},
      {"abc", 3},
      {"abc01", 4},
      {"abcdef-ab01", 10},
      {"abcdefghijk-ab1", 11},
      {"abcde-ab1", 5},
      {"abc1:", 5},
      {"abc1:01", 6},
      {"abc1.x-y.z:", 11},
      {"abc1:80x", 7},
      {"abc1.x_y", 6},
      {"abc\xc3\xa9"
       "1",
       3},
      {std::string("abc1\0", 5), 4},
      {"1abc1", 0},
  };
  // The offset is that of the first byte with no transition, or the length when the name ends too
  // early: "abc1:01" stops at the last 1, offset 6, and "abc" gives 3.
  for (const auto& c : cases) {
    auto p = Parse(c.name);
    ASSERT_FALSE(p.ok()) << c.name;
    const auto* pe = p.error().As<ParseError>();
    ASSERT_NE(pe, nullptr) << c.name;
    EXPECT_EQ(pe->offset, c.offset) << c.name;
    EXPECT_EQ(p.error().message(), "parse error at offset " + std::to_string(c.offset));
  }
}

TEST(Parse, Length) {
  auto p = Parse(std::string(32768, 'a'));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "input too big");
  EXPECT_EQ(p.error().As<ParseError>(), nullptr);

  // At the limit the automaton runs and offsets still fit.
  std::string longest(32766, 'a');
  // 32766 letters and one digit make exactly kMaxNameLength bytes.
  longest += "1";
  EXPECT_TRUE(Parse(longest).ok());
  p = Parse(std::string(32767, 'a'));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "parse error at offset 32767");
}

}  // namespace
}  // namespace zb::prodhostname::gen
