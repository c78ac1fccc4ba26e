// render: the bytes that redraw a terminal's state from scratch on another
// terminal, any xterm-compatible one, whatever state it was left in.
//
// What is drawn: the receiving terminal's drawing state is reset and its
// screen cleared; every cell of the active grid (the alternate one while
// the alternate screen is on) is drawn with its pen, its protection
// (DECSCA) and its combining marks, each row with its line attributes, a
// uniform row with one erase or one run; then everything that decides
// where and how later output lands: tab stops (only when not the default
// every eighth column), the saved cursor (position, pending wrap, pen,
// protection, origin mode, visibility and character sets, drawn by setting
// them and issuing DECSC), the top/bottom and left/right margins (DECLRMM),
// origin mode, insert mode, LNM, autowrap, the character sets G0-G3 with
// the one in GL and a waiting single shift, the input modes a client must
// honour (cursor keys, keypad, bracketed paste, focus, mouse tracking and
// encoding), reverse screen, the pen, the cursor's position and its
// visibility.
//
// The cursor ends where the terminal's is, after drawing last the
// character it stands on (with a wrap pending) or the one just before it,
// so that the next character wraps as it would have, and a combining mark
// that comes next joins the character it would have joined.
//
// It does not switch to the alternate screen: a caller replaying the state
// onto an alternate screen sends "\e[?1049h" first. A size of 0 (rows or
// columns asked) draws no cells.
//
// What standard sequences cannot draw, and so is not carried:
//   - which rows began by an autowrap (the continuation flag);
//   - the hidden half of a double-width row (cells a narrowing resize left
//     past the row's half): not drawn;
//   - a wide character cut at the row's end (by an insertion or a
//     resize), and the right half of one whose left half was written over
//     (a terminal clears both halves together): drawn as erased cells in
//     their pens;
//   - a cursor outside the margins in origin mode, or past a double-width
//     row's half outside it, and a pending wrap anywhere but after the
//     row's last character: the cursor lands at the nearest place CUP
//     reaches;
//   - double-width rows on a screen with left/right margins on (DECLRMM
//     makes every row single width);
//   - a saved cursor past the screen's edge (it is brought inside, as its
//     restore would).
// The cost is per row where rows are uniform, per cell elsewhere: one pass
// over the grid, no allocation beyond the output.
#pragma once

#include <string>

#include "term/state.h"

namespace zelvo::term {

// Appends the redraw of `terminal` to `out`.
void render(const Terminal& terminal, std::string& out);

inline std::string render(const Terminal& terminal) {
  std::string out;
  render(terminal, out);
  return out;
}

}  // namespace zelvo::term
