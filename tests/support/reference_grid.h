// ReferenceGrid: the terminal grid kept as plainly as it can be, each row a
// vector of cells in place, each cell's marks a vector beside it, every
// operation done cell by cell through a copy. It shares no code with
// term::Grid (only the cell type both hold) and judges it: the unit test
// and the fuzz target run the same operations, decoded from bytes by
// `run_grid_ops`, on both and compare them after every step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "term/grid.h"

namespace zelvo::testing {

class ReferenceGrid {
 public:
  struct Place {
    term::Cell cell;
    std::vector<uint32_t> marks;
  };
  struct Line {
    std::vector<Place> places;
    term::LineSize size = term::LineSize::kNormal;
    bool continuation = false;
  };

  ReferenceGrid(int rows, int cols, const term::Cell& blank) { resize(rows, cols, blank); }

  int rows() const { return static_cast<int>(lines_.size()); }
  int cols() const { return cols_; }
  const Line& line(int row) const { return lines_[static_cast<size_t>(row)]; }
  const Place& place(int row, int col) const { return line(row).places[static_cast<size_t>(col)]; }

  void write(int row, int col, const term::Cell& cell) { at(row, col) = Place{cell, {}}; }
  void write_wide(int row, int col, const term::Cell& cell) {
    at(row, col) = Place{cell, {}};
    at(row, col + 1) = Place{term::Cell{term::kRightHalf, cell.pen}, {}};
  }
  void add_mark(int row, int col, uint32_t mark) {
    auto& marks = at(row, col).marks;
    if (marks.size() < static_cast<size_t>(term::kMaxMarks)) marks.push_back(mark);
  }
  void fill(term::Rect rect, const term::Cell& cell, bool spare_protected) {
    for (int row = rect.start_row; row < rect.end_row; ++row) {
      for (int col = rect.start_col; col < rect.end_col; ++col) {
        if (spare_protected && at(row, col).cell.pen.attrs.protect) continue;
        at(row, col) = Place{cell, {}};
      }
    }
  }
  // Every place of the rect takes what stood n rows below it (above when
  // n < 0) in the rect before, or `blank` where that is outside.
  void scroll_up(term::Rect rect, int n, const term::Cell& blank) {
    const std::vector<Line> before = lines_;
    const bool whole_width = rect.start_col == 0 && rect.end_col == cols_;
    for (int row = rect.start_row; row < rect.end_row; ++row) {
      const long from = static_cast<long>(row) + n;
      const bool inside = from >= rect.start_row && from < rect.end_row;
      for (int col = rect.start_col; col < rect.end_col; ++col) {
        at(row, col) = inside ? before[static_cast<size_t>(from)].places[static_cast<size_t>(col)]
                              : Place{blank, {}};
      }
      if (whole_width) {
        lines_[static_cast<size_t>(row)].size =
            inside ? before[static_cast<size_t>(from)].size : term::LineSize::kNormal;
        lines_[static_cast<size_t>(row)].continuation =
            inside && before[static_cast<size_t>(from)].continuation;
      }
    }
  }
  void scroll_left(term::Rect rect, int n, const term::Cell& blank) {
    const std::vector<Line> before = lines_;
    for (int row = rect.start_row; row < rect.end_row; ++row) {
      for (int col = rect.start_col; col < rect.end_col; ++col) {
        const long from = static_cast<long>(col) + n;
        const bool inside = from >= rect.start_col && from < rect.end_col;
        at(row, col) = inside ? before[static_cast<size_t>(row)].places[static_cast<size_t>(from)]
                              : Place{blank, {}};
      }
    }
  }
  void resize(int rows, int cols, const term::Cell& blank) {
    lines_.resize(static_cast<size_t>(rows));
    for (Line& line : lines_) line.places.resize(static_cast<size_t>(cols), Place{blank, {}});
    cols_ = cols;
  }
  void set_line_size(int row, term::LineSize size) { lines_[static_cast<size_t>(row)].size = size; }
  void set_continuation(int row, bool continued) {
    lines_[static_cast<size_t>(row)].continuation = continued;
  }

 private:
  Place& at(int row, int col) {
    return lines_[static_cast<size_t>(row)].places[static_cast<size_t>(col)];
  }

  std::vector<Line> lines_;
  int cols_ = 0;
};

inline std::string describe(const term::Cell& cell) {
  uint32_t words[4];
  static_assert(sizeof words == sizeof cell);
  std::memcpy(words, &cell, sizeof words);
  return fmt::format("U+{:X} fg {:08x} bg {:08x} attrs {:08x}", words[0], words[1], words[2],
                     words[3]);
}

// The first difference between the grid and the reference, or "" when
// every cell, mark and line attribute agree (the grid read both ways: cell
// by cell and row by row).
inline std::string grid_difference(const term::Grid& grid, const ReferenceGrid& reference) {
  if (grid.rows() != reference.rows() || grid.cols() != reference.cols()) {
    return fmt::format("size {}x{}, reference {}x{}", grid.rows(), grid.cols(), reference.rows(),
                       reference.cols());
  }
  for (int row = 0; row < grid.rows(); ++row) {
    const term::RowView view = grid.row(row);
    const auto& line = reference.line(row);
    if (view.line_size != line.size || view.continuation != line.continuation ||
        grid.line_size(row) != line.size || grid.continuation(row) != line.continuation) {
      return fmt::format("row {}: line attributes differ", row);
    }
    for (int col = 0; col < grid.cols(); ++col) {
      const auto& place = reference.place(row, col);
      const term::Cell cell = grid.cell(row, col);
      const auto marks = grid.marks(row, col);
      if (!(cell == place.cell) || !(view.at(col) == cell)) {
        return fmt::format("row {} col {}: {}, reference {}", row, col, describe(cell),
                           describe(place.cell));
      }
      if (!std::equal(marks.begin(), marks.end(), place.marks.begin(), place.marks.end())) {
        return fmt::format("row {} col {}: {} marks, reference {}", row, col, marks.size(),
                           place.marks.size());
      }
    }
  }
  return "";
}

// Operations decoded from bytes (from a fuzzer or a seeded generator):
// each a byte naming it, then its operands. Values come from small sets so
// that equal cells, and so uniform rows, are common; sizes include 1 and
// 1024, rectangles are often whole-width or nearly.
class GridOpDecoder {
 public:
  explicit GridOpDecoder(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool done() const { return at_ >= bytes_.size(); }
  uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  // A number in [0, n).
  int below(int n) {
    const int high = byte();
    return (high << 8 | byte()) % n;
  }
  term::Cell cell() {
    static constexpr uint32_t kChars[] = {0, 'a', 'b', ' ', 0x4E00, 0x10FFFF, 'E', 0};
    const uint8_t b = byte();
    term::Cell cell;
    cell.ch = kChars[b & 7];
    const unsigned pen = b >> 3;
    cell.pen.attrs.bold = pen & 1;
    cell.pen.attrs.protect = (pen >> 1) & 1;
    cell.pen.attrs.underline = (pen >> 2) & 3;
    if ((pen & 0x10) != 0) cell.pen.bg = term::Color::indexed(static_cast<uint8_t>(pen));
    if ((pen & 0x18) == 0x18) cell.pen.fg = term::Color::rgb(1, 2, static_cast<uint8_t>(pen));
    return cell;
  }
  // A size with 1 and 1024 likely; the area stays small enough for a
  // fuzzer to compare every cell after every step.
  std::pair<int, int> size() {
    static constexpr int kSizes[] = {1, 2, 3, 5, 8, 24, 80, 1024};
    const uint8_t b = byte();
    int rows = kSizes[b & 7];
    const int cols = kSizes[(b >> 3) & 7];
    if (rows * cols > 1024 * 8) rows = 8;
    return {rows, cols};
  }
  term::Rect rect(int rows, int cols) {
    term::Rect rect;
    rect.start_row = below(rows);
    rect.end_row = rect.start_row + 1 + below(rows - rect.start_row);
    switch (byte() % 3) {
      case 0:  // whole width
        rect.start_col = 0;
        rect.end_col = cols;
        break;
      case 1:  // left and right margins near the edges
        rect.start_col = below(cols / 8 + 1);
        rect.end_col = cols - below(cols / 8 + 1);
        if (rect.end_col <= rect.start_col) rect.end_col = rect.start_col + 1;
        break;
      default:
        rect.start_col = below(cols);
        rect.end_col = rect.start_col + 1 + below(cols - rect.start_col);
        break;
    }
    return rect;
  }
  // Mostly a few rows or columns either way, sometimes far past any size.
  int amount() {
    const auto b = static_cast<int8_t>(byte());
    return (b & 0x40) != 0 ? b * 9 : b % 5;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Applies the operations `bytes` decode to a grid and a reference of
// `rows` x `cols`, comparing them and checking the grid's invariants after
// every step; returns the first difference, or "". Without `resizes`, the
// size stays as given.
inline std::string run_grid_ops(std::span<const uint8_t> bytes, int rows, int cols,
                                bool resizes = true) {
  GridOpDecoder in(bytes);
  const term::Cell first_blank = in.cell();
  term::Grid grid(rows, cols, first_blank);
  ReferenceGrid reference(rows, cols, first_blank);
  static constexpr uint32_t kMarks[] = {0x301, 0x302, 0x20DD, 0x10FFFF};
  for (int step = 0; !in.done(); ++step) {
    const int kind = in.byte() % 12;
    const int row = in.below(grid.rows());
    const int col = in.below(grid.cols());
    switch (kind) {
      case 0:
      case 1: {
        const term::Cell cell = in.cell();
        grid.write(row, col, cell);
        reference.write(row, col, cell);
        break;
      }
      case 2: {
        if (grid.cols() < 2) break;
        const int left = std::min(col, grid.cols() - 2);
        const term::Cell cell = in.cell();
        grid.write_wide(row, left, cell);
        reference.write_wide(row, left, cell);
        break;
      }
      case 3: {
        const uint32_t mark = kMarks[in.byte() & 3];
        grid.add_mark(row, col, mark);
        reference.add_mark(row, col, mark);
        break;
      }
      case 4:
      case 5: {
        const term::Rect rect = in.rect(grid.rows(), grid.cols());
        const term::Cell cell = in.cell();
        if (kind == 4) {
          grid.fill(rect, cell);
        } else {
          grid.fill_unprotected(rect, cell);
        }
        reference.fill(rect, cell, kind == 5);
        break;
      }
      case 6:
      case 7: {
        const term::Rect rect = in.rect(grid.rows(), grid.cols());
        const int n = in.amount();
        const term::Cell blank = in.cell();
        if (kind == 6) {
          grid.scroll_up(rect, n, blank);
          reference.scroll_up(rect, n, blank);
        } else {
          grid.scroll_left(rect, n, blank);
          reference.scroll_left(rect, n, blank);
        }
        break;
      }
      case 8: {
        if (!resizes) break;
        const auto [new_rows, new_cols] = in.size();
        const term::Cell blank = in.cell();
        grid.resize(new_rows, new_cols, blank);
        reference.resize(new_rows, new_cols, blank);
        break;
      }
      case 11: {
        // A run of printable ASCII, written cell by cell in the reference.
        std::vector<uint8_t> text(static_cast<size_t>(1 + in.below(grid.cols() - col)));
        for (uint8_t& ch : text) ch = static_cast<uint8_t>(0x20 + in.byte() % 0x5F);
        const term::Pen pen = in.cell().pen;
        grid.write_run(row, col, text.data(), static_cast<int>(text.size()), pen);
        for (size_t i = 0; i < text.size(); ++i) {
          reference.write(row, col + static_cast<int>(i), term::Cell{text[i], pen});
        }
        break;
      }
      case 9: {
        const auto size = static_cast<term::LineSize>(in.byte() & 3);
        grid.set_line_size(row, size);
        reference.set_line_size(row, size);
        break;
      }
      default: {
        const bool continued = (in.byte() & 1) != 0;
        grid.set_continuation(row, continued);
        reference.set_continuation(row, continued);
        break;
      }
    }
    grid.check_invariants();
    std::string difference = grid_difference(grid, reference);
    if (!difference.empty()) return fmt::format("step {} (operation {}): {}", step, kind, difference);
  }
  return "";
}

}  // namespace zelvo::testing
