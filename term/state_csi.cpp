// The terminal state: what each escape and CSI sequence does.
#include <algorithm>

#include "term/charsets.h"
#include "term/sgr.h"
#include "term/state.h"

namespace zelvo::term {

// ------------------------------------------------------------------ escape

void Terminal::esc_dispatch(const Sequence& s) {
  flush_scroll();
  if (s.intermediate_count == 1) {
    esc_two(s.intermediates[0], s.final);
    return;
  }
  if (s.intermediate_count != 0) return;
  const Cursor before = cursor_;
  switch (s.final) {
    case '7': save_cursor(); return;
    case '8': restore_cursor(); return;
    case '=': modes_.keypad = true; return;
    case '>': modes_.keypad = false; return;
    case 'c': reset(); return;
    case 'n': charsets_.gl = 2; return;
    case 'o': charsets_.gl = 3; return;
    case 'N': charsets_.single = 2; return;
    case 'O': charsets_.single = 3; return;
    case 'H': tab_stops_[static_cast<size_t>(cursor_.col)] = 1; return;
    case 'D': line_feed(); break;
    case 'E': line_feed(), cursor_.col = 0; break;
    case 'M': reverse_index(); break;
    default: return;
  }
  if (cursor_.row != before.row || cursor_.col != before.col) cursor_.pending_wrap = false;
}

void Terminal::esc_two(uint8_t inter, uint8_t final) {
  if (inter == '#') {
    if (final == '8') {
      alignment_test();
    } else {
      line_attribute(final);
    }
    return;
  }
  if (inter < '(' || inter > '+') return;
  Charset set;
  if (charset_for(final, set)) charsets_.g[static_cast<size_t>(inter - '(')] = set;
}

// DECDHL, DECDWL, DECSWL: not while left/right margins are on. A row whose
// attribute changes to a double one loses what stands past its new width
// (again when it was double already, as libvterm erases it).
void Terminal::line_attribute(uint8_t final) {
  LineSize size;
  switch (final) {
    case '3': size = LineSize::kDoubleTop; break;
    case '4': size = LineSize::kDoubleBottom; break;
    case '5': size = LineSize::kNormal; break;
    case '6': size = LineSize::kDoubleWidth; break;
    default: return;
  }
  if (modes_.left_right_margins || active().line_size(cursor_.row) == size) return;
  active().set_line_size(cursor_.row, size);
  any_line_size_ = any_line_size_ || size != LineSize::kNormal;
  if (size != LineSize::kNormal) erase(Rect{cursor_.row, cursor_.row + 1, cols_ / 2, cols_}, false);
  // The cursor stays inside its row (libvterm leaves it past the row's end
  // until its next CSI sequence clamps it); in origin mode the margins
  // bound it instead, and printing past the row's end wraps.
  if (!modes_.origin && cursor_.col >= row_width()) {
    cursor_.col = row_width() - 1;
    cursor_.pending_wrap = false;
  }
}

// DECALN: every cell of the screen an E in the pen, as libvterm draws it
// (the cursor, margins and modes stay).
void Terminal::alignment_test() {
  Cell e{'E', pen_};
  e.pen.attrs.protect = protect_ ? 1 : 0;
  Grid& grid = active();
  int start = 0;
  for (int row = 0; row <= rows_; ++row) {
    // Runs of normal rows go in one fill; the others up to their width.
    if (row < rows_ && (!any_line_size_ || grid.line_size(row) == LineSize::kNormal)) continue;
    if (row > start) grid.fill(Rect{start, row, 0, cols_}, e);
    if (row < rows_) grid.fill(Rect{row, row + 1, 0, row_width(row)}, e);
    start = row + 1;
  }
  touched(0, rows_);
}

// --------------------------------------------------------------------- CSI

void Terminal::csi_dispatch(const Sequence& s) {
  flush_scroll();
  if (s.intermediate_count > 1) return;
  const bool plain = s.leader == 0 && s.intermediate_count == 0;
  if (plain && s.final == 'b') {
    // REP is clamped like the rest, but keeps the wrap it leaves pending.
    repeat(s.params.get(0, 1));
    clamp_cursor();
    return;
  }
  // As libvterm, every other sequence it knows ends with the cursor clamped
  // (into the margins in origin mode, where CR, BS or text may have left
  // it outside), which clears a pending wrap if it moves.
  const Cursor before = cursor_;
  if (plain && s.final == 'm') {
    apply_sgr(s.params, pen_);
    // Only there can the cursor stand outside the bounds it is clamped to.
    if (!modes_.origin && !any_line_size_) return;
  } else if ((s.final == 'h' || s.final == 'l') && s.intermediate_count == 0 && (s.leader == 0 || s.leader == '?')) {
    set_modes(s, s.final == 'h');
  } else if (!csi_other(s)) {
    return;
  }
  clamp_cursor();
  if (cursor_.row != before.row || cursor_.col != before.col) cursor_.pending_wrap = false;
}

// The cursor controls, or false for another final: each clears a pending
// wrap, and the cursor is clamped after (csi_dispatch).
bool Terminal::csi_cursor(const Sequence& s) {
  const Params& p = s.params;
  const int n = p.get(0, 1);
  const int top = modes_.origin ? margins_.top : 0;
  const int left = modes_.origin ? effective_left() : 0;
  switch (s.final) {
    case 'A': case 'k': move_to(cursor_.row - n, cursor_.col); break;    // CUU, VPB
    case 'B': case 'e': move_to(cursor_.row + n, cursor_.col); break;    // CUD, VPR
    case 'C': case 'a': move_to(cursor_.row, cursor_.col + n); break;    // CUF, HPR
    case 'D': case 'j': move_to(cursor_.row, cursor_.col - n); break;    // CUB, HPB
    case 'E': move_to(cursor_.row + n, 0); break;                        // CNL
    case 'F': move_to(cursor_.row - n, 0); break;                        // CPL
    case 'G': case '`': move_to(cursor_.row, p.get(0, 1) - 1); break;   // CHA, HPA
    case 'H': case 'f': move_to(top + p.get(0, 1) - 1, left + p.get(1, 1) - 1); break;  // CUP, HVP
    case 'd': move_to(top + p.get(0, 1) - 1, cursor_.col); break;        // VPA
    case 'I': tab(n, +1); return true;                                   // CHT
    case 'Z': tab(n, -1); return true;                                   // CBT
    default: return false;
  }
  cursor_.pending_wrap = false;
  return true;
}

bool Terminal::csi_other(const Sequence& s) {
  const Params& p = s.params;
  const int n = p.get(0, 1);
  const uint8_t inter = s.intermediate_count == 1 ? s.intermediates[0] : 0;  // never more (csi_dispatch)
  if (s.leader == '?' && inter == 0) {
    switch (s.final) {
      case 'J': erase_display(p.raw(0), true); return true;      // DECSED
      case 'K': return erase_line(p.raw(0), true, row_width());  // DECSEL
      default: return false;
    }
  }
  if (s.leader != 0) return false;
  if (inter == '"' && s.final == 'q') {  // DECSCA
    if (p.raw(0) == 1) protect_ = true;
    if (p.raw(0) == 0 || p.raw(0) == 2) protect_ = false;
    return true;
  }
  if (inter == '!' && s.final == 'p') {  // DECSTR
    soft_reset();
    return true;
  }
  if (inter == '\'' && (s.final == '}' || s.final == '~')) {  // DECIC, DECDC
    if (cursor_in_margins()) {
      scroll(Rect{margins_.top, margins_.bottom, cursor_.col, effective_right()}, 0, s.final == '}' ? -n : n);
    }
    return true;
  }
  if (inter != 0) return false;
  return csi_edit(s);
}

bool Terminal::csi_edit(const Sequence& s) {
  const Params& p = s.params;
  const int n = p.get(0, 1);
  const int row = cursor_.row;
  const int col = cursor_.col;
  switch (s.final) {
    case '@':    // ICH
    case 'P': {  // DCH
      const int right = modes_.left_right_margins ? effective_right() : row_width();
      if (cursor_in_margins()) scroll(Rect{row, row + 1, col, right}, 0, s.final == 'P' ? n : -n);
      return true;
    }
    case 'L':  // IL
    case 'M':  // DL
      if (cursor_in_margins()) {
        scroll(Rect{row, margins_.bottom, effective_left(), effective_right()}, s.final == 'L' ? -n : n, 0);
      }
      return true;
    case 'S':  // SU
    case 'T':  // SD
      scroll(Rect{margins_.top, margins_.bottom, effective_left(), effective_right()}, s.final == 'S' ? n : -n, 0);
      return true;
    case 'X':  // ECH
      erase(Rect{row, row + 1, col, std::min(col + n, row_width())}, false);
      return true;
    case 'J': erase_display(p.raw(0), false); return true;
    case 'K': return erase_line(p.raw(0), false, row_width());
    case 'g': return clear_tab_stops(p.raw(0));
    case 'r': set_top_bottom(p); return true;
    case 's': set_left_right(p); return true;
    default: return csi_cursor(s);
  }
}

// ED: the cursor's row from or up to the cursor as EL erases it, but up to
// the screen's edge whatever the row's width, and the rows after or
// before it; or every row.
void Terminal::erase_display(int mode, bool selective) {
  if (mode == 2) {
    erase_rows(0, rows_, selective);
  } else if (erase_line(mode, selective, cols_)) {
    if (mode == 0) erase_rows(cursor_.row + 1, rows_, selective);
    if (mode == 1) erase_rows(0, cursor_.row, selective);
  }
}

// EL over the cursor's row up to `end`. EL and TBC with a mode they do not
// know are not taken at all (as libvterm, which then leaves the cursor
// unclamped).
bool Terminal::erase_line(int mode, bool selective, int end) {
  const int row = cursor_.row;
  switch (mode) {
    case 0: erase(Rect{row, row + 1, cursor_.col, end}, selective); return true;
    case 1: erase(Rect{row, row + 1, 0, cursor_.col + 1}, selective); return true;
    case 2: erase(Rect{row, row + 1, 0, end}, selective); return true;
    default: return false;
  }
}

bool Terminal::clear_tab_stops(int mode) {
  if (mode == 0) tab_stops_[static_cast<size_t>(cursor_.col)] = 0;
  if (mode == 3 || mode == 5) std::fill(tab_stops_.begin(), tab_stops_.end(), 0);
  return mode <= 5;
}

namespace {

// One axis of DECSTBM or DECSLRM over `size` rows or columns: [first, end)
// from the parameters, the whole axis when the region is empty or inverted,
// and whether its end is the screen's edge and so follows a resize.
void set_margin_pair(const Params& p, int size, int& first, int& end, bool& follows) {
  const int start = std::clamp(p.get(0, 1) - 1, 0, size);
  end = p.given(1) ? std::min<int>(p.raw(1), size) : size;
  follows = !p.given(1) || (start == 0 && p.raw(1) == size);
  if (end <= start) {
    first = 0;
    end = size;
    follows = true;
  } else {
    first = start;
  }
}

}  // namespace

// DECSTBM: an empty or inverted region resets the margins; the cursor goes
// home (to the region's corner in origin mode).
void Terminal::set_top_bottom(const Params& p) {
  set_margin_pair(p, rows_, margins_.top, margins_.bottom, bottom_follows_);
  home();
}

// DECSLRM: only while left/right margins are on (otherwise CSI s is the
// cursor save of another family of terminals, which this one ignores).
void Terminal::set_left_right(const Params& p) {
  if (!modes_.left_right_margins) return;
  set_margin_pair(p, cols_, margins_.left, margins_.right, right_follows_);
  home();
}

}  // namespace zelvo::term
