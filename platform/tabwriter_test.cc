#include "platform/tabwriter.h"

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(AlignTabs, Columns) {
  const struct {
    const char* in;
    int min_width;
    char pad;
    const char* out;
  } cases[] = {
      // Tabs: the widest cell (11 + 1 padding) rounds up to 16.
      {"#   f\ta.cc:1\n#   longer_name\tb.cc:2\n", 1, '\t',
       "#   f\t\ta.cc:1\n#   longer_name\tb.cc:2\n"},
      // A cell of exactly 8 needs the padding: the column is 16 wide, one tab
      // past the cell.
      {"12345678\tx\nab\ty\n", 1, '\t', "12345678\tx\nab\t\ty\n"},
      {"a\tb\n", 1, '.', "a.b\n"},
      {"a\tb\nlong\tc\n", 1, ' ', "a    b\nlong c\n"},
      // A line without the column ends the block.
      {"a\tb\nno tab\nlonger\tc", 1, ' ', "a b\nno tab\nlonger c"},
      {"a\t\tb\n", 4, ' ', "a       b\n"},
      {"", 1, '\t', ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AlignTabs(c.in, c.min_width, 8, 1, c.pad), c.out) << c.in;
}

}  // namespace
}  // namespace zb::platform
