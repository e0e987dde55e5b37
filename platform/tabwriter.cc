/*
 * Pads tab-separated text in three passes: it splits the text into lines and cells, works out the
 * cell widths column by column, then writes the lines out with padding in place of the tabs. The
 * cells are views into the caller's text, which has to stay alive until the result is built.
 */
#include "platform/tabwriter.h"

#include <algorithm>
#include <vector>

namespace zb::platform {
namespace {

struct Line {
  std::vector<std::string_view> cells;  // tab-terminated cells
  std::string_view rest;                // after the last tab
  bool newline = false;
};

// Display width: one per character, counting UTF-8 lead bytes only.
int Width(std::string_view s) {
  int n = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing, so a two-byte é counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string AlignTabs(std::string_view text, int min_width, int tab_width, int padding,
                      char pad_char) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    line.newline = end != std::string_view::npos;
    text = line.newline ? text.substr(end + 1) : std::string_view();
    size_t tab;
    while ((tab = l.find('\t')) != std::string_view::npos) {
      line.cells.push_back(l.substr(0, tab));
      l = l.substr(tab + 1);
    }
    line.rest = l;
    lines.push_back(line);
  }

  // widths[i][j]: the padded width of cell j of line i.
  std::vector<std::vector<int>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t max_cols = 0;
  for (const Line& l : lines) max_cols = std::max(max_cols, l.cells.size());
  for (size_t col = 0; col < max_cols; ++col) {
    size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].cells.size() <= col) {
        ++i;
        continue;
      }
      size_t j = i;
      int w = min_width;
      for (; j < lines.size() && lines[j].cells.size() > col; ++j) {
        w = std::max(w, Width(lines[j].cells[col]) + padding);
      }
      // Rounds up to a tab stop: 12 with tabs of 8 gives 19 / 8 * 8 = 16.
      if (pad_char == '\t' && tab_width > 0) w = (w + tab_width - 1) / tab_width * tab_width;
      for (size_t k = i; k < j; ++k) widths[k][col] = w;
      i = j;
    }
  }

  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t col = 0; col < l.cells.size(); ++col) {
      out += l.cells[col];
      const int gap = widths[i][col] - Width(l.cells[col]);
      if (pad_char == '\t') {
        // At width 16 a cell of 11 gets (5 + 7) / 8 = 1 tab, and one of 5 gets (11 + 7) / 8 = 2.
        if (tab_width > 0) out.append((gap + tab_width - 1) / tab_width, '\t');
      } else {
        // A negative gap, possible with negative `padding`, would become a huge count in append.
        out.append(std::max(gap, 0), pad_char);
      }
    }
    out += l.rest;
    if (l.newline) out += '\n';
  }
  return out;
}

}  // namespace zb::platform
