#include "term/grid.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "term/check.h"

namespace zelvo::term {

namespace {

// Moves data[start, end) left by n (right when n < 0), |n| < end - start,
// and sets what it leaves to `blank`.
template <typename T>
void shift_range(T* data, int start, int end, int n, const T& blank) {
  if (n > 0) {
    std::copy(data + start + n, data + end, data + start);
    std::fill(data + end - n, data + end, blank);
  } else {
    std::copy_backward(data + start, data + end + n, data + end);
    std::fill(data + start, data + start - n, blank);
  }
}

[[maybe_unused]] bool drawable(const Cell& cell) { return cell.ch <= kMaxCodePoint; }

// std::fill for cells, four at a time: a fill is what materialising a row
// and most erases come to. The last four go over cells filled already,
// and fewer than four are filled with no branch on how many.
void fill_cells(Cell* first, Cell* last, const Cell& value) {
  const Cell v = value;
  const ptrdiff_t n = last - first;
  if (n < 4) {
    if (n > 0) first[0] = first[n / 2] = last[-1] = v;
    return;
  }
  for (; last - first > 4; first += 4) {
    first[0] = v;
    first[1] = v;
    first[2] = v;
    first[3] = v;
  }
  last[-4] = last[-3] = last[-2] = last[-1] = v;
}

}  // namespace

Grid::Grid(int rows, int cols, const Cell& blank) : cols_(cols), spare_(std::make_unique<Row>()) {
  TERM_CHECK(rows >= kMinRows && rows <= kMaxRows && cols >= kMinCols && cols <= kMaxCols);
  TERM_CHECK(drawable(blank));
  set_row_count(rows, blank);
}

// The rows kept move to a new block, in their order on the screen; new
// ones are `blank`.
void Grid::set_row_count(int rows, const Cell& blank) {
  auto storage = std::make_unique<Row[]>(static_cast<size_t>(rows));
  const int keep = std::min(rows, this->rows());
  for (int row = 0; row < keep; ++row) storage[static_cast<size_t>(row)] = std::move(at(row));
  for (int row = keep; row < rows; ++row) set_uniform(storage[static_cast<size_t>(row)], blank);
  storage_ = std::move(storage);
  rows_.resize(static_cast<size_t>(rows));
  for (size_t row = 0; row < rows_.size(); ++row) rows_[row] = &storage_[row];
  top_ = 0;
}

Cell Grid::cell(int row, int col) const {
  TERM_CHECK(row >= 0 && row < rows() && col >= 0 && col < cols_);
  const Row& r = at(row);
  return r.uniform ? r.value : r.cells[static_cast<size_t>(col)];
}

std::span<const uint32_t> Grid::marks(int row, int col) const {
  TERM_CHECK(row >= 0 && row < rows() && col >= 0 && col < cols_);
  const Row& r = at(row);
  if (!r.marks) return {};
  const Marks& marks = r.marks[static_cast<size_t>(col)];
  const auto count = std::find(marks.begin(), marks.end(), 0u) - marks.begin();
  return {marks.data(), static_cast<size_t>(count)};
}

RowView Grid::row(int row) const {
  TERM_CHECK(row >= 0 && row < rows());
  const Row& r = at(row);
  return RowView{r.uniform, r.value, r.uniform ? nullptr : r.cells.get(), r.line_size,
                 r.continuation};
}

void Grid::write(int row, int col, const Cell& cell) {
  TERM_CHECK(row >= 0 && row < rows() && col >= 0 && col < cols_);
  TERM_CHECK(drawable(cell));
  Row& r = at(row);
  if (r.uniform && r.value == cell) return;
  cells_for(r, col, col + 1)[col] = cell;
  clear_marks(r, col, col + 1);
  r.may_protect = r.may_protect || cell.pen.attrs.protect;
}

void Grid::write_wide(int row, int col, const Cell& cell) {
  TERM_CHECK(row >= 0 && row < rows() && col >= 0 && col + 1 < cols_);
  TERM_CHECK(drawable(cell));
  Row& r = at(row);
  Cell* cells = cells_for(r, col, col + 2);
  cells[col] = cell;
  cells[col + 1] = Cell{kRightHalf, cell.pen};
  clear_marks(r, col, col + 2);
  r.may_protect = r.may_protect || cell.pen.attrs.protect;
}

void Grid::add_mark(int row, int col, uint32_t mark) {
  TERM_CHECK(row >= 0 && row < rows() && col >= 0 && col < cols_);
  TERM_CHECK(mark != 0 && mark <= kMaxCodePoint);
  Row& r = at(row);
  materialise(r);
  Marks& marks = marks_of(r)[col];
  const auto free = std::find(marks.begin(), marks.end(), 0u);
  if (free != marks.end()) *free = mark;
}

// Erases of the whole screen come in storms: a whole-width fill goes
// round the ring without a call per row.
void Grid::fill(Rect rect, const Cell& cell) {
  check_rect(rect);
  TERM_CHECK(drawable(cell));
  const bool whole_width = rect.start_col == 0 && rect.end_col == cols_;
  size_t at = slot(rect.start_row);
  for (int row = rect.start_row; row < rect.end_row; ++row) {
    Row& r = *rows_[at];
    if (whole_width) {
      set_uniform(r, cell);
    } else {
      fill_cols(r, rect.start_col, rect.end_col, cell);
    }
    if (++at == rows_.size()) at = 0;
  }
}

void Grid::fill_unprotected(Rect rect, const Cell& cell) {
  check_rect(rect);
  TERM_CHECK(drawable(cell));
  size_t at = slot(rect.start_row);
  for (int row = rect.start_row; row < rect.end_row; ++row) {
    fill_unprotected_cols(*rows_[at], rect.start_col, rect.end_col, cell);
    if (++at == rows_.size()) at = 0;
  }
}

// The whole screen turns by where the ring starts; a stretch of it once
// the ring starts at rows_[0].
inline void Grid::rotate_rows(Rect rect, int n) {
  if (rect.start_row == 0 && rect.end_row == rows()) {
    top_ = slot(n > 0 ? n : rows() + n);
  } else {
    std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(top_), rows_.end());
    top_ = 0;
    const auto first = rows_.begin() + rect.start_row;
    const auto last = rows_.begin() + rect.end_row;
    std::rotate(first, n > 0 ? first + n : last + n, last);
  }
}

// Whole-width rectangles turn their row pointers. Narrower ones move cells
// row by row, whichever of the rectangle and what lies beside it in the
// same rows is narrower: when the margins leave little outside, the rows
// are turned and the edges outside the margins put back.
void Grid::scroll_up(Rect rect, int n, const Cell& blank) {
  check_rect(rect);
  TERM_CHECK(drawable(blank));
  if (n == 0) return;
  const int height = rect.end_row - rect.start_row;
  const int inside = rect.end_col - rect.start_col;
  const bool whole_width = inside == cols_;
  // What the rows leave behind: all of `rect` when they all move out.
  int start = rect.start_row;
  int end = rect.end_row;
  if (n < height && n > -height) {
    if (whole_width) {
      rotate_rows(rect, n);
    } else if (inside <= cols_ - inside) {
      move_inside(rect, n);
    } else {
      rotate_keeping_edges(rect, n);
    }
    start = n > 0 ? rect.end_row - n : rect.start_row;
    end = n > 0 ? rect.end_row : rect.start_row - n;
  }
  for (int row = start; row < end; ++row) {
    Row& r = at(row);
    if (whole_width) {
      set_uniform(r, blank);
      r.line_size = LineSize::kNormal;
      r.continuation = false;
    } else {
      fill_cols(r, rect.start_col, rect.end_col, blank);
    }
  }
}

void Grid::scroll_left(Rect rect, int n, const Cell& blank) {
  check_rect(rect);
  TERM_CHECK(drawable(blank));
  if (n == 0) return;
  const int width = rect.end_col - rect.start_col;
  if (n >= width || n <= -width) {
    fill(rect, blank);
    return;
  }
  for (int row = rect.start_row; row < rect.end_row; ++row) {
    shift_cols(at(row), rect.start_col, rect.end_col, n, blank);
  }
}

void Grid::resize(int rows, int cols, const Cell& blank) {
  TERM_CHECK(rows >= kMinRows && rows <= kMaxRows && cols >= kMinCols && cols <= kMaxCols);
  TERM_CHECK(drawable(blank));
  if (rows != this->rows()) set_row_count(rows, blank);
  if (cols != cols_) {
    // The rows added above are uniform with `blank`: they only give up
    // cells they do not have.
    for (Row* row : rows_) resize_row(*row, cols, blank);
    // The spare row's cells are of the old width.
    spare_->cells.reset();
    spare_->marks.reset();
    cols_ = cols;
  }
}

void Grid::check_rect([[maybe_unused]] const Rect& rect) const {
  TERM_CHECK(rect.start_row >= 0 && rect.start_row < rect.end_row && rect.end_row <= rows());
  TERM_CHECK(rect.start_col >= 0 && rect.start_col < rect.end_col && rect.end_col <= cols_);
}

void Grid::set_uniform(Row& row, const Cell& value) const {
  row.uniform = true;
  row.value = value;
  row.marks.reset();
  row.may_protect = value.pen.attrs.protect;
}

// Only the cells that do not hold the value already are filled: when the
// row's cells were last the same value, those outside the dirty range.
void Grid::materialise(Row& row, int hole_start, int hole_end) const {
  if (!row.uniform) return;
  if (!row.cells) {
    row.cells = std::make_unique_for_overwrite<Cell[]>(static_cast<size_t>(cols_));
    row.dirty_start = 0;
    row.dirty_end = static_cast<uint16_t>(cols_);
  }
  if (!(row.base == row.value)) {
    row.base = row.value;
    row.dirty_start = 0;
    row.dirty_end = static_cast<uint16_t>(cols_);
  }
  Cell* const cells = row.cells.get();
  const int dirty_start = row.dirty_start;
  const int dirty_end = row.dirty_end;
  const bool hole = hole_start < hole_end;
  if (!hole) hole_start = hole_end = dirty_end;
  fill_cells(cells + dirty_start, cells + std::min(dirty_end, hole_start), row.value);
  fill_cells(cells + std::max(dirty_start, hole_end), cells + dirty_end, row.value);
  row.dirty_start = static_cast<uint16_t>(hole ? hole_start : cols_);
  row.dirty_end = static_cast<uint16_t>(hole ? hole_end : 0);
  row.uniform = false;
}

Grid::Marks* Grid::marks_of(Row& row) const {
  TERM_CHECK(!row.uniform);
  if (!row.marks) row.marks = std::make_unique<Marks[]>(static_cast<size_t>(cols_));
  return row.marks.get();
}

void Grid::fill_cols(Row& row, int start, int end, const Cell& value) const {
  if (start == 0 && end == cols_) {
    set_uniform(row, value);
    return;
  }
  if (row.uniform && row.value == value) return;
  Cell* const cells = cells_for(row, start, end);
  fill_cells(cells + start, cells + end, value);
  clear_marks(row, start, end);
  row.may_protect = row.may_protect || value.pen.attrs.protect;
}

void Grid::fill_unprotected_cols(Row& row, int start, int end, const Cell& value) const {
  if (!row.may_protect) {
    fill_cols(row, start, end, value);
    return;
  }
  // A uniform row that may hold protected cells is all protected.
  if (row.uniform) return;
  Cell* const cells = cells_for(row, start, end);
  for (int col = start; col < end; ++col) {
    Cell& cell = cells[col];
    if (cell.pen.attrs.protect) continue;
    cell = value;
    clear_marks(row, col, col + 1);
  }
}

void Grid::copy_cols(Row& to, const Row& from, int start, int end) const {
  TERM_CHECK(&to != &from);
  if (from.uniform) {
    fill_cols(to, start, end, from.value);
    return;
  }
  std::copy(from.cells.get() + start, from.cells.get() + end, cells_for(to, start, end) + start);
  if (from.marks) {
    std::copy(from.marks.get() + start, from.marks.get() + end, marks_of(to) + start);
  } else {
    clear_marks(to, start, end);
  }
  to.may_protect = to.may_protect || from.may_protect;
}

void Grid::shift_cols(Row& row, int start, int end, int n, const Cell& blank) const {
  if (row.uniform && row.value == blank) return;
  shift_range(cells_for(row, start, end, true), start, end, n, blank);
  if (row.marks) shift_range(row.marks.get(), start, end, n, Marks{});
  row.may_protect = row.may_protect || blank.pen.attrs.protect;
}

// A uniform row stays uniform unless it widens with another value; its
// cells, of the old width, are given up.
void Grid::resize_row(Row& row, int cols, const Cell& blank) const {
  const int keep = std::min(cols, cols_);
  const bool widens_with_other = cols > cols_ && !(row.value == blank);
  if (row.uniform && !widens_with_other) {
    row.cells.reset();
    return;
  }
  auto cells = std::make_unique_for_overwrite<Cell[]>(static_cast<size_t>(cols));
  if (row.uniform) {
    std::fill_n(cells.get(), keep, row.value);
  } else {
    std::copy_n(row.cells.get(), keep, cells.get());
  }
  std::fill(cells.get() + keep, cells.get() + cols, blank);
  row.cells = std::move(cells);
  row.dirty_start = 0;
  row.dirty_end = static_cast<uint16_t>(cols);
  row.uniform = false;
  if (row.marks) {
    auto marks = std::make_unique<Marks[]>(static_cast<size_t>(cols));
    std::copy_n(row.marks.get(), keep, marks.get());
    row.marks = std::move(marks);
  }
  row.may_protect = row.may_protect || (cols > cols_ && blank.pen.attrs.protect);
}

void Grid::move_inside(Rect rect, int n) {
  if (n > 0) {
    for (int row = rect.start_row; row < rect.end_row - n; ++row) {
      copy_cols(at(row), at(row + n), rect.start_col, rect.end_col);
    }
  } else {
    for (int row = rect.end_row - 1; row >= rect.start_row - n; --row) {
      copy_cols(at(row), at(row + n), rect.start_col, rect.end_col);
    }
  }
}

// After the turn, the row at place i is the one from place i + k (modulo
// the height), so the edges (and line attributes) each place must keep
// are those now at place i - k: they go back round the cycles of that
// permutation, one spare row holding the first of each cycle.
void Grid::rotate_keeping_edges(Rect rect, int n) {
  const int height = rect.end_row - rect.start_row;
  rotate_rows(rect, n);
  const int k = n > 0 ? n : height + n;
  const int cycles = std::gcd(height, k);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    snapshot_edges(at(rect.start_row + cycle), rect);
    for (int place = cycle;;) {
      const int from = place >= k ? place - k : place - k + height;
      if (from == cycle) {
        copy_edges(at(rect.start_row + place), *spare_, rect);
        break;
      }
      copy_edges(at(rect.start_row + place), at(rect.start_row + from), rect);
      place = from;
    }
  }
}

void Grid::copy_edges(Row& to, const Row& from, const Rect& rect) const {
  to.line_size = from.line_size;
  to.continuation = from.continuation;
  if (to.uniform && from.uniform && to.value == from.value) return;
  if (rect.start_col > 0) copy_cols(to, from, 0, rect.start_col);
  if (rect.end_col < cols_) copy_cols(to, from, rect.end_col, cols_);
}

// The spare row takes `from`'s edges; between them it holds whatever it
// held, which nothing reads.
void Grid::snapshot_edges(const Row& from, const Rect& rect) {
  Row& spare = *spare_;
  spare.line_size = from.line_size;
  spare.continuation = from.continuation;
  spare.uniform = from.uniform;
  spare.value = from.value;
  spare.may_protect = from.may_protect;
  if (from.uniform) {
    spare.marks.reset();
    return;
  }
  if (!spare.cells) spare.cells = std::make_unique_for_overwrite<Cell[]>(static_cast<size_t>(cols_));
  spare.dirty_start = 0;
  spare.dirty_end = static_cast<uint16_t>(cols_);
  std::copy_n(from.cells.get(), rect.start_col, spare.cells.get());
  std::copy(from.cells.get() + rect.end_col, from.cells.get() + cols_,
            spare.cells.get() + rect.end_col);
  if (!from.marks) {
    spare.marks.reset();
    return;
  }
  Marks* marks = marks_of(spare);
  std::copy_n(from.marks.get(), rect.start_col, marks);
  std::copy(from.marks.get() + rect.end_col, from.marks.get() + cols_, marks + rect.end_col);
}

void Grid::check_invariants() const {
#ifdef ZELVO_TERM_CHECKS
  TERM_CHECK(rows() >= kMinRows && rows() <= kMaxRows && cols_ >= kMinCols && cols_ <= kMaxCols);
  std::vector<const Row*> seen;
  seen.reserve(rows_.size());
  for (const Row* row : rows_) {
    TERM_CHECK(row >= storage_.get() && row < storage_.get() + rows_.size());
    seen.push_back(row);
    check_row(*row);
  }
  std::sort(seen.begin(), seen.end());
  TERM_CHECK(std::adjacent_find(seen.begin(), seen.end()) == seen.end());
#endif
}

void Grid::check_row([[maybe_unused]] const Row& row) const {
#ifdef ZELVO_TERM_CHECKS
  if (row.cells) {
    TERM_CHECK(row.dirty_start >= 0 && row.dirty_end <= cols_);
    for (int col = 0; col < cols_; ++col) {
      const bool dirty = col >= row.dirty_start && col < row.dirty_end;
      TERM_CHECK(dirty || row.cells[static_cast<size_t>(col)] == row.base);
    }
  }
  if (row.uniform) {
    TERM_CHECK(drawable(row.value) && !row.marks);
    TERM_CHECK(row.may_protect == static_cast<bool>(row.value.pen.attrs.protect));
    return;
  }
  TERM_CHECK(row.cells != nullptr);
  for (int col = 0; col < cols_; ++col) {
    const Cell& cell = row.cells[static_cast<size_t>(col)];
    TERM_CHECK(drawable(cell) || cell.right_half());
    TERM_CHECK(row.may_protect || !cell.pen.attrs.protect);
    if (!row.marks) continue;
    // Packed: no mark after a free slot.
    const Marks& marks = row.marks[static_cast<size_t>(col)];
    const auto free = std::find(marks.begin(), marks.end(), 0u);
    TERM_CHECK(std::all_of(free, marks.end(), [](uint32_t mark) { return mark == 0; }));
    TERM_CHECK(std::all_of(marks.begin(), free, [](uint32_t mark) { return mark <= kMaxCodePoint; }));
  }
#endif
}

}  // namespace zelvo::term
