// Screen: the session's shadow screen, a terminal model that is fed every
// chunk of the command's output and can give back the bytes that redraw it.
//
// The caller feeds all output in the order it was read, resizes the screen
// whenever the terminal is resized, and makes one call at a time (the class
// is not thread-safe; the session's `ScreenWorker` makes them on its
// thread). The model keeps no scrollback and never answers terminal
// queries. Where reads cut the output makes no difference: a character, a
// sequence or a string cut by a read goes on in the next.
//
// The model is the terminal engine (term/): each side at most 1024 cells.
// `state_formatted` is its redraw (term/render.h says what it draws): the
// active grid, the alternate one while the alternate screen is on, but not
// the switch to it: a caller replaying the state onto an alternate screen
// sends "\e[?1049h" first.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "proto/bytes.h"

namespace zelvo {

namespace term {
class Terminal;
}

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

  // Rows and columns the formatted state draws: the size, but no more than
  // the grid the model keeps (1024 a side).
  std::pair<uint16_t, uint16_t> drawn_size() const;

 private:
  std::unique_ptr<term::Terminal> terminal_;
};

}  // namespace zelvo
