// ScreenGrid: the cells of the model's two screens (the normal one and the
// alternate one), kept from libvterm's state layer through its callbacks.
//
// It keeps them as libvterm's own screen layer does, cell for cell, and
// reads them back the same way, so a model drawn from either gives the same
// bytes; tests hold it to libvterm's screen. What differs is the cost: the
// screen layer moves every cell of a scrolled region, and for each scroll
// runs its move and erase twice (once for its cells, once for change
// reports nobody here asks for). The grid holds its rows by pointer, so a
// scroll across whole rows turns pointers, and a cell is written once.
//
// Not thread-safe; used under the model's owner's lock like the rest of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <vterm.h>

namespace zelvo {

class ScreenGrid {
 public:
  // The callback the model's properties are reported to as they change
  // (the alternate screen, cursor visibility, mouse mode, ...); it must
  // return 1, or the state leaves the property unchanged.
  using TermProp = int (*)(VTermProp prop, VTermValue* value, void* user);

  // Takes over `state`'s callbacks; `state` must outlive the grid. The
  // grid starts as libvterm's screen does before its first reset: call
  // `reset(true)` before feeding.
  ScreenGrid(VTermState* state, int rows, int cols, TermProp on_termprop, void* user);
  ScreenGrid(const ScreenGrid&) = delete;
  ScreenGrid& operator=(const ScreenGrid&) = delete;

  // The state's reset, as the screen layer's reset runs it.
  void reset(bool hard);

  // The cell at `pos` of the screen in use, as libvterm's screen gives it;
  // false outside the grid.
  bool get_cell(VTermPos pos, VTermScreenCell* cell) const;

 private:
  // A cell in 16 bytes, copied as one: the grid's work is mostly moving
  // and filling cells.
  struct Cell {
    // 0 for an empty cell, kRightHalf for the right half of a wide
    // character, else its first character.
    uint32_t ch;
    // The colours, each a VTermColor's four bytes.
    uint32_t fg;
    uint32_t bg;
    // bold, underline (2 bits), italic, blink, reverse, strike, font (4
    // bits), from the lowest bit up, as the attribute's value is cut to fit.
    uint16_t attrs;
    // Protected, the line's double width and double height (2 bits), and
    // whether the characters joined to `ch` are in the row's marks.
    uint8_t flags;
    uint8_t unused;
  };
  static_assert(sizeof(Cell) == 16);
  // The characters joined to a cell's first one, ending at the first 0;
  // rare, so kept beside the row only once a row has any.
  using Marks = std::array<uint32_t, VTERM_MAX_CHARS_PER_CELL - 1>;
  struct Row {
    Cell* cells;
    std::unique_ptr<Marks[]> marks;
  };
  // One screen: its cells, and its rows in the order they stand.
  struct Buffer {
    std::vector<Cell> cells;
    std::vector<Row> rows;
  };

  Cell* cell_at(int row, int col) const;
  Marks* marks_of(Row& row) const;
  void make_buffer(Buffer& buffer, int rows, int cols) const;
  void erase_cells(VTermRect rect, bool selective);
  void move_cells(VTermRect dest, VTermRect src);
  void scroll(VTermRect rect, int downward, int rightward);
  bool row_is_blank(int row) const;

  static int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user);
  static int on_scrollrect(VTermRect rect, int downward, int rightward, void* user);
  static int on_erase(VTermRect rect, int selective, void* user);
  static int on_setpenattr(VTermAttr attr, VTermValue* value, void* user);
  static int on_settermprop(VTermProp prop, VTermValue* value, void* user);
  static int on_resize(int rows, int cols, VTermPos* delta, void* user);
  static int on_setlineinfo(int row, const VTermLineInfo* now, const VTermLineInfo* before,
                            void* user);

  VTermState* state_;
  TermProp on_termprop_;
  void* user_;
  int rows_;
  int cols_;
  // The state's row count: during a resize, already the new one while the
  // cells still have the old size. Erases stop there, as the screen's do.
  int state_rows_;
  Buffer buffers_[2];
  Buffer* active_ = &buffers_[0];
  // The pen: an empty cell drawn with it.
  Cell pen_{};
  bool global_reverse_ = false;
};

}  // namespace zelvo
