// Screen: the session's shadow screen, a terminal model that is fed every
// chunk of the command's output and can give back the bytes that redraw it.
//
// The caller feeds all output in the order it was read, resizes the screen
// whenever the terminal is resized, and makes one call at a time (the class
// is not thread-safe; the session's `ScreenWorker` makes them on its
// thread). The model keeps no scrollback and never answers terminal
// queries.
//
// `state_formatted` renders the active grid (the alternate one while the
// alternate screen is on) from scratch: it resets the receiving terminal's
// drawing state, clears it, draws every cell with its attributes, restores
// the input modes a client must honour (cursor keys, keypad, bracketed paste,
// focus and mouse reporting), the pen, the cursor position and its
// visibility. It does not switch to the alternate screen: a caller replaying
// the state onto an alternate screen sends "\e[?1049h" first.
//
// What the model cannot report and so is not carried: the scroll region and
// origin mode (the drawing resets both, so the cursor lands where it was),
// insert mode, character-set designations, a wrap pending at the last column,
// and the faint attribute, which the model does not keep.
//
// Modelling a scrolled line costs the model a move of its whole grid, so
// the screen models only output that can still be seen. It holds back a
// tail of plain output (printable text, CR, LF, TAB, BS and SGR sequences)
// and gives it to the model only when something else arrives, when it is
// asked for its state or resized, or when the tail grows past a bound.
// From that tail it drops, giving the model only their SGR sequences (the
// pen), the lines before a CR that is followed by at least 2 x rows line
// feeds while the line feeds scroll the whole screen. That is enough:
// within rows - 1 line feeds the cursor reaches the bottom row wherever it
// stood at the CR, and the rows more that follow scroll off every row that
// was on the screen at the CR and every row written before the cursor got
// there; what remains was written the same way whether or not the dropped
// part was modelled (wrapping only adds scrolls, alike in both). The rest
// of the state the dropped part could leave behind is ruled out before a
// drop: a pending wrap, a character still to be joined, margins,
// double-width rows. The results are byte for byte those of modelling
// every byte.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "proto/wire.h"

namespace zelvo {

class Screen {
 public:
  // A size of 0 is kept as the reported size; the model itself then holds
  // one row or column, and the formatted state draws no cells.
  Screen(uint16_t rows, uint16_t cols);
  ~Screen();
  Screen(Screen&&) noexcept;
  Screen& operator=(Screen&&) noexcept;

  void feed(std::span<const uint8_t> bytes);
  // Rows first, then columns, like the terminal's own size change. Columns
  // cut off by a narrower size are gone; nothing is reflowed.
  void set_size(uint16_t rows, uint16_t cols);

  uint16_t rows() const;
  uint16_t cols() const;
  bool alternate_screen() const;

  // Not const: the tail held back is modelled first.
  Bytes state_formatted();

  // How many bytes the model was given; tests and benchmarks read it to see
  // that output which scrolls off unseen is skipped.
  uint64_t modelled_bytes() const;

  // Rows and columns the formatted state draws: the size, but no more than
  // the grid the model keeps (1024 a side).
  std::pair<uint16_t, uint16_t> drawn_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
