// Screen: the session's shadow screen, a terminal model that is fed every
// chunk of the command's output and can give back the bytes that redraw it.
//
// The caller feeds all output in the order it was read, resizes the screen
// whenever the terminal is resized, and holds the session lock around every
// call (the class is not thread-safe). The model keeps no scrollback and
// never answers terminal queries.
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
#pragma once

#include <cstdint>
#include <memory>
#include <span>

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

  Bytes state_formatted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
