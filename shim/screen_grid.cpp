#include "shim/screen_grid.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zelvo {

namespace {

constexpr uint32_t kRightHalf = 0xFFFFFFFF;

// Where each attribute lies in `Pen::attrs`: its lowest bit and its width.
struct Field {
  unsigned shift;
  unsigned width;
};
constexpr Field kBold{0, 1}, kUnderline{1, 2}, kItalic{3, 1}, kBlink{4, 1}, kReverse{5, 1},
    kStrike{6, 1}, kFont{7, 4};

unsigned get(uint16_t attrs, Field field) { return (attrs >> field.shift) & ((1u << field.width) - 1u); }

uint16_t set(uint16_t attrs, Field field, unsigned value) {
  const unsigned mask = ((1u << field.width) - 1u) << field.shift;
  return static_cast<uint16_t>((attrs & ~mask) | ((value << field.shift) & mask));
}

// `Cell::flags`.
constexpr uint8_t kProtected = 1;
constexpr uint8_t kLineMarks = 0x0E;  // double width, double height (2 bits)
constexpr uint8_t kHasMarks = 0x10;

uint8_t line_flags(unsigned dwl, unsigned dhl) {
  return static_cast<uint8_t>((dwl & 1u) << 1 | (dhl & 3u) << 2);
}

static_assert(sizeof(VTermColor) == sizeof(uint32_t));

uint32_t packed(const VTermColor& colour) {
  uint32_t word;
  std::memcpy(&word, &colour, sizeof word);
  return word;
}

VTermColor unpacked(uint32_t word) {
  VTermColor colour;
  std::memcpy(&colour, &word, sizeof word);
  return colour;
}

// One axis of a rect [start, end) whose contents move back by `by` (forward
// when negative): where they go, where they come from, and what they
// leave, which is erased (the whole axis when nothing moves along it).
struct Along {
  int dest_start, dest_end, src_start, src_end, left_start, left_end;
};

Along along(int start, int end, int by) {
  if (by >= 0) return {start, end - by, start + by, end, by > 0 ? end - by : start, end};
  return {start - by, end, start, end + by, start, start - by};
}

}  // namespace

ScreenGrid::ScreenGrid(VTermState* state, int rows, int cols, TermProp on_termprop, void* user)
    : state_(state),
      on_termprop_(on_termprop),
      user_(user),
      rows_(rows),
      cols_(cols),
      state_rows_(rows) {
  make_buffer(buffers_[0], rows, cols);
  make_buffer(buffers_[1], rows, cols);
  static const VTermStateCallbacks kCallbacks = {
      .putglyph = &ScreenGrid::on_putglyph,
      .movecursor = nullptr,
      .scrollrect = &ScreenGrid::on_scrollrect,
      .moverect = nullptr,
      .erase = &ScreenGrid::on_erase,
      .initpen = nullptr,
      .setpenattr = &ScreenGrid::on_setpenattr,
      .settermprop = &ScreenGrid::on_settermprop,
      .bell = nullptr,
      .resize = &ScreenGrid::on_resize,
      .setlineinfo = &ScreenGrid::on_setlineinfo,
  };
  vterm_state_set_callbacks(state_, &kCallbacks, this);
}

void ScreenGrid::reset(bool hard) { vterm_state_reset(state_, hard ? 1 : 0); }

ScreenGrid::Cell* ScreenGrid::cell_at(int row, int col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
  return active_->rows[static_cast<size_t>(row)].cells + col;
}

ScreenGrid::Marks* ScreenGrid::marks_of(Row& row) const {
  if (!row.marks) row.marks = std::make_unique<Marks[]>(static_cast<size_t>(cols_));
  return row.marks.get();
}

// A screen of `rows` x `cols` holding what `buffer` held where the two
// overlap; the new cells are empty, in the whole pen.
void ScreenGrid::make_buffer(Buffer& buffer, int rows, int cols) const {
  const Cell blank = pen_;
  std::vector<Cell> cells(static_cast<size_t>(rows) * static_cast<size_t>(cols), blank);
  std::vector<Row> new_rows(static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    Row& to = new_rows[static_cast<size_t>(row)];
    to.cells = cells.data() + static_cast<size_t>(row) * static_cast<size_t>(cols);
    if (static_cast<size_t>(row) >= buffer.rows.size()) continue;
    const Row& from = buffer.rows[static_cast<size_t>(row)];
    const auto keep = static_cast<size_t>(std::min(cols, cols_));
    std::memcpy(to.cells, from.cells, keep * sizeof(Cell));
    if (from.marks) {
      to.marks = std::make_unique<Marks[]>(static_cast<size_t>(cols));
      std::copy_n(from.marks.get(), keep, to.marks.get());
    }
  }
  buffer.cells = std::move(cells);
  buffer.rows = std::move(new_rows);
}

// Emptied cells take the whole pen, and the line's double-width and
// double-height marks as the state has them now.
void ScreenGrid::erase_cells(VTermRect rect, bool selective) {
  const int end_row = std::min(std::min(rect.end_row, state_rows_), rows_);
  const int start_col = std::max(rect.start_col, 0);
  const int end_col = std::max(std::min(rect.end_col, cols_), start_col);
  for (int row = std::max(rect.start_row, 0); row < end_row; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state_, row);
    Cell blank = pen_;
    blank.flags = line_flags(info->doublewidth, info->doubleheight);
    Cell* cells = active_->rows[static_cast<size_t>(row)].cells;
    if (!selective) {
      std::fill(cells + start_col, cells + end_col, blank);
      continue;
    }
    for (int col = start_col; col < end_col; ++col) {
      if ((cells[col].flags & kProtected) == 0) cells[col] = blank;
    }
  }
}

// Copies the cells of `src` onto `dest` (the same size), in an order that
// reads every cell before it is written over.
void ScreenGrid::move_cells(VTermRect dest, VTermRect src) {
  const auto count = static_cast<size_t>(src.end_col - src.start_col);
  const int height = dest.end_row - dest.start_row;
  const bool upward = src.start_row >= dest.start_row;
  for (int k = 0; k < height; ++k) {
    const int row = upward ? k : height - 1 - k;
    Row& to = active_->rows[static_cast<size_t>(dest.start_row + row)];
    Row& from = active_->rows[static_cast<size_t>(src.start_row + row)];
    std::memmove(to.cells + dest.start_col, from.cells + src.start_col, count * sizeof(Cell));
    if (from.marks) {
      std::memmove(marks_of(to) + dest.start_col, from.marks.get() + src.start_col,
                   count * sizeof(Marks));
    }
  }
}

// The rect's contents move up by `downward` rows (down when negative) and
// left by `rightward` columns (right when negative); what they leave is
// erased. Whole rows move by their pointers.
void ScreenGrid::scroll(VTermRect rect, int downward, int rightward) {
  // The state keeps its rectangles inside the grid; should one reach past
  // it, the part inside is moved, not memory outside.
  rect.start_row = std::max(rect.start_row, 0);
  rect.end_row = std::min(rect.end_row, rows_);
  rect.start_col = std::max(rect.start_col, 0);
  rect.end_col = std::min(rect.end_col, cols_);
  if (rect.start_row >= rect.end_row || rect.start_col >= rect.end_col) return;
  if (std::abs(downward) >= rect.end_row - rect.start_row ||
      std::abs(rightward) >= rect.end_col - rect.start_col) {
    erase_cells(rect, false);
    return;
  }
  const Along rows = along(rect.start_row, rect.end_row, downward);
  const Along cols = along(rect.start_col, rect.end_col, rightward);
  if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols_) {
    auto first = active_->rows.begin() + rect.start_row;
    auto last = active_->rows.begin() + rect.end_row;
    std::rotate(first, downward > 0 ? first + downward : last + downward, last);
  } else {
    move_cells(VTermRect{rows.dest_start, rows.dest_end, cols.dest_start, cols.dest_end},
               VTermRect{rows.src_start, rows.src_end, cols.src_start, cols.src_end});
  }
  erase_cells(VTermRect{rows.left_start, rows.left_end, cols.left_start, cols.left_end}, false);
}

bool ScreenGrid::row_is_blank(int row) const {
  const Cell* cells = active_->rows[static_cast<size_t>(row)].cells;
  for (int col = 0; col < cols_; ++col) {
    if (cells[col].ch != 0) return false;
  }
  return true;
}

bool ScreenGrid::get_cell(VTermPos pos, VTermScreenCell* out) const {
  const Cell* cell = cell_at(pos.row, pos.col);
  if (cell == nullptr) return false;
  // As libvterm copies them: up to the first 0, that one included.
  out->chars[0] = cell->ch;
  if (cell->ch != 0) {
    if ((cell->flags & kHasMarks) != 0) {
      const Marks& marks = active_->rows[static_cast<size_t>(pos.row)].marks[static_cast<size_t>(pos.col)];
      for (size_t i = 0; i < marks.size(); ++i) {
        out->chars[i + 1] = marks[i];
        if (marks[i] == 0) break;
      }
    } else {
      out->chars[1] = 0;
    }
  }
  out->attrs.bold = get(cell->attrs, kBold);
  out->attrs.underline = get(cell->attrs, kUnderline);
  out->attrs.italic = get(cell->attrs, kItalic);
  out->attrs.blink = get(cell->attrs, kBlink);
  out->attrs.reverse = get(cell->attrs, kReverse) ^ (global_reverse_ ? 1u : 0u);
  out->attrs.strike = get(cell->attrs, kStrike);
  out->attrs.font = get(cell->attrs, kFont);
  out->attrs.dwl = (cell->flags >> 1) & 1u;
  out->attrs.dhl = (cell->flags >> 2) & 3u;
  out->fg = unpacked(cell->fg);
  out->bg = unpacked(cell->bg);
  out->width = pos.col < cols_ - 1 && cell[1].ch == kRightHalf ? 2 : 1;
  return true;
}

int ScreenGrid::on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto* grid = static_cast<ScreenGrid*>(user);
  Cell* cell = grid->cell_at(pos.row, pos.col);
  if (cell == nullptr) return 0;
  uint8_t marks = 0;
  Cell drawn = grid->pen_;
  if (info->chars[0] != 0) {
    drawn.ch = info->chars[0];
    if (info->chars[1] != 0) {
      Marks& joined = grid->marks_of(grid->active_->rows[static_cast<size_t>(pos.row)])[pos.col];
      joined.fill(0);
      for (size_t i = 0; i < joined.size() && info->chars[i + 1] != 0; ++i) {
        joined[i] = info->chars[i + 1];
      }
      marks = kHasMarks;
    }
  } else {
    // Nothing to draw: the cell keeps its pen, as libvterm's does.
    drawn = *cell;
    drawn.ch = 0;
  }
  drawn.flags = static_cast<uint8_t>(marks | (info->protected_cell & 1u) |
                                     line_flags(info->dwl, info->dhl));
  *cell = drawn;
  for (int col = 1; col < info->width; ++col) {
    if (Cell* half = grid->cell_at(pos.row, pos.col + col)) half->ch = kRightHalf;
  }
  return 1;
}

int ScreenGrid::on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  static_cast<ScreenGrid*>(user)->scroll(rect, downward, rightward);
  return 1;
}

int ScreenGrid::on_erase(VTermRect rect, int selective, void* user) {
  static_cast<ScreenGrid*>(user)->erase_cells(rect, selective != 0);
  return 1;
}

int ScreenGrid::on_setpenattr(VTermAttr attr, VTermValue* value, void* user) {
  Cell& pen = static_cast<ScreenGrid*>(user)->pen_;
  auto put = [&pen](Field field, int v) { pen.attrs = set(pen.attrs, field, static_cast<unsigned>(v)); };
  switch (attr) {
    case VTERM_ATTR_BOLD: put(kBold, value->boolean); return 1;
    case VTERM_ATTR_UNDERLINE: put(kUnderline, value->number); return 1;
    case VTERM_ATTR_ITALIC: put(kItalic, value->boolean); return 1;
    case VTERM_ATTR_BLINK: put(kBlink, value->boolean); return 1;
    case VTERM_ATTR_REVERSE: put(kReverse, value->boolean); return 1;
    case VTERM_ATTR_STRIKE: put(kStrike, value->boolean); return 1;
    case VTERM_ATTR_FONT: put(kFont, value->number); return 1;
    case VTERM_ATTR_FOREGROUND: pen.fg = packed(value->color); return 1;
    case VTERM_ATTR_BACKGROUND: pen.bg = packed(value->color); return 1;
    default: return 0;
  }
}

int ScreenGrid::on_settermprop(VTermProp prop, VTermValue* value, void* user) {
  auto* grid = static_cast<ScreenGrid*>(user);
  switch (prop) {
    case VTERM_PROP_ALTSCREEN: grid->active_ = &grid->buffers_[value->boolean ? 1 : 0]; break;
    case VTERM_PROP_REVERSE: grid->global_reverse_ = value->boolean != 0; break;
    default: break;
  }
  return grid->on_termprop_(prop, value, grid->user_);
}

// Fewer rows on the normal screen keep the lowest rows that hold text or
// the cursor: the rows above them scroll off the top first.
int ScreenGrid::on_resize(int rows, int cols, VTermPos* delta, void* user) {
  auto* grid = static_cast<ScreenGrid*>(user);
  grid->state_rows_ = rows;
  if (grid->active_ == &grid->buffers_[0] && rows < grid->rows_) {
    VTermPos cursor{};
    vterm_state_get_cursorpos(grid->state_, &cursor);
    int row = grid->rows_ - 1;
    while (row >= rows && grid->row_is_blank(row) && cursor.row != row) --row;
    const int first_blank = row + 1;
    if (first_blank > rows) {
      grid->scroll(VTermRect{0, grid->rows_, 0, grid->cols_}, first_blank - rows, 0);
      delta->row -= first_blank - rows;
    }
  }
  grid->make_buffer(grid->buffers_[0], rows, cols);
  grid->make_buffer(grid->buffers_[1], rows, cols);
  grid->rows_ = rows;
  grid->cols_ = cols;
  return 1;
}

int ScreenGrid::on_setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before,
                               void* user) {
  auto* grid = static_cast<ScreenGrid*>(user);
  if (now->doublewidth == before->doublewidth && now->doubleheight == before->doubleheight) {
    return 1;
  }
  if (row < 0 || row >= grid->rows_) return 1;
  Cell* cells = grid->active_->rows[static_cast<size_t>(row)].cells;
  const uint8_t marks = line_flags(now->doublewidth, now->doubleheight);
  for (int col = 0; col < grid->cols_; ++col) {
    cells[col].flags = static_cast<uint8_t>((cells[col].flags & ~kLineMarks) | marks);
  }
  if (now->doublewidth) {
    grid->erase_cells(VTermRect{row, row + 1, grid->cols_ / 2, grid->cols_}, false);
  }
  return 1;
}

}  // namespace zelvo
