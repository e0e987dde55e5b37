// Aligns tab-separated columns, for stack listings and similar tables.
//
//   AlignTabs("#   f\ta.cc:1\n#   longer_name\tb.cc:2\n", 1, 8, 1, '\t')
//
// A cell is the text before a tab; the text after a line's last tab is not
// part of any column. Each column is aligned over the block of adjacent
// lines that have a cell in it: its width is the widest cell plus `padding`,
// at least `min_width`. With the pad character '\t' the width is rounded up
// to a multiple of `tab_width` and a cell is padded with as many tabs as
// reach that width, so the result lines up in any viewer with that tab
// width.
#pragma once

#include <string>
#include <string_view>

namespace zb::platform {

std::string AlignTabs(std::string_view text, int min_width, int tab_width, int padding,
                      char pad_char);

}  // namespace zb::platform
