// Terminal: the state of one terminal, fed its output bytes: a parser, the
// primary and alternate grids, and what decides where and how the next
// character lands (cursor with pending wrap, pen, modes, margins, character
// sets, saved cursor, tab stops). It knows nothing of bytes itself (the
// parser hands it text, controls and sequences) and nothing of how cells
// are kept (the grid does that); it turns each control into grid
// operations on indices it has clamped once, where the state changed.
//
// What it follows: libvterm 0.1.4's state and screen layers, which the
// tests compare it with cell for cell, except where libvterm misbehaves;
// there it does what xterm does (the differential test lists those inputs).
// It never answers queries (device status, attributes, mode and status
// requests are ignored) and keeps no scrollback: a line scrolled off the
// top is gone.
//
// What it acts on (everything else is consumed and ignored):
//   C0: BS HT LF VT FF CR SO SI (BEL, CAN, SUB and the rest do nothing);
//   ESC: 7 8 (DECSC, DECRC), = > (keypad), c (RIS), D E H M (IND, NEL,
//     HTS, RI), N O (SS2, SS3), n o (LS2, LS3), ( ) * + with B 0 A (G0-G3),
//     # 3 4 5 6 (line attributes), # 8 (DECALN);
//   CSI: @ A B C D E F G H I J K L M P S T X Z ` a b d e f g j k m r s,
//     ? J and ? K (selective erase), " q (DECSCA), ! p (DECSTR),
//     ' } and ' ~ (DECIC, DECDC), h and l for modes 4 and 20 and private
//     modes 1 5 6 7 25 69 1000 1002 1003 1004 1005 1006 1015 1047 1048
//     1049 2004 (12 and 47 are taken and do nothing).
//
// Every count a sequence carries costs at most one screen's worth of work:
// counts are clamped to the rows or columns they can move, whole rows are
// erased, filled and scrolled by the grid per row, and a repeated character
// is drawn at most as often as the screen can show it.
//
// Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "term/cell.h"
#include "term/grid.h"
#include "term/parser.h"

namespace zelvo::term {

// The 94-character sets a G0..G3 slot can hold.
enum class Charset : uint8_t { kAscii = 0, kDecGraphics = 1, kBritish = 2 };

struct Charsets {
  std::array<Charset, 4> g{};  // G0..G3
  uint8_t gl = 0;              // the slot shifted into GL (SI, SO, LS2, LS3)
  uint8_t single = 0;          // 2 or 3 while a single shift waits, else 0

  bool operator==(const Charsets&) const = default;
};

struct Cursor {
  int row = 0;
  int col = 0;
  // The last column was written with autowrap on: the next character
  // goes to the start of the next line first.
  bool pending_wrap = false;

  bool operator==(const Cursor&) const = default;
};

// Scroll margins, as [top, bottom) rows and [left, right) columns. The
// left/right pair is kept whatever DECLRMM says and acts only while it is
// on (effective_left/right).
struct Margins {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;

  bool operator==(const Margins&) const = default;
};

enum class MouseTracking : uint8_t { kNone = 0, kClick = 1, kDrag = 2, kMotion = 3 };
enum class MouseEncoding : uint8_t { kX10 = 0, kUtf8 = 1, kSgr = 2, kUrxvt = 3 };
// The private mode that turns each on, by value (none for kNone, kX10).
inline constexpr std::array<int, 4> kMouseTrackingModes = {0, 1000, 1002, 1003};
inline constexpr std::array<int, 4> kMouseEncodingModes = {0, 1005, 1006, 1015};

struct Modes {
  bool insert = false;           // IRM (4)
  bool newline = false;          // LNM (20)
  bool cursor_keys = false;      // DECCKM (1)
  bool reverse = false;          // DECSCNM (5)
  bool origin = false;           // DECOM (6)
  bool autowrap = true;          // DECAWM (7)
  bool cursor_visible = true;    // DECTCEM (25)
  bool keypad = false;           // DECKPAM / DECKPNM
  bool left_right_margins = false;  // DECLRMM (69)
  bool focus_events = false;     // 1004
  bool bracketed_paste = false;  // 2004
  bool alternate_screen = false; // 1047 / 1049
  MouseTracking mouse = MouseTracking::kNone;
  MouseEncoding mouse_encoding = MouseEncoding::kX10;

  bool operator==(const Modes&) const = default;
};

// What DECSC (and 1048, 1049) keeps and DECRC restores.
struct SavedCursor {
  Cursor cursor;
  Pen pen;
  bool protect = false;
  bool origin = false;
  bool cursor_visible = true;
  Charsets charsets;

  bool operator==(const SavedCursor&) const = default;
};

class Terminal {
 public:
  // Sizes are clamped into the grid's bounds; the asked size is kept.
  Terminal(uint16_t rows, uint16_t cols);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void feed(const uint8_t* data, size_t size);
  void resize(uint16_t rows, uint16_t cols);

  // The size asked for, and the grids' own (clamped).
  uint16_t asked_rows() const { return asked_rows_; }
  uint16_t asked_cols() const { return asked_cols_; }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

  const Grid& grid() const { return modes_.alternate_screen ? alternate_ : primary_; }
  const Grid& primary() const { return primary_; }
  const Grid& alternate() const { return alternate_; }
  const Cursor& cursor() const { return cursor_; }
  const Pen& pen() const { return pen_; }
  // Whether new characters are protected from a selective erase (DECSCA).
  bool protect() const { return protect_; }
  const Modes& modes() const { return modes_; }
  const Margins& margins() const { return margins_; }
  // The saved cursor, when one was saved since power-on or the last reset.
  const SavedCursor* saved() const { return has_saved_ ? &saved_ : nullptr; }
  // What a restore (DECRC) gives: the saved cursor or, with nothing saved,
  // the power-on state (home, the default pen and sets, the cursor shown); a
  // position saved before a shrink brought inside.
  SavedCursor restored() const;
  const Charsets& charsets() const { return charsets_; }
  bool tab_stop(int col) const { return tab_stops_[static_cast<size_t>(col)] != 0; }
  // The columns of a row of the active grid: half of them on a double-width
  // or double-height row.
  int row_width(int row) const {
    return any_line_size_ && active_line_size(row) != LineSize::kNormal ? std::max(1, cols_ / 2) : cols_;
  }
  // The left and right margins in effect: the screen's edges while
  // DECLRMM is off.
  int effective_left() const { return modes_.left_right_margins ? margins_.left : 0; }
  int effective_right() const { return modes_.left_right_margins ? margins_.right : cols_; }

  // Checks (TERM_CHECK) everything the state keeps true between writes:
  // cursor, margins, saved cursor and tab stops against the size, and both
  // grids' own invariants. For tests and fuzzing: it reads every cell.
  void check_invariants() const;

 private:
  friend class Parser;

  // The parser's handler (state.cpp, state_csi.cpp).
  void print(const char32_t* points, size_t count);
  void print_ascii(const uint8_t* text, size_t count);
  void execute(uint8_t c0);
  void esc_dispatch(const Sequence& s);
  void csi_dispatch(const Sequence& s);
  void dcs_hook(const Sequence&) {}
  void dcs_put(const uint8_t*, size_t) {}
  void dcs_unhook() {}
  void osc_start() {}
  void osc_put(const uint8_t*, size_t) {}
  void osc_end() {}

  Grid& active() { return modes_.alternate_screen ? alternate_ : primary_; }

  // Printing (state.cpp).
  void print_one(char32_t point);
  void print_run(const uint8_t* text, size_t count);
  void put_glyph(char32_t point, int width);
  void join_mark(char32_t point);
  void repeat(int count);
  char32_t map_charset(char32_t point);

  // Cursor and scrolling (state.cpp).
  LineSize active_line_size(int row) const;
  int row_width() const { return row_width(cursor_.row); }
  bool cursor_in_margins() const;
  // At the bottom margin, the scroll waits in pending_scroll_.
  void line_feed();
  void wrap(bool draw);
  // Most calls find nothing pending: only the check is inline.
  void flush_scroll() {
    if (pending_scroll_ != 0) scroll_pending();
  }
  void scroll_pending();
  void reverse_index();
  // Out of line: inlined, it would make every control save registers.
  [[gnu::noinline]] void tab(int count, int direction);
  void move_to(int row, int col);
  void clamp_cursor();
  Cell blank() const { return Cell{0, pen_}; }
  void scroll(Rect rect, int down, int right);
  void erase(Rect rect, bool selective);
  void touched(int start_row, int end_row);
  void forget_clean();
  void erase_rows(int start, int end, bool selective);

  // CSI groups (state_csi.cpp).
  bool csi_cursor(const Sequence& s);
  bool csi_edit(const Sequence& s);
  bool csi_other(const Sequence& s);
  void erase_display(int mode, bool selective);
  bool erase_line(int mode, bool selective, int end);
  void set_top_bottom(const Params& p);
  void set_left_right(const Params& p);
  void esc_two(uint8_t intermediate, uint8_t final);
  void line_attribute(uint8_t final);
  void alignment_test();
  bool clear_tab_stops(int mode);

  // Modes, saving, resets (state_modes.cpp).
  void set_modes(const Sequence& s, bool on);
  void set_dec_mode(int mode, bool on);
  void set_mouse(int mode, bool on);
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alternate);
  void reset();
  void soft_reset();
  void home();
  void default_tab_stops(int from);

  Parser parser_;
  Grid primary_;
  Grid alternate_;
  uint16_t asked_rows_;
  uint16_t asked_cols_;
  int rows_;
  int cols_;

  Cursor cursor_;
  Pen pen_;
  bool protect_ = false;
  Modes modes_;
  Margins margins_;
  Charsets charsets_;
  SavedCursor saved_;
  bool has_saved_ = false;
  std::vector<uint8_t> tab_stops_;

  // The last character drawn, for combining marks and REP: its cell, and
  // whether the cursor still stands where drawing it left it.
  char32_t last_char_ = 0;
  int last_width_ = 0;
  int last_row_ = 0;
  int last_col_ = 0;
  Cursor after_last_;
  bool last_valid_ = false;
  std::array<char32_t, kMaxMarks> last_marks_{};
  int last_marks_count_ = 0;
  // Whether the bottom (right) margin is the screen's edge and follows it
  // through a resize, as libvterm keeps an unset margin.
  bool bottom_follows_ = true;
  bool right_follows_ = true;
  // Line feeds at the bottom margin not yet scrolled: a run of them costs
  // one scroll. Everything that touches the grids scrolls them first, and
  // so does the end of every write.
  int pending_scroll_ = 0;
  // The columns [start, end) of each row of the active grid where a
  // selective erase with clean_blank_ left nothing unprotected but blanks,
  // and nothing was drawn since: the same erase again has nothing to do
  // there, so a storm of them costs per row, not per cell.
  struct CleanRun {
    int start = 0;
    int end = 0;
  };
  std::vector<CleanRun> clean_;
  Cell clean_blank_;
  bool any_clean_ = false;  // else clean_ is all empty: nothing to forget
  // In the write being fed: where its tail of plain text lines begins, and
  // the point before which text has a screen's height of LFs after it.
  const uint8_t* tail_ = nullptr;
  const uint8_t* doomed_before_ = nullptr;
  // Whether a row may be double-width or double-height (else every row is
  // as wide as the screen, without asking the grid).
  bool any_line_size_ = false;
};

}  // namespace zelvo::term
