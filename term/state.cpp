// The terminal state: printing, C0 controls, cursor movement, scrolling,
// erasing and resizing.
#include "term/state.h"

#include <algorithm>

#include "term/charsets.h"
#include "term/width.h"

namespace zelvo::term {

namespace {

int clamp_size(uint16_t asked, int low, int high) { return std::clamp<int>(asked, low, high); }

bool row_blank(const Grid& grid, int row) {
  const RowView view = grid.row(row);
  if (view.uniform) return view.value.ch == 0;
  for (int col = 0; col < grid.cols(); ++col) {
    if (view.cells[col].ch != 0) return false;
  }
  return true;
}

}  // namespace

Terminal::Terminal(uint16_t rows, uint16_t cols)
    : primary_(clamp_size(rows, kMinRows, kMaxRows), clamp_size(cols, kMinCols, kMaxCols)),
      alternate_(clamp_size(rows, kMinRows, kMaxRows), clamp_size(cols, kMinCols, kMaxCols)),
      asked_rows_(rows),
      asked_cols_(cols),
      rows_(primary_.rows()),
      cols_(primary_.cols()) {
  margins_ = Margins{0, rows_, 0, cols_};
  tab_stops_.assign(static_cast<size_t>(cols_), 0);
  default_tab_stops(0);
  forget_clean();
}

void Terminal::feed(const uint8_t* data, size_t size) {
  tail_ = detail::plain_tail(data, data + size, rows_, doomed_before_);
  parser_.feed(data, size, *this);
  flush_scroll();
}

// ---------------------------------------------------------------- printing

void Terminal::print(const char32_t* points, size_t count) {
  flush_scroll();
  for (size_t i = 0; i < count; ++i) print_one(points[i]);
}

// Printable ASCII is drawn as itself, one column each, while nothing is
// shifted: then a run of it goes to the grid a row at a time.
void Terminal::print_ascii(const uint8_t* text, size_t count) {
  if (charsets_.single == 0 && charsets_.g[charsets_.gl] == Charset::kAscii) {
    print_run(text, count);
    return;
  }
  flush_scroll();
  for (size_t i = 0; i < count; ++i) print_one(text[i]);
}

// A run of printable ASCII, as print_one would draw it character by
// character: what fits of it in the row at once, wrapping between rows;
// with autowrap off, the characters past the last column each overwrite
// it, so only the last of them is drawn there. In insert mode, moving the
// rest of the row right once by the run's length is what moving it by one
// column for each of its characters comes to.
void Terminal::print_run(const uint8_t* text, size_t count) {
  // Only text and as many line feeds as the screen has rows to come in this
  // write, under margins that scroll the whole screen, on rows as wide as
  // it: what is drawn now scrolls off before the write ends, so only the
  // cursor moves, and the scrolls wait with those of the line feeds.
  const bool doomed = text >= tail_ && text < doomed_before_ && !any_line_size_ && margins_.top == 0 &&
                      margins_.bottom == rows_ && effective_left() == 0 && effective_right() == cols_;
  if (!doomed) flush_scroll();
  // The pen itself unless DECSCA asks otherwise: a copy changed here would
  // be read back before its stores land, which stalls every run.
  Pen protect_pen;
  const Pen* pen = &pen_;
  if (protect_ != static_cast<bool>(pen_.attrs.protect)) {
    protect_pen = pen_;
    protect_pen.attrs.protect = protect_ ? 1 : 0;
    pen = &protect_pen;
  }
  Grid& grid = active();
  int last_col;
  do {
    if (cursor_.pending_wrap || cursor_.col >= row_width()) wrap(!doomed);
    const int rw = row_width();
    const int row = cursor_.row;
    const int col = cursor_.col;
    const int n = static_cast<int>(std::min<size_t>(count, static_cast<size_t>(rw - col)));
    const uint8_t* const run = text;
    text += n;
    count -= static_cast<size_t>(n);
    // The cursor first: the cells written below might be it, for all the
    // compiler knows, so it would be read back after them.
    last_col = col + n - 1;
    cursor_.col = std::min(col + n, rw - 1);
    cursor_.pending_wrap = last_col == rw - 1 && modes_.autowrap;
    if (!doomed) {
      if (modes_.insert) scroll(Rect{row, row + 1, col, rw}, 0, -n);
      grid.write_run(row, col, run, n, *pen);
      touched(row, row + 1);
    }
    if (count > 0 && !modes_.autowrap) {
      if (!doomed) grid.write_run(row, rw - 1, text + count - 1, 1, *pen);
      text += count;
      count = 0;
    }
  } while (count > 0);
  last_char_ = text[-1];
  last_width_ = 1;
  last_row_ = cursor_.row;
  last_col_ = last_col;
  last_marks_count_ = 0;
  after_last_ = cursor_;
  last_valid_ = true;
}

void Terminal::print_one(char32_t point) {
  point = map_charset(point);
  const int w = width(point);
  if (w == 0) {
    join_mark(point);
  } else if (w > 0) {
    put_glyph(point, w);
    last_marks_count_ = 0;
  }
}

char32_t Terminal::map_charset(char32_t point) {
  Charset set = charsets_.g[charsets_.gl];
  if (charsets_.single != 0) {
    set = charsets_.g[charsets_.single];
    charsets_.single = 0;
  }
  return map_94(set, point);
}

// Draws a character of width 1 or 2 at the cursor, wrapping first when a
// wrap is pending or the character does not fit in what is left of the row
// (which libvterm does with autowrap off too), then moves on.
void Terminal::put_glyph(char32_t point, int w) {
  int rw = row_width();
  if (w > rw) return;  // a wide character on a one-column row
  if (cursor_.pending_wrap || cursor_.col + w > rw) {
    wrap(true);
    rw = row_width();
  }
  if (modes_.insert) scroll(Rect{cursor_.row, cursor_.row + 1, cursor_.col, rw}, 0, -w);
  Cell cell{static_cast<uint32_t>(point), pen_};
  cell.pen.attrs.protect = protect_ ? 1 : 0;
  if (w == 2) {
    active().write_wide(cursor_.row, cursor_.col, cell);
  } else {
    active().write(cursor_.row, cursor_.col, cell);
  }
  touched(cursor_.row, cursor_.row + 1);
  last_char_ = point;
  last_width_ = w;
  last_row_ = cursor_.row;
  last_col_ = cursor_.col;
  if (cursor_.col + w >= rw) {
    if (modes_.autowrap) cursor_.pending_wrap = true;
  } else {
    cursor_.col += w;
  }
  after_last_ = cursor_;
  last_valid_ = true;
}

// A character of no width joins the one drawn last, if the cursor has not
// moved since and it is still there; otherwise it has nothing to join and
// is dropped.
void Terminal::join_mark(char32_t point) {
  if (!last_valid_ || !(cursor_ == after_last_)) return;
  if (active().cell(last_row_, last_col_).ch != last_char_) return;
  active().add_mark(last_row_, last_col_, point);
  touched(last_row_, last_row_ + 1);
  if (last_marks_count_ < kMaxMarks) last_marks_[static_cast<size_t>(last_marks_count_++)] = point;
}

// REP: the last character drawn, with its marks, `count` more times from
// the cursor on, as libvterm repeats it: up to the end of the row, never
// wrapping; a wrap is left pending when the next one would not fit (even
// with the row's last cell not drawn), and the cursor stays in the row.
void Terminal::repeat(int count) {
  const int w = last_width_;
  const int rw = row_width();
  if (w == 0 || w > rw) return;
  const int end = std::min(cursor_.col + std::min(count, rw), rw);
  Cell cell{static_cast<uint32_t>(last_char_), pen_};
  cell.pen.attrs.protect = protect_ ? 1 : 0;
  Grid& grid = active();
  touched(cursor_.row, cursor_.row + 1);
  int col = cursor_.col;
  for (; col < end && col + w <= rw; col += w) {
    if (w == 2) {
      grid.write_wide(cursor_.row, col, cell);
    } else {
      grid.write(cursor_.row, col, cell);
    }
    for (int m = 0; m < last_marks_count_; ++m) {
      grid.add_mark(cursor_.row, col, last_marks_[static_cast<size_t>(m)]);
    }
  }
  if (col + w >= rw && modes_.autowrap) cursor_.pending_wrap = true;
  cursor_.col = std::min(col, rw - 1);
}

// ------------------------------------------------------------ C0 controls

// Inline in the parser's loop: a CR and an LF end nearly every line.
inline void Terminal::execute(uint8_t c0) {
  const Cursor before = cursor_;
  switch (c0) {
    case 0x08:  // BS
      if (cursor_.col > 0) --cursor_.col;
      break;
    case 0x09:  // HT
      tab(1, +1);
      break;
    case 0x0A:  // LF
    case 0x0B:  // VT
    case 0x0C:  // FF
      line_feed();
      if (modes_.newline) cursor_.col = 0;
      break;
    case 0x0D:  // CR
      cursor_.col = 0;
      break;
    case 0x0E:  // SO
      charsets_.gl = 1;
      break;
    case 0x0F:  // SI
      charsets_.gl = 0;
      break;
    default:  // BEL and the rest: nothing to keep
      break;
  }
  if (cursor_.row != before.row || cursor_.col != before.col) cursor_.pending_wrap = false;
}

// --------------------------------------------------------------- movement

LineSize Terminal::active_line_size(int row) const { return grid().line_size(row); }

bool Terminal::cursor_in_margins() const {
  return cursor_.row >= margins_.top && cursor_.row < margins_.bottom && cursor_.col >= effective_left() &&
         cursor_.col < effective_right();
}

void Terminal::line_feed() {
  if (cursor_.row == margins_.bottom - 1) {
    pending_scroll_ = std::min(pending_scroll_ + 1, margins_.bottom - margins_.top);
  } else if (cursor_.row < rows_ - 1) {
    ++cursor_.row;
  }
}

// To the start of the next row, as an autowrap goes. The row is marked as
// continued when text is drawn on it; otherwise the scroll waits too.
void Terminal::wrap(bool draw) {
  line_feed();
  cursor_.col = 0;
  cursor_.pending_wrap = false;
  if (!draw) return;
  flush_scroll();
  active().set_continuation(cursor_.row, true);
}

// The count is at most the margins' height already: straight to the grid.
void Terminal::scroll_pending() {
  const Rect rect{margins_.top, margins_.bottom, effective_left(), effective_right()};
  active().scroll_up(rect, pending_scroll_, blank());
  pending_scroll_ = 0;
  touched(rect.start_row, rect.end_row);
}

void Terminal::reverse_index() {
  if (cursor_.row == margins_.top) {
    scroll(Rect{margins_.top, margins_.bottom, effective_left(), effective_right()}, -1, 0);
  } else if (cursor_.row > 0) {
    --cursor_.row;
  }
}

// To the next (direction +1) or previous (-1) tab stop, `count` times, never
// past the row's last column or before its first.
void Terminal::tab(int count, int direction) {
  count = std::min(count, cols_);
  while (count > 0) {
    if (direction > 0) {
      if (cursor_.col >= row_width() - 1) return;
      ++cursor_.col;
    } else {
      if (cursor_.col < 1) return;
      --cursor_.col;
    }
    if (tab_stop(cursor_.col)) --count;
  }
}

// Puts the cursor at (row, col), clamped as a cursor control leaves it:
// inside the margins in origin mode, inside the screen (the row's width)
// otherwise.
void Terminal::move_to(int row, int col) {
  cursor_.row = std::clamp(row, -kMaxRows, 2 * kMaxRows);
  cursor_.col = std::clamp(col, -kMaxCols, 2 * kMaxCols);
  clamp_cursor();
}

void Terminal::clamp_cursor() {
  if (modes_.origin) {
    cursor_.row = std::clamp(cursor_.row, margins_.top, margins_.bottom - 1);
    cursor_.col = std::clamp(cursor_.col, effective_left(), effective_right() - 1);
  } else {
    cursor_.row = std::clamp(cursor_.row, 0, rows_ - 1);
    cursor_.col = std::clamp(cursor_.col, 0, row_width() - 1);
  }
}

// ------------------------------------------------------ scrolls and erases

// Moves what `rect` shows down (right) by `down` (`right`) cells, the
// counts clamped to its size; what is left behind is erased with the pen.
void Terminal::scroll(Rect rect, int down, int right) {
  if (rect.start_row >= rect.end_row || rect.start_col >= rect.end_col) return;
  const int height = rect.end_row - rect.start_row;
  const int width = rect.end_col - rect.start_col;
  down = std::clamp(down, -height, height);
  right = std::clamp(right, -width, width);
  if (down != 0) active().scroll_up(rect, down, blank());
  if (right != 0) active().scroll_left(rect, right, blank());
  touched(rect.start_row, rect.end_row);
}

void Terminal::erase(Rect rect, bool selective) {
  rect.end_col = std::min(rect.end_col, cols_);
  if (rect.start_row >= rect.end_row || rect.start_col >= rect.end_col) return;
  const Cell b = blank();
  if (!selective) {
    active().fill(rect, b);
    touched(rect.start_row, rect.end_row);
    return;
  }
  if (!(b == clean_blank_)) {
    forget_clean();
    clean_blank_ = b;
  }
  for (int row = rect.start_row; row < rect.end_row; ++row) {
    CleanRun& clean = clean_[static_cast<size_t>(row)];
    if (clean.start <= rect.start_col && rect.end_col <= clean.end) continue;
    active().fill_unprotected(Rect{row, row + 1, rect.start_col, rect.end_col}, b);
    any_clean_ = true;
    if (clean.start == clean.end || clean.end < rect.start_col || rect.end_col < clean.start) {
      clean = CleanRun{rect.start_col, rect.end_col};
    } else {
      clean = CleanRun{std::min(clean.start, rect.start_col), std::max(clean.end, rect.end_col)};
    }
  }
}

void Terminal::touched(int start_row, int end_row) {
  if (!any_clean_) return;
  for (int row = start_row; row < end_row; ++row) clean_[static_cast<size_t>(row)] = CleanRun{};
}

void Terminal::forget_clean() {
  clean_.assign(static_cast<size_t>(rows_), CleanRun{});
  any_clean_ = false;
}

// Whole rows: their line attributes go back to normal, as the erases of the
// display do.
void Terminal::erase_rows(int start, int end, bool selective) {
  // Without a double-size line drawn ever, every row is normal already.
  for (int row = start; any_line_size_ && row < end; ++row) active().set_line_size(row, LineSize::kNormal);
  erase(Rect{start, end, 0, cols_}, selective);
}

// ------------------------------------------------------------------ resize

// As libvterm: on the primary screen, a shrink first scrolls up as many of
// the rows that would be cut off as hold text or the cursor, so the bottom
// of the output stays in sight; then both grids keep their top-left part,
// new cells taking the pen. Margins that no longer fit are reset (libvterm
// keeps a top margin past the new bottom, which it then writes beyond).
void Terminal::resize(uint16_t rows, uint16_t cols) {
  flush_scroll();
  asked_rows_ = rows;
  asked_cols_ = cols;
  const int new_rows = clamp_size(rows, kMinRows, kMaxRows);
  const int new_cols = clamp_size(cols, kMinCols, kMaxCols);
  const Cursor before = cursor_;
  if (!modes_.alternate_screen && new_rows < rows_) {
    int first_blank = rows_;
    while (first_blank > new_rows && first_blank - 1 != cursor_.row && row_blank(primary_, first_blank - 1)) {
      --first_blank;
    }
    const int up = first_blank - new_rows;
    if (up > 0) {
      primary_.scroll_up(Rect{0, rows_, 0, cols_}, up, blank());
      cursor_.row = std::max(0, cursor_.row - up);
    }
  }
  primary_.resize(new_rows, new_cols, blank());
  alternate_.resize(new_rows, new_cols, blank());
  tab_stops_.resize(static_cast<size_t>(new_cols), 0);
  if (new_cols > cols_) default_tab_stops(cols_);

  if (bottom_follows_ || margins_.bottom > new_rows) margins_.bottom = new_rows;
  if (right_follows_ || margins_.right > new_cols) margins_.right = new_cols;
  if (margins_.top >= margins_.bottom) margins_.top = 0, margins_.bottom = new_rows, bottom_follows_ = true;
  if (margins_.left >= margins_.right) margins_.left = 0, margins_.right = new_cols, right_follows_ = true;
  rows_ = new_rows;
  cols_ = new_cols;

  if (cursor_.pending_wrap && cursor_.col < cols_ - 1) {
    cursor_.pending_wrap = false;
    ++cursor_.col;
  }
  cursor_.row = std::min(cursor_.row, rows_ - 1);
  cursor_.col = std::min(cursor_.col, cols_ - 1);
  if (cursor_.row != before.row || cursor_.col != before.col) cursor_.pending_wrap = false;
  last_valid_ = false;
  forget_clean();
}

void Terminal::default_tab_stops(int from) {
  for (size_t col = static_cast<size_t>(from); col < tab_stops_.size(); ++col) tab_stops_[col] = col % 8 == 0;
}

// -------------------------------------------------------------- invariants

void Terminal::check_invariants() const {
  TERM_CHECK(rows_ == primary_.rows() && cols_ == primary_.cols());
  TERM_CHECK(rows_ == alternate_.rows() && cols_ == alternate_.cols());
  TERM_CHECK(rows_ >= kMinRows && rows_ <= kMaxRows && cols_ >= kMinCols && cols_ <= kMaxCols);
  TERM_CHECK(cursor_.row >= 0 && cursor_.row < rows_ && cursor_.col >= 0 && cursor_.col < cols_);
  TERM_CHECK(margins_.top >= 0 && margins_.top < margins_.bottom && margins_.bottom <= rows_);
  TERM_CHECK(margins_.left >= 0 && margins_.left < margins_.right && margins_.right <= cols_);
  TERM_CHECK(tab_stops_.size() == static_cast<size_t>(cols_));
  TERM_CHECK(charsets_.gl < 4 && (charsets_.single == 0 || charsets_.single == 2 || charsets_.single == 3));
  TERM_CHECK(!last_valid_ || (last_row_ < rows_ && last_col_ < cols_));
  TERM_CHECK(last_marks_count_ >= 0 && last_marks_count_ <= kMaxMarks);
  TERM_CHECK(pending_scroll_ == 0);  // a write never ends with one pending
  TERM_CHECK(clean_.size() == static_cast<size_t>(rows_));
  for (const CleanRun& clean : clean_) TERM_CHECK(clean.start >= 0 && clean.start <= clean.end && clean.end <= cols_);
  // The saved cursor may lie outside after a shrink: it is clamped when
  // restored.
  TERM_CHECK(saved_.cursor.row >= 0 && saved_.cursor.col >= 0);
  TERM_CHECK(saved_.cursor.row < kMaxRows && saved_.cursor.col < kMaxCols);
  primary_.check_invariants();
  alternate_.check_invariants();
}

}  // namespace zelvo::term
