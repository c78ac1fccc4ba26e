// Grid: the cells of one screen, rows x columns, with the line attributes
// of each row and the combining marks joined to its characters. It knows
// nothing of bytes or escape sequences: the terminal state drives it, turns
// each control into grid operations, and passes only indices it has
// already clamped into the grid. The grid checks them (TERM_CHECK) and
// never clamps: an index outside is a bug of the state.
//
// Rows are held by pointer, so a scroll across whole rows rotates pointers
// and copies no cell; the pointers form a ring, so a scroll of the whole
// screen (every line feed at the bottom of a screen without margins) only
// moves where the ring starts. A row can also be uniform: all its cells one
// value, held once, its cells neither kept up to date nor touched. Erasing or
// filling whole rows, and scrolling, inserting or deleting them, cost per
// row whatever the width; a uniform row takes its cells back (materialises)
// only when a part of it is written. A uniform row keeps the memory of its
// cells for when it next materialises, so rows are recycled, not
// reallocated; only a resize reallocates.
//
// Wide characters: a wide character is its cell (holding the character)
// followed by a cell holding kRightHalf with the same pen. The grid keeps
// cells as written and never repairs the other half of a wide character
// when one half is written over, erased, scrolled or shifted away: it does
// what libvterm's screen layer does, which the state is compared with. A
// cell's width is read the same way: 2 when the next cell is a right half.
// (libvterm's screen leaves the right half the pen it had before; here it
// takes the character's. Nothing draws a right half's pen.) Whether to
// repair a broken wide character is the state's choice.
//
// Combining marks: up to kMaxMarks per cell, beyond the cell, in an array
// kept beside the row only once the row has any. Whatever replaces a cell
// (a write, an erase, a fill, a move) replaces its marks with the ones that
// came with the new value: none, or the moved cell's.
//
// Line attributes (double width/height) and the continuation flag belong to
// a row's place on the screen, except in a scroll of whole-width rows,
// where they move with their rows and the rows scrolled in get them
// cleared, as libvterm's state keeps its line info. (libvterm's screen
// also copies the line's double width and height into each cell drawn;
// here they are the row's alone.)
//
// Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// SSE2 is part of x86-64, the one platform the engine is built for.
#include <emmintrin.h>

#include "term/cell.h"
#include "term/check.h"

namespace zelvo::term {

// The sizes a grid can have; the state clamps the sizes it is given into
// them.
inline constexpr int kMinRows = 1;
inline constexpr int kMinCols = 1;
inline constexpr int kMaxRows = 1024;
inline constexpr int kMaxCols = 1024;

// Combining marks a cell holds besides its character; more are dropped.
inline constexpr int kMaxMarks = 5;

enum class LineSize : uint8_t { kNormal = 0, kDoubleWidth = 1, kDoubleTop = 2, kDoubleBottom = 3 };

// Rows [start_row, end_row) x columns [start_col, end_col); never empty
// when given to the grid.
struct Rect {
  int start_row = 0;
  int end_row = 0;
  int start_col = 0;
  int end_col = 0;
};

// One row as the renderer reads it: a uniform row is drawn with one erase
// (or one run) of `value`, without looking at its cells.
struct RowView {
  bool uniform = true;
  Cell value;                   // every cell of a uniform row
  const Cell* cells = nullptr;  // the cells of a row that is not uniform
  LineSize line_size = LineSize::kNormal;
  bool continuation = false;

  const Cell& at(int col) const { return uniform ? value : cells[col]; }
};

class Grid {
 public:
  // A grid of blank cells. Sizes must lie in [kMin*, kMax*].
  Grid(int rows, int cols, const Cell& blank = Cell{});
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;

  int rows() const { return static_cast<int>(rows_.size()); }
  int cols() const { return cols_; }

  Cell cell(int row, int col) const;
  // The marks joined to the cell's character, in the order they came.
  std::span<const uint32_t> marks(int row, int col) const;
  RowView row(int row) const;

  // A character one column wide, or an erased cell; its marks are dropped.
  void write(int row, int col, const Cell& cell);
  // A character two columns wide at `col` and `col + 1` (which must be
  // inside the row).
  void write_wide(int row, int col, const Cell& cell);
  // Printable ASCII characters (0x20..0x7E), `count` of them from `col` on
  // (all inside the row), each with `pen`: a run of text in one call
  // (inline: text between colour changes comes a few characters at a time).
  void write_run(int row, int col, const uint8_t* text, int count, const Pen& pen) {
    TERM_CHECK(row >= 0 && row < rows() && col >= 0 && count > 0 && col + count <= cols_);
    TERM_CHECK(std::all_of(text, text + count, [](uint8_t byte) { return byte >= 0x20 && byte < 0x7F; }));
    Row& r = at(row);
    fill_text(cells_for(r, col, col + count) + col, text, count, pen);
    clear_marks(r, col, col + count);
    r.may_protect = r.may_protect || pen.attrs.protect;
  }
  // Joins a mark (a code point other than 0) to the cell; dropped when the
  // cell has kMaxMarks already.
  void add_mark(int row, int col, uint32_t mark);

  // Every cell of `rect` becomes `cell`: an erase (with the pen's blank),
  // the alignment pattern's fill, a rectangle fill.
  void fill(Rect rect, const Cell& cell);
  // The same, leaving the protected cells as they are: the selective
  // erases.
  void fill_unprotected(Rect rect, const Cell& cell);

  // Moves what `rect` shows up by n rows (down when n < 0); the rows left
  // behind become `blank`. Scrolls, line feeds at the bottom margin, line
  // insertion (n < 0 from the cursor's row) and deletion.
  void scroll_up(Rect rect, int n, const Cell& blank);
  // Moves what `rect` shows left by n columns (right when n < 0); the
  // columns left behind become `blank`. Character deletion (one row from
  // the cursor to the right margin), insertion (n < 0), and the column
  // scrolls and insertions of a margin area.
  void scroll_left(Rect rect, int n, const Cell& blank);

  // Keeps the top-left part of the grid that fits; new cells are `blank`,
  // with normal line attributes. Nothing reflows: columns cut off are gone,
  // a wide character cut in two keeps its left half. To keep the bottom
  // rows instead, scroll the whole grid up first (pointers only).
  void resize(int rows, int cols, const Cell& blank);

  LineSize line_size(int row) const {
    TERM_CHECK(row >= 0 && row < rows());
    return at(row).line_size;
  }
  void set_line_size(int row, LineSize size) {
    TERM_CHECK(row >= 0 && row < rows());
    at(row).line_size = size;
  }
  // Whether the row began by an autowrap from the row above.
  bool continuation(int row) const {
    TERM_CHECK(row >= 0 && row < rows());
    return at(row).continuation;
  }
  void set_continuation(int row, bool continued) {
    TERM_CHECK(row >= 0 && row < rows());
    at(row).continuation = continued;
  }

  // Checks (TERM_CHECK) everything the grid keeps true between calls; for
  // tests and fuzzing, it reads every cell.
  void check_invariants() const;

 private:
  using Marks = std::array<uint32_t, kMaxMarks>;

  // One cache line: erases and scrolls of whole rows touch a line per row.
  struct alignas(64) Row {
    Cell value;  // every cell, while uniform
    // cols_ entries (each packed, ending at the first 0) once any cell of
    // the row has a mark; never while the row is uniform.
    std::unique_ptr<Marks[]> marks;
    bool uniform = true;
    // False only when no cell of the row is protected; lets a selective
    // erase of a whole row make it uniform.
    bool may_protect = false;
    LineSize line_size = LineSize::kNormal;
    bool continuation = false;
    // What the allocated cells hold outside [dirty_start, dirty_end), uniform
    // or not: a row that scrolls out with a line of text and comes back
    // blank fills only where the text was. Empty, it is [cols_, 0), which
    // a write widens by a min and a max alone.
    uint16_t dirty_start = 0;
    uint16_t dirty_end = 0;
    // cols_ cells once allocated; while the row is uniform they are stale.
    std::unique_ptr<Cell[]> cells;
    Cell base;
  };
  static_assert(sizeof(Row) == 64);
  size_t slot(int row) const {
    const size_t at = top_ + static_cast<size_t>(row);
    return at < rows_.size() ? at : at - rows_.size();
  }
  Row& at(int row) { return *rows_[slot(row)]; }
  const Row& at(int row) const { return *rows_[slot(row)]; }
  void set_row_count(int rows, const Cell& blank);
  void check_rect(const Rect& rect) const;
  void check_row(const Row& row) const;

  // Row operations on columns [start, end) of one row.
  void set_uniform(Row& row, const Cell& value) const;
  // Gives a uniform row its cells back; those in [hole_start, hole_end)
  // are left for the caller, who writes them at once.
  void materialise(Row& row, int hole_start = 0, int hole_end = 0) const;
  // The cells of a row about to change in [start, end), materialised
  // (those in the range left as they are unless `keep` says they are read
  // first) and the range taken out of what holds `base`.
  Cell* cells_for(Row& row, int start, int end, bool keep = false) const {
    if (row.uniform) materialise(row, keep ? 0 : start, keep ? 0 : end);
    row.dirty_start = static_cast<uint16_t>(std::min<int>(row.dirty_start, start));
    row.dirty_end = static_cast<uint16_t>(std::max<int>(row.dirty_end, end));
    return row.cells.get();
  }
  // cells[i] = {text[i], pen} for i < count, a store a cell, the cell put
  // together from the pen's fields in registers. No branch depends on a
  // short run's length, which text between colour changes makes
  // unforeseeable: past the end, the last cell is written again; a long
  // run ends with its last four, over cells written already.
  static void fill_text(Cell* cells, const uint8_t* text, int count, const Pen& pen) {
    static_assert(offsetof(Cell, pen) == 4 && offsetof(Pen, fg) == 0 && offsetof(Pen, bg) == 4 &&
                      offsetof(Pen, attrs) == 8,
                  "the cell is put together as ch, fg, bg, attrs");
    // fg and bg in one load, shifted up past ch.
    const __m128i base = _mm_slli_si128(
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&pen)),
                           _mm_cvtsi32_si128(std::bit_cast<int>(pen.attrs))),
        4);
    auto put = [&](size_t i) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + i), _mm_or_si128(base, _mm_cvtsi32_si128(text[i])));
    };
    const auto n = static_cast<size_t>(count);
    if (n <= 8) {
      for (size_t i = 0; i < 8; ++i) put(std::min(i, n - 1));
      return;
    }
    for (size_t i = 0; i < n - 4; i += 4) put(i), put(i + 1), put(i + 2), put(i + 3);
    put(n - 4), put(n - 3), put(n - 2), put(n - 1);
  }
  Marks* marks_of(Row& row) const;
  void clear_marks(Row& row, int start, int end) const {
    if (row.marks) std::fill(row.marks.get() + start, row.marks.get() + end, Marks{});
  }
  void fill_cols(Row& row, int start, int end, const Cell& value) const;
  void fill_unprotected_cols(Row& row, int start, int end, const Cell& value) const;
  void copy_cols(Row& to, const Row& from, int start, int end) const;
  void shift_cols(Row& row, int start, int end, int n, const Cell& blank) const;
  void resize_row(Row& row, int cols, const Cell& blank) const;

  // The vertical scrolls, by the way that moves least; the rows they leave
  // behind hold what they held.
  void rotate_rows(Rect rect, int n);
  void move_inside(Rect rect, int n);
  void rotate_keeping_edges(Rect rect, int n);
  void copy_edges(Row& to, const Row& from, const Rect& rect) const;
  void snapshot_edges(const Row& from, const Rect& rect);

  // The rows, row 0 at rows_[top_] and the rest following round the ring,
  // pointing into one block: whole-row storms go through it in order.
  std::vector<Row*> rows_;
  std::unique_ptr<Row[]> storage_;
  size_t top_ = 0;
  int cols_ = 0;
  // Holds one row's edges while a scroll inside left/right margins puts
  // them back in place; its cells between the edges are never read.
  std::unique_ptr<Row> spare_;
};

}  // namespace zelvo::term
