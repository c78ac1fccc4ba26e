// The redraw: the receiving terminal is reset, the cells drawn with origin
// mode off, full margins, autowrap on, insert mode off and ASCII in every
// set, so that positions are absolute, drawing overwrites and every code
// point is drawn as itself; the saved cursor is drawn next (DECSC), then the
// state that decides where later output lands, ending with the cursor.
#include "term/render.h"

#include <algorithm>
#include <charconv>
#include <span>

#include "term/charsets.h"
#include "term/utf8.h"
#include "term/width.h"

namespace zelvo::term {

namespace {

// Resets what would change how the cells are drawn, then clears. Every set
// is designated ASCII again so that a cell's code point is drawn as
// itself, whatever the receiving terminal had designated.
constexpr std::string_view kPreamble =
    "\x1b[?25l"    // hide the cursor while drawing
    "\x1b[m"       // default pen, so the clear leaves default cells
    "\x1b[0\"q"    // unprotected
    "\x1b[4l"      // replace mode
    "\x1b[20l"     // line feed without carriage return
    "\x1b[?6l"     // absolute cursor addressing
    "\x1b[?7h"     // autowrap, so that the last column leaves a wrap pending
    "\x1b[?69l"    // no left/right margins
    "\x1b[r"       // whole-screen scroll region
    "\x1b(B\x1b)B\x1b*B\x1b+B\x0f"
    "\x1b[H\x1b[2J";

void append_number(std::string& out, int value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// CSI n1;n2 F (the second number only when n2 >= 0).
void csi(std::string& out, int n1, int n2, char final) {
  out += "\x1b[";
  append_number(out, n1);
  if (n2 >= 0) {
    out += ';';
    append_number(out, n2);
  }
  out += final;
}

void dec_mode(std::string& out, int mode, bool on) {
  out += "\x1b[?";
  append_number(out, mode);
  out += on ? 'h' : 'l';
}

// The look of a pen: protection is drawn with DECSCA, not SGR.
Pen look(Pen pen) {
  pen.attrs.protect = 0;
  return pen;
}

void sgr_color(std::string& out, Color color, int base, int bright_base, int extended) {
  switch (color.kind()) {
    case Color::Kind::kDefault:
      return;
    case Color::Kind::kIndexed:
      out += ';';
      if (color.index() < 8) {
        append_number(out, base + color.index());
      } else if (color.index() < 16) {
        append_number(out, bright_base + color.index() - 8);
      } else {
        append_number(out, extended);
        out += ";5;";
        append_number(out, color.index());
      }
      return;
    case Color::Kind::kRgb:
      out += ';';
      append_number(out, extended);
      out += ";2;";
      append_number(out, color.red());
      out += ';';
      append_number(out, color.green());
      out += ';';
      append_number(out, color.blue());
      return;
  }
}

// SGR from the default pen to `pen`, in one sequence. Double underline is
// 21 (understood more widely than 4:2); curly has only the colon form.
void sgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  const Attrs& a = pen.attrs;
  if (a.bold) out += ";1";
  if (a.faint) out += ";2";
  if (a.italic) out += ";3";
  switch (static_cast<Underline>(a.underline)) {
    case Underline::kNone: break;
    case Underline::kSingle: out += ";4"; break;
    case Underline::kDouble: out += ";21"; break;
    case Underline::kCurly: out += ";4:3"; break;
  }
  if (a.blink) out += ";5";
  if (a.reverse) out += ";7";
  if (a.conceal) out += ";8";
  if (a.strike) out += ";9";
  if (a.font != 0) {
    out += ';';
    append_number(out, 10 + static_cast<int>(a.font));
  }
  sgr_color(out, pen.fg, 30, 90, 38);
  sgr_color(out, pen.bg, 40, 100, 48);
  out += 'm';
}

// G0-G3 as `sets` designates them, with the shifts it has in effect; with
// `undo`, every set designated back to ASCII and G0 shifted in again (a
// waiting single shift stays: only a character drawn ends it).
void designate(std::string& out, const Charsets& sets, bool undo = false) {
  static constexpr char kSlot[] = {'(', ')', '*', '+'};
  for (size_t slot = 0; slot < 4; ++slot) {
    if (sets.g[slot] == Charset::kAscii) continue;
    out += '\x1b';
    out += kSlot[slot];
    out += charset_final(undo ? Charset::kAscii : sets.g[slot]);
  }
  if (undo) {
    if (sets.gl != 0) out += '\x0f';
    return;
  }
  static constexpr std::string_view kShift[] = {"\x0f", "\x0e", "\x1bn", "\x1bo"};
  out += kShift[sets.gl & 3];
  if (sets.single == 2) out += "\x1bN";
  if (sets.single == 3) out += "\x1bO";
}

class Writer {
 public:
  Writer(const Terminal& t, std::string& out) : t_(t), grid_(t.grid()), out_(out) {}

  void draw();

 private:
  // What a cell is drawn as.
  enum class Shape {
    kErased,  // an erase in its pen (an orphaned right half, a cut wide character)
    kNarrow,
    kWide,       // with its right half after it
    kWideAlone,  // its right half written over: the next cell is drawn over it
  };

  Shape shape(const RowView& view, int col, int width) const;
  Shape shape_at(int row, int col) const { return shape(grid_.row(row), col, t_.row_width(row)); }
  void left_right_stored();
  void tab_stops();
  void draw_row(int row);
  int draw_erased_run(int row, const RowView& view, int col, int width, bool must);
  int plain_run(int row, const RowView& view, int col, int width);
  void move(int row, int col);
  void put(int row, int col, const Cell& cell, int columns);
  bool put_glyph_at(int row, int col);
  bool leave_pending(const Cursor& at);
  bool draw_before(const Cursor& at);
  void saved_cursor();
  void end_single_shift();
  void margins_and_origin();
  void place_cursor(const Cursor& at, bool joins);
  void modes();
  void set_pen(const Pen& pen);
  void set_protect(bool on);

  bool draws_cells() const { return t_.asked_rows() != 0 && t_.asked_cols() != 0; }
  bool reachable(int row, int col) const;

  const Terminal& t_;
  const Grid& grid_;
  std::string& out_;
  Pen pen_;
  bool protect_ = false;
  // While drawing cells: where the receiving terminal's cursor is, when
  // known and with no wrap pending.
  int row_ = 0;
  int col_ = 0;
  bool known_ = false;
  // CUP counts from the margins' corner (origin mode on at the end).
  bool origin_ = false;
};

void Writer::set_pen(const Pen& pen) {
  const Pen want = look(pen);
  if (want == pen_) return;
  if (want == Pen{}) {
    out_ += "\x1b[m";
  } else {
    sgr(out_, want);
  }
  pen_ = want;
}

void Writer::set_protect(bool on) {
  if (on == protect_) return;
  out_ += on ? "\x1b[1\"q" : "\x1b[0\"q";
  protect_ = on;
}

// The cursor to (row, col): forward along the row by CUF, else by CUP
// (relative to the margins' corner once origin mode is on).
void Writer::move(int row, int col) {
  if (known_ && row == row_ && col >= col_) {
    if (col == col_ + 1) {
      out_ += "\x1b[C";
    } else if (col > col_) {
      csi(out_, col - col_, -1, 'C');
    }
  } else if (origin_) {
    csi(out_, row - t_.margins().top + 1, col - t_.effective_left() + 1, 'H');
  } else {
    csi(out_, row + 1, col + 1, 'H');
  }
  row_ = row;
  col_ = col;
  known_ = true;
}

// Whether CUP reaches (row, col): in origin mode, only inside the margins.
bool Writer::reachable(int row, int col) const {
  if (!origin_) return true;
  const Margins& m = t_.margins();
  return row >= m.top && row < m.bottom && col >= t_.effective_left() && col < t_.effective_right();
}

Writer::Shape Writer::shape(const RowView& view, int col, int width) const {
  const Cell& cell = view.at(col);
  if (cell.ch == 0 || cell.right_half()) return Shape::kErased;
  const int w = term::width(static_cast<char32_t>(cell.ch));
  if (w == 1) return Shape::kNarrow;
  if (w != 2 || col + 1 >= width) return Shape::kErased;
  return view.at(col + 1).right_half() ? Shape::kWide : Shape::kWideAlone;
}

// A glyph of `columns` at (row, col), with its marks; the cursor is known
// after it unless it reached the row's end (a wrap pending).
void Writer::put(int row, int col, const Cell& cell, int columns) {
  move(row, col);
  set_pen(cell.pen);
  set_protect(cell.pen.attrs.protect != 0);
  append_utf8(out_, cell.ch);
  for (const uint32_t mark : grid_.marks(row, col)) append_utf8(out_, mark);
  col_ += columns;
  known_ = col_ < t_.row_width(row);
}

// Erased cells from `col` in one ECH, as long as their pen stays the same;
// default ones are left to the clear unless `must`. Returns the column
// after them.
int Writer::draw_erased_run(int row, const RowView& view, int col, int width, bool must) {
  const Pen pen = look(view.at(col).pen);
  int end = col + 1;
  if (view.at(col).ch == 0) {
    while (end < width && view.at(end).ch == 0 && look(view.at(end).pen) == pen) ++end;
  }
  if (must || !(pen == Pen{}) || view.at(col).ch != 0) {
    move(row, col);
    set_pen(pen);
    csi(out_, end - col, -1, 'X');
  }
  return end;
}

// After a narrow character just drawn at `col` - 1, the printable ASCII
// that follows in the same pen with no marks goes straight out. Returns
// the column after it.
int Writer::plain_run(int row, const RowView& view, int col, int width) {
  const Pen& pen = view.at(col - 1).pen;
  const int start = col;
  while (col < width) {
    const Cell& cell = view.at(col);
    if (cell.ch < 0x20 || cell.ch >= 0x7F || !(cell.pen == pen) || !grid_.marks(row, col).empty()) break;
    out_ += static_cast<char>(cell.ch);
    ++col;
  }
  col_ += col - start;
  known_ = col_ < width;
  return col;
}

void Writer::draw_row(int row) {
  const RowView view = grid_.row(row);
  const int width = t_.row_width(row);
  if (view.line_size != LineSize::kNormal) {
    move(row, 0);
    // Going double width erases the row's hidden half with the pen: the
    // pen its cells were erased with.
    if (width < grid_.cols() && view.at(width).ch == 0) set_pen(view.at(width).pen);
    static constexpr std::string_view kSize[] = {"", "\x1b#6", "\x1b#3", "\x1b#4"};
    out_ += kSize[static_cast<size_t>(view.line_size)];
  }
  if (view.uniform && view.value.ch == 0) {
    if (look(view.value.pen) == Pen{}) return;
    move(row, 0);
    set_pen(view.value.pen);
    out_ += "\x1b[2K";
    return;
  }
  bool must = false;  // the cell over a wide character's right half
  for (int col = 0; col < width;) {
    switch (shape(view, col, width)) {
      case Shape::kErased:
        col = draw_erased_run(row, view, col, width, must);
        must = false;
        break;
      case Shape::kNarrow:
        put(row, col, view.at(col), 1);
        col = plain_run(row, view, col + 1, width);
        must = false;
        break;
      case Shape::kWide:
        put(row, col, view.at(col), 2);
        col += 2;
        must = false;
        break;
      case Shape::kWideAlone:
        put(row, col, view.at(col), 2);
        known_ = false;
        col += 1;
        must = true;
        break;
    }
  }
}

// Left/right margins kept while DECLRMM is off: set with it on, then off
// again (a terminal that clears them then loses nothing that acts).
void Writer::left_right_stored() {
  const Margins& m = t_.margins();
  if (t_.modes().left_right_margins || (m.left == 0 && m.right == t_.cols())) return;
  out_ += "\x1b[?69h";
  csi(out_, m.left + 1, m.right, 's');
  out_ += "\x1b[?69l";
}

void Writer::tab_stops() {
  bool standard = true;
  for (int col = 0; col < t_.cols() && standard; ++col) standard = t_.tab_stop(col) == (col % 8 == 0);
  if (standard) return;
  out_ += "\x1b[3g";
  for (int col = 0; col < t_.cols(); ++col) {
    if (!t_.tab_stop(col)) continue;
    csi(out_, col + 1, -1, 'G');
    out_ += "\x1bH";
  }
  known_ = false;
}

// Draws the glyph at (row, col) again, if it is one that can be drawn
// there; the cursor is left after it.
bool Writer::put_glyph_at(int row, int col) {
  if (col < 0 || col >= t_.row_width(row) || !reachable(row, col)) return false;
  known_ = false;
  const Shape drawn = shape_at(row, col);
  if (drawn != Shape::kNarrow && drawn != Shape::kWide) return false;
  put(row, col, grid_.cell(row, col), drawn == Shape::kWide ? 2 : 1);
  return true;
}

// Leaves the receiving terminal's cursor at `at` with a wrap pending, by
// drawing last what stands at the row's end: the character there, the
// wide one ending there (repeated once more by REP: drawn alone it leaves
// the cursor on its left half), or an erased cell (a space, erased again).
bool Writer::leave_pending(const Cursor& at) {
  const int width = t_.row_width(at.row);
  if (at.col == width - 2 && shape_at(at.row, at.col) == Shape::kWide) return put_glyph_at(at.row, at.col);
  if (at.col != width - 1) return false;
  const Cell cell = grid_.cell(at.row, at.col);
  if (cell.ch == 0) {
    if (!reachable(at.row, at.col)) return false;
    known_ = false;
    move(at.row, at.col);
    set_pen(cell.pen);
    set_protect(false);
    out_ += " \x1b[X";
    return true;
  }
  if (cell.right_half()) {
    if (at.col < 1 || !grid_.marks(at.row, at.col - 1).empty()) return false;
    if (shape_at(at.row, at.col - 1) != Shape::kWide || !put_glyph_at(at.row, at.col - 1)) return false;
    out_ += "\x1b[b";
    return true;
  }
  return shape_at(at.row, at.col) == Shape::kNarrow && put_glyph_at(at.row, at.col);
}

// Leaves the cursor at `at` by drawing the character just before it last,
// so that a combining mark that comes next joins it.
bool Writer::draw_before(const Cursor& at) {
  if (at.col >= t_.row_width(at.row)) return false;
  if (at.col >= 1 && shape_at(at.row, at.col - 1) == Shape::kNarrow) return put_glyph_at(at.row, at.col - 1);
  return at.col >= 2 && shape_at(at.row, at.col - 2) == Shape::kWide && put_glyph_at(at.row, at.col - 2);
}

// The saved cursor as a restore would give it, drawn by setting what
// DECSC keeps and issuing it; the margins are still the whole screen, so a
// position saved in origin mode is reached by an absolute CUP.
void Writer::saved_cursor() {
  const SavedCursor saved = t_.restored();
  if (saved.origin) out_ += "\x1b[?6h";
  place_cursor(saved.cursor, false);
  set_pen(saved.pen);
  set_protect(saved.protect);
  if (saved.cursor_visible) out_ += "\x1b[?25h";
  designate(out_, saved.charsets);
  out_ += "\x1b" "7";
  if (saved.cursor_visible) out_ += "\x1b[?25l";
  if (saved.origin) out_ += "\x1b[?6l";
  designate(out_, saved.charsets, true);
  known_ = false;
  if (saved.charsets.single != 0) end_single_shift();
}

// The single shift DECSC kept is waiting on the receiving terminal too:
// the next character ends it. An erased cell is drawn as a space and
// erased again, or a character is drawn again.
void Writer::end_single_shift() {
  if (!draws_cells()) return;
  for (int row = 0; row < grid_.rows(); ++row) {
    const RowView view = grid_.row(row);
    const int width = t_.row_width(row);
    for (int col = 0; col < width; ++col) {
      const Cell& cell = view.at(col);
      if (cell.ch == 0) {
        move(row, col);
        set_pen(cell.pen);
        out_ += ' ';
        known_ = false;
        move(row, col);
        out_ += "\x1b[X";
        return;
      }
      if (put_glyph_at(row, col)) return;
    }
  }
}

// Both set the cursor home; the cursor comes after.
void Writer::margins_and_origin() {
  const Margins& m = t_.margins();
  if (m.top != 0 || m.bottom != t_.rows()) csi(out_, m.top + 1, m.bottom, 'r');
  if (t_.modes().left_right_margins) {
    out_ += "\x1b[?69h";
    if (m.left != 0 || m.right != t_.cols()) csi(out_, m.left + 1, m.right, 's');
  }
  if (t_.modes().origin) {
    out_ += "\x1b[?6h";
    origin_ = true;
  }
  known_ = false;
}

// The cursor to `at`: with its wrap pending by drawing the row's end last,
// else (with `joins`) after drawing the character before it last, so that
// a combining mark that comes next joins it, or else by CUP.
void Writer::place_cursor(const Cursor& at, bool joins) {
  known_ = false;
  if (draws_cells() && (at.pending_wrap ? leave_pending(at) : joins && draw_before(at))) return;
  known_ = false;
  move(at.row, at.col);
}

// Resets come before sets: turning one mouse mode or encoding off turns
// off the others of its kind.
void Writer::modes() {
  const Modes& m = t_.modes();
  if (m.insert) out_ += "\x1b[4h";
  if (m.newline) out_ += "\x1b[20h";
  if (!m.autowrap) out_ += "\x1b[?7l";
  dec_mode(out_, 1, m.cursor_keys);
  dec_mode(out_, 5, m.reverse);
  dec_mode(out_, 1004, m.focus_events);
  dec_mode(out_, 2004, m.bracketed_paste);
  const auto tracking = static_cast<size_t>(m.mouse);
  const auto encoding = static_cast<size_t>(m.mouse_encoding);
  for (size_t i = 1; i < kMouseTrackingModes.size(); ++i) {
    if (i != tracking) dec_mode(out_, kMouseTrackingModes[i], false);
  }
  for (size_t i = 1; i < kMouseEncodingModes.size(); ++i) {
    if (i != encoding) dec_mode(out_, kMouseEncodingModes[i], false);
  }
  if (tracking != 0) dec_mode(out_, kMouseTrackingModes[tracking], true);
  if (encoding != 0) dec_mode(out_, kMouseEncodingModes[encoding], true);
  out_ += m.keypad ? "\x1b=" : "\x1b>";
}

void Writer::draw() {
  out_ += kPreamble;
  left_right_stored();
  tab_stops();
  if (draws_cells()) {
    for (int row = 0; row < grid_.rows(); ++row) draw_row(row);
  }
  saved_cursor();
  margins_and_origin();
  place_cursor(t_.cursor(), true);
  modes();
  designate(out_, t_.charsets());
  set_pen(t_.pen());
  set_protect(t_.protect());
  if (t_.modes().cursor_visible) out_ += "\x1b[?25h";
}

}  // namespace

void render(const Terminal& terminal, std::string& out) { Writer(terminal, out).draw(); }

}  // namespace zelvo::term
