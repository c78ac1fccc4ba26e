// The redraw's round trip as a client sees it: a terminal's redraw fed to
// a fresh engine of the same size (after "\e[?1049h" when the terminal is
// on its alternate screen, as the caller sends it) must give the same
// state, and the same further output fed to both must then give the same
// states again.
//
// Where standard sequences cannot carry a field (term/render.h lists
// them), that field alone is compared loosely:
//   - cells are compared as a terminal shows them: a wide character that
//     has no room as an erased cell in its pen; a right half (which a
//     terminal clears with its character, so one left behind is drawn as
//     an erased cell) matches a right half or an erased cell in any pen;
//     the hidden half of a double-width row and the continuation flags are
//     not compared;
//   - a wide character cut at the row's end (by an insertion or a resize):
//     the further output is not compared (moved left, it would show);
//   - a size of 0 draws no cells;
//   - the primary screen behind the alternate one is not drawn: once the
//     further output leaves the alternate screen, the states are not
//     compared after it (what follows lands on other cells, in rows of
//     other sizes);
//   - a saved cursor past the screen's edge is compared as its restore
//     brings it inside;
//   - a cursor (or saved cursor) where CUP cannot put it, or with a wrap
//     pending where drawing cannot leave one, and double-width rows with
//     left/right margins on: that field is not compared, and neither is
//     any further output, which lands elsewhere.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

#include "term/render.h"
#include "term/state.h"
#include "term/width.h"

namespace zelvo::testing {

struct RoundTripLimits {
  bool cells = true;           // the active grid's cells
  bool cursor = true;          // the cursor's position and pending wrap
  bool saved_cursor = true;    // the saved cursor's position and pending wrap
  bool further = true;         // the states after the same further output
  std::string why;             // what was left out, for the failure message
};

namespace round_trip_detail {

inline int row_width(const term::Grid& grid, int row) {
  return grid.line_size(row) == term::LineSize::kNormal ? grid.cols() : std::max(1, grid.cols() / 2);
}

inline bool glyph(const term::Cell& cell) { return cell.ch != 0 && !cell.right_half(); }

inline int glyph_width(const term::Cell& cell) {
  return glyph(cell) ? term::width(static_cast<char32_t>(cell.ch)) : 0;
}

// A cell as a terminal shows it (see the header's comment); right halves
// are left to same_cell.
inline term::Cell shown(const term::Grid& grid, int row, int col) {
  const term::Cell cell = grid.cell(row, col);
  const int width = row_width(grid, row);
  term::Cell erased{0, cell.pen};
  erased.pen.attrs.protect = 0;
  if (glyph(cell) && (glyph_width(cell) < 1 || (glyph_width(cell) == 2 && col + 1 >= width))) return erased;
  return cell;
}

// Whether drawing can leave the cursor at `at` with a wrap pending: only
// after what stands at the row's end.
inline bool pending_drawable(const term::Grid& grid, const term::Cursor& at, int left_bound) {
  const int width = row_width(grid, at.row);
  const term::Cell cell = grid.cell(at.row, at.col);
  if (at.col == width - 2) {
    return glyph_width(cell) == 2 && grid.cell(at.row, at.col + 1).right_half();
  }
  if (at.col != width - 1) return false;
  if (cell.ch == 0) return true;
  if (cell.right_half()) {
    return at.col >= 1 && at.col - 1 >= left_bound && glyph_width(grid.cell(at.row, at.col - 1)) == 2 &&
           grid.marks(at.row, at.col - 1).empty();
  }
  return glyph_width(cell) == 1;
}

inline term::SavedCursor saved_of(const term::Terminal& t) {
  term::SavedCursor saved = t.saved() ? *t.saved() : term::SavedCursor{};
  term::Cursor& at = saved.cursor;
  if (at.row >= t.rows() || at.col >= t.cols()) {
    at = term::Cursor{std::min(at.row, t.rows() - 1), std::min(at.col, t.cols() - 1), false};
  }
  return saved;
}

inline std::string cursor_text(const term::Cursor& c) {
  return fmt::format("{},{}{}", c.row, c.col, c.pending_wrap ? "+" : "");
}

// A right half is no cell of its own: a terminal clears it with its
// character, so one left behind shows as an erased cell, and either side
// holding one matches a right half or an erased cell, in any pen.
inline bool same_cell(const term::Cell& a, const term::Cell& b) {
  if (a.right_half() || b.right_half()) return (a.right_half() || a.ch == 0) && (b.right_half() || b.ch == 0);
  return a == b;
}

inline std::string grid_difference(const term::Grid& a, const term::Grid& b) {
  for (int row = 0; row < a.rows(); ++row) {
    if (a.line_size(row) != b.line_size(row)) return fmt::format("row {} line size", row);
    for (int col = 0; col < row_width(a, row); ++col) {
      if (!same_cell(shown(a, row, col), shown(b, row, col))) {
        return fmt::format("cell {},{}: {:x} vs {:x}", row, col, a.cell(row, col).ch, b.cell(row, col).ch);
      }
      if (!glyph(shown(a, row, col))) continue;
      const auto ma = a.marks(row, col);
      const auto mb = b.marks(row, col);
      if (!std::equal(ma.begin(), ma.end(), mb.begin(), mb.end())) return fmt::format("marks {},{}", row, col);
    }
  }
  return "";
}

// Whether the hidden halves of double-width rows agree: when they do not,
// a later change of the row's size shows different cells.
inline bool hidden_equal(const term::Grid& a, const term::Grid& b) {
  for (int row = 0; row < a.rows(); ++row) {
    for (int col = row_width(a, row); col < a.cols(); ++col) {
      if (!(a.cell(row, col) == b.cell(row, col))) return false;
    }
  }
  return true;
}

}  // namespace round_trip_detail

// What the redraw of `a` cannot carry.
inline RoundTripLimits limits_of(const term::Terminal& a) {
  using namespace round_trip_detail;
  RoundTripLimits limits;
  const term::Grid& grid = a.grid();
  const term::Margins& m = a.margins();
  const bool lrm = a.modes().left_right_margins;
  const int left = lrm ? m.left : 0;
  const int right = lrm ? m.right : a.cols();
  auto drop = [&](bool& field, const char* why) {
    field = false;
    limits.further = false;
    limits.why += why;
  };
  if (a.asked_rows() == 0 || a.asked_cols() == 0) {
    drop(limits.cells, "size 0; ");
    drop(limits.cursor, "");
    drop(limits.saved_cursor, "");
    return limits;
  }
  for (int row = 0; lrm && row < a.rows() && limits.cells; ++row) {
    if (grid.line_size(row) != term::LineSize::kNormal) drop(limits.cells, "double width with DECLRMM; ");
  }
  for (int row = 0; row < a.rows() && limits.further; ++row) {
    const int width = row_width(grid, row);
    if (glyph_width(grid.cell(row, width - 1)) != 2) continue;
    limits.further = false;  // shown erased: moved left, it would show
    limits.why += "a wide character cut at the row's end; ";
  }
  const term::Cursor& at = a.cursor();
  if (a.modes().origin && (at.row < m.top || at.row >= m.bottom || at.col < left || at.col >= right)) {
    drop(limits.cursor, "cursor outside the margins in origin mode; ");
  } else if (!a.modes().origin && at.col >= row_width(grid, at.row)) {
    drop(limits.cursor, "cursor past a double-width row; ");
  } else if (at.pending_wrap && !pending_drawable(grid, at, a.modes().origin ? left : 0)) {
    drop(limits.cursor, "pending wrap not after the row's end; ");
  }
  const term::SavedCursor saved = saved_of(a);
  if (!saved.origin && saved.cursor.col >= row_width(grid, saved.cursor.row)) {
    drop(limits.saved_cursor, "saved cursor past a double-width row; ");
  } else if (saved.cursor.pending_wrap && !pending_drawable(grid, saved.cursor, 0)) {
    drop(limits.saved_cursor, "saved pending wrap not after the row's end; ");
  }
  return limits;
}

// A fresh engine of a's asked size, fed the redraw as the caller sends it.
inline std::unique_ptr<term::Terminal> redrawn(const term::Terminal& a) {
  auto b = std::make_unique<term::Terminal>(a.asked_rows(), a.asked_cols());
  std::string bytes = a.modes().alternate_screen ? "\x1b[?1049h" : "";
  term::render(a, bytes);
  b->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return b;
}

// "" when `b` shows what `a` does within `limits`; else what differs.
inline std::string round_trip_difference(const term::Terminal& a, const term::Terminal& b,
                                         const RoundTripLimits& limits) {
  using namespace round_trip_detail;
  if (a.rows() != b.rows() || a.cols() != b.cols()) return "size";
  if (limits.cursor && !(a.cursor() == b.cursor())) {
    return "cursor " + cursor_text(a.cursor()) + " vs " + cursor_text(b.cursor());
  }
  if (!(a.pen() == b.pen()) || a.protect() != b.protect()) return "pen";
  if (!(a.modes() == b.modes())) return "modes";
  if (!(a.margins() == b.margins())) return "margins";
  if (!(a.charsets() == b.charsets())) return "charsets";
  term::SavedCursor sa = saved_of(a);
  term::SavedCursor sb = saved_of(b);
  if (!limits.saved_cursor) sa.cursor = sb.cursor = term::Cursor{};
  if (!(sa == sb)) return "saved cursor " + cursor_text(sa.cursor) + " vs " + cursor_text(sb.cursor);
  for (int col = 0; col < a.cols(); ++col) {
    if (a.tab_stop(col) != b.tab_stop(col)) return fmt::format("tab stop {}", col);
  }
  if (!limits.cells) return "";
  return grid_difference(a.grid(), b.grid());
}

// Checks the round trip of `a` at this point, then feeds `further` to both
// `a` and the redrawn engine and checks again. Returns "" or what differs
// (with the stage), and sets `limited` when the further output could not
// be compared.
//
// A write may end inside a sequence or a character, which the next one
// completes: that is the parser's state, not the screen's, and no redraw
// carries it. `a` is first given a CAN, which ends whatever is open (a
// character cut short shows as U+FFFD).
inline std::string check_round_trip(term::Terminal& a, const std::string& further, bool* limited = nullptr) {
  const uint8_t cancel = 0x18;
  a.feed(&cancel, 1);
  const RoundTripLimits limits = limits_of(a);
  auto b = redrawn(a);
  b->check_invariants();
  std::string d = round_trip_difference(a, *b, limits);
  if (!d.empty()) return "redraw: " + d + " (limits: " + limits.why + ")";
  if (limited) *limited = !limits.further;
  if (!limits.further) return "";
  RoundTripLimits after;
  after.cells = round_trip_detail::hidden_equal(a.grid(), b->grid());
  const bool was_alternate = a.modes().alternate_screen;
  const auto* bytes = reinterpret_cast<const uint8_t*>(further.data());
  a.feed(bytes, further.size());
  b->feed(bytes, further.size());
  b->check_invariants();
  // The primary screen behind an alternate one is not drawn: once it is
  // back, what follows lands on different cells, rows of other sizes.
  if (was_alternate && !(a.modes().alternate_screen && b->modes().alternate_screen)) return "";
  d = round_trip_difference(a, *b, after);
  return d.empty() ? "" : "after further output: " + d;
}

}  // namespace zelvo::testing
