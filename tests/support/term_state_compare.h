// Compares two terminal engines through their read API: every cell and
// mark of both grids with the line attributes, the cursor, pen, modes,
// margins, character sets, saved cursor and tab stops. Cut invariance (one
// write against the same bytes cut anywhere) is judged with it.
#pragma once

#include <string>

#include <fmt/format.h>

#include "term/state.h"

namespace zelvo::testing {

inline std::string grid_difference(const term::Grid& a, const term::Grid& b, const char* name) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return fmt::format("{} size", name);
  for (int row = 0; row < a.rows(); ++row) {
    if (a.line_size(row) != b.line_size(row)) return fmt::format("{} row {} line size", name, row);
    if (a.continuation(row) != b.continuation(row)) return fmt::format("{} row {} continuation", name, row);
    for (int col = 0; col < a.cols(); ++col) {
      if (!(a.cell(row, col) == b.cell(row, col))) return fmt::format("{} cell {},{}", name, row, col);
      const auto ma = a.marks(row, col);
      const auto mb = b.marks(row, col);
      if (!std::equal(ma.begin(), ma.end(), mb.begin(), mb.end())) {
        return fmt::format("{} marks {},{}", name, row, col);
      }
    }
  }
  return "";
}

inline std::string state_difference(const term::Terminal& a, const term::Terminal& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return "size";
  if (!(a.cursor() == b.cursor())) {
    return fmt::format("cursor {},{}{} vs {},{}{}", a.cursor().row, a.cursor().col,
                       a.cursor().pending_wrap ? "+" : "", b.cursor().row, b.cursor().col,
                       b.cursor().pending_wrap ? "+" : "");
  }
  if (!(a.pen() == b.pen()) || a.protect() != b.protect()) return "pen";
  if (!(a.modes() == b.modes())) return "modes";
  if (!(a.margins() == b.margins())) return "margins";
  if (!(a.charsets() == b.charsets())) return "charsets";
  if ((a.saved() == nullptr) != (b.saved() == nullptr) || (a.saved() && !(*a.saved() == *b.saved()))) {
    return "saved cursor";
  }
  for (int col = 0; col < a.cols(); ++col) {
    if (a.tab_stop(col) != b.tab_stop(col)) return fmt::format("tab stop {}", col);
  }
  std::string d = grid_difference(a.primary(), b.primary(), "primary");
  if (d.empty()) d = grid_difference(a.alternate(), b.alternate(), "alternate");
  return d;
}

}  // namespace zelvo::testing
