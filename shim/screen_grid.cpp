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

uint8_t line_bits(unsigned protected_cell, unsigned dwl, unsigned dhl) {
  return static_cast<uint8_t>((protected_cell & 1u) | (dwl & 1u) << 1 | (dhl & 3u) << 2);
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
  return active_->rows[static_cast<size_t>(row)] + col;
}

// A screen of `rows` x `cols` holding what `buffer` held where the two
// overlap; the new cells are empty, in the whole pen.
void ScreenGrid::make_buffer(Buffer& buffer, int rows, int cols) const {
  Cell blank{};
  blank.pen = pen_;
  std::vector<Cell> cells(static_cast<size_t>(rows) * static_cast<size_t>(cols), blank);
  if (!buffer.rows.empty()) {
    const int keep_rows = std::min(rows, rows_);
    const int keep_cols = std::min(cols, cols_);
    for (int row = 0; row < keep_rows; ++row) {
      std::memcpy(&cells[static_cast<size_t>(row) * static_cast<size_t>(cols)],
                  buffer.rows[static_cast<size_t>(row)],
                  static_cast<size_t>(keep_cols) * sizeof(Cell));
    }
  }
  buffer.cells = std::move(cells);
  buffer.rows.resize(static_cast<size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    buffer.rows[static_cast<size_t>(row)] =
        buffer.cells.data() + static_cast<size_t>(row) * static_cast<size_t>(cols);
  }
}

// Emptied cells take the whole pen, and the line's double-width and
// double-height marks as the state has them now.
void ScreenGrid::erase_cells(VTermRect rect, bool selective) {
  const int end_row = std::min(std::min(rect.end_row, state_rows_), rows_);
  const int start_col = std::max(rect.start_col, 0);
  const int end_col = std::max(std::min(rect.end_col, cols_), start_col);
  Cell blank{};
  blank.pen = pen_;
  for (int row = std::max(rect.start_row, 0); row < end_row; ++row) {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state_, row);
    blank.pen.line = line_bits(0, info->doublewidth, info->doubleheight);
    Cell* cells = active_->rows[static_cast<size_t>(row)];
    for (int col = start_col; col < end_col; ++col) {
      if (selective && (cells[col].pen.line & 1u) != 0) continue;
      cells[col] = blank;
    }
  }
}

// Copies the cells of `src` onto `dest` (the same size), in an order that
// reads every cell before it is written over.
void ScreenGrid::move_cells(VTermRect dest, VTermRect src) {
  const size_t count = static_cast<size_t>(src.end_col - src.start_col);
  const int height = dest.end_row - dest.start_row;
  const bool upward = src.start_row >= dest.start_row;
  for (int k = 0; k < height; ++k) {
    const int row = upward ? k : height - 1 - k;
    std::memmove(active_->rows[static_cast<size_t>(dest.start_row + row)] + dest.start_col,
                 active_->rows[static_cast<size_t>(src.start_row + row)] + src.start_col,
                 count * sizeof(Cell));
  }
}

// The rect's contents move up by `downward` rows (down when negative) and
// left by `rightward` columns (right when negative); what they leave is
// erased. Whole rows move by their pointers.
void ScreenGrid::scroll(VTermRect rect, int downward, int rightward) {
  if (std::abs(downward) >= rect.end_row - rect.start_row ||
      std::abs(rightward) >= rect.end_col - rect.start_col) {
    erase_cells(rect, false);
    return;
  }
  if (rightward == 0 && rect.start_col == 0 && rect.end_col == cols_) {
    auto first = active_->rows.begin() + rect.start_row;
    auto last = active_->rows.begin() + rect.end_row;
    std::rotate(first, downward > 0 ? first + downward : last + downward, last);
  } else {
    VTermRect src = rect;
    VTermRect dest = rect;
    if (rightward >= 0) {
      dest.end_col = rect.end_col - rightward;
      src.start_col = rect.start_col + rightward;
    } else {
      dest.start_col = rect.start_col - rightward;
      src.end_col = rect.end_col + rightward;
    }
    if (downward >= 0) {
      dest.end_row = rect.end_row - downward;
      src.start_row = rect.start_row + downward;
    } else {
      dest.start_row = rect.start_row - downward;
      src.end_row = rect.end_row + downward;
    }
    move_cells(dest, src);
  }
  if (downward > 0) {
    rect.start_row = rect.end_row - downward;
  } else if (downward < 0) {
    rect.end_row = rect.start_row - downward;
  }
  if (rightward > 0) {
    rect.start_col = rect.end_col - rightward;
  } else if (rightward < 0) {
    rect.end_col = rect.start_col - rightward;
  }
  erase_cells(rect, false);
}

bool ScreenGrid::row_is_blank(int row) const {
  const Cell* cells = active_->rows[static_cast<size_t>(row)];
  for (int col = 0; col < cols_; ++col) {
    if (cells[col].chars[0] != 0) return false;
  }
  return true;
}

bool ScreenGrid::get_cell(VTermPos pos, VTermScreenCell* out) const {
  const Cell* cell = cell_at(pos.row, pos.col);
  if (cell == nullptr) return false;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i) {
    out->chars[i] = cell->chars[i];
    if (cell->chars[i] == 0) break;
  }
  const Pen& pen = cell->pen;
  out->attrs.bold = get(pen.attrs, kBold);
  out->attrs.underline = get(pen.attrs, kUnderline);
  out->attrs.italic = get(pen.attrs, kItalic);
  out->attrs.blink = get(pen.attrs, kBlink);
  out->attrs.reverse = get(pen.attrs, kReverse) ^ (global_reverse_ ? 1u : 0u);
  out->attrs.strike = get(pen.attrs, kStrike);
  out->attrs.font = get(pen.attrs, kFont);
  out->attrs.dwl = (pen.line >> 1) & 1u;
  out->attrs.dhl = (pen.line >> 2) & 3u;
  out->fg = pen.fg;
  out->bg = pen.bg;
  out->width = pos.col < cols_ - 1 && cell[1].chars[0] == kRightHalf ? 2 : 1;
  return true;
}

int ScreenGrid::on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  auto* grid = static_cast<ScreenGrid*>(user);
  Cell* cell = grid->cell_at(pos.row, pos.col);
  if (cell == nullptr) return 0;
  int i = 0;
  for (; i < VTERM_MAX_CHARS_PER_CELL && info->chars[i] != 0; ++i) {
    cell->chars[i] = info->chars[i];
  }
  if (i > 0) cell->pen = grid->pen_;
  if (i < VTERM_MAX_CHARS_PER_CELL) cell->chars[i] = 0;
  for (int col = 1; col < info->width; ++col) {
    if (Cell* half = grid->cell_at(pos.row, pos.col + col)) half->chars[0] = kRightHalf;
  }
  cell->pen.line = line_bits(info->protected_cell, info->dwl, info->dhl);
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
  Pen& pen = static_cast<ScreenGrid*>(user)->pen_;
  auto put = [&pen](Field field, int v) { pen.attrs = set(pen.attrs, field, static_cast<unsigned>(v)); };
  switch (attr) {
    case VTERM_ATTR_BOLD: put(kBold, value->boolean); return 1;
    case VTERM_ATTR_UNDERLINE: put(kUnderline, value->number); return 1;
    case VTERM_ATTR_ITALIC: put(kItalic, value->boolean); return 1;
    case VTERM_ATTR_BLINK: put(kBlink, value->boolean); return 1;
    case VTERM_ATTR_REVERSE: put(kReverse, value->boolean); return 1;
    case VTERM_ATTR_STRIKE: put(kStrike, value->boolean); return 1;
    case VTERM_ATTR_FONT: put(kFont, value->number); return 1;
    case VTERM_ATTR_FOREGROUND: pen.fg = value->color; return 1;
    case VTERM_ATTR_BACKGROUND: pen.bg = value->color; return 1;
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
  Cell* cells = grid->active_->rows[static_cast<size_t>(row)];
  const uint8_t marks = line_bits(0, now->doublewidth, now->doubleheight);
  for (int col = 0; col < grid->cols_; ++col) {
    cells[col].pen.line = static_cast<uint8_t>((cells[col].pen.line & 1u) | marks);
  }
  if (now->doublewidth) {
    grid->erase_cells(VTermRect{row, row + 1, grid->cols_ / 2, grid->cols_}, false);
  }
  return 1;
}

}  // namespace zelvo
