// ScreenModel: the terminal model behind `Screen`, libvterm fed every byte
// it is given, which can render the bytes that redraw it. `Screen` decides
// what to give it; tests use it alone as the reference that models every
// byte of the output.
//
// It keeps from libvterm what libvterm would write outside its memory
// with, or never finish: the parameters of a CSI sequence past the 16th
// (the model takes the first 16), C1 controls sent as UTF-8 (a no-break
// space is drawn) or completed by a byte libvterm cuts off the end of a
// write (the byte stays in its run), the combining marks libvterm counts
// two columns wide (taken as zero wide and drawn back as themselves), a
// REP of a character of no width or not known (dropped) or of a wide one
// that would reach past the row (stopped before the last column), and,
// after a shrinking resize, margins that begin past the new edge (reset),
// a cursor left above the top row (put back in it) and a saved cursor past
// the new edge (put on the nearest cell when restored). The repairs after
// a resize leave a sequence under way going on. It also keeps from
// libvterm the combining marks past the 16th in a row, which it would
// store and scan without bound (see cap_marks), and every DCS string
// (libvterm formats its answer to a status request it does not know with a
// length where a string belongs): only the controls it executes inside one
// reach it. A cursor restored with nothing saved comes back as at power-on
// (libvterm's is zeroed: hidden, with a black-on-black pen).
//
// Where libvterm costs far more than it must, the model gives it an input
// that provably leaves the same state at less cost: a run of text written
// in insert mode inside its row goes as one insertion and the text in
// replace mode (see insert_runs). A literal model does not.
//
// A character cut by the end of a write, in a run of text that began with
// ASCII, libvterm decodes as U+FFFD: the rest of it, in the next write,
// begins a run of another decoder. Such a run's end, from its last ASCII
// character on, is held back and goes to libvterm with the next write, so
// that it gets the run whole; what is held goes on its own when the state
// is asked for or the size changes (`TextDecoders::end_write` follows
// this).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "proto/wire.h"
#include "shim/screen_input.h"

namespace zelvo {

class ScreenModel {
 public:
  // A size of 0 is kept as the reported size; the grid itself then holds
  // one row or column, and the formatted state draws no cells.
  // `literal`: libvterm is given the output as it comes (but for the
  // guards), never an equivalent that costs it less; tests keep such a
  // model as the reference.
  ScreenModel(uint16_t rows, uint16_t cols, bool literal = false);
  ~ScreenModel();
  ScreenModel(ScreenModel&&) noexcept;
  ScreenModel& operator=(ScreenModel&&) noexcept;

  void feed(std::span<const uint8_t> bytes);
  void set_size(uint16_t rows, uint16_t cols);

  uint16_t rows() const;
  uint16_t cols() const;
  bool alternate_screen() const;
  // Not const: it asks the model about its modes by feeding it input.
  Bytes state_formatted();

  // The grid's own size (at least 1 x 2, at most 1024 x 1024).
  int grid_rows() const;
  int grid_cols() const;
  // Where the model's parser stands.
  InputParser::State parser_state() const;
  // True when a line feed at the bottom row scrolls the whole screen and
  // nothing else: no scroll margins, no left/right margins, no double-width
  // or double-height rows, and the cursor inside the grid. Asks the model;
  // only in the ground state.
  bool scrolls_whole_screen();
  // Whether the model joins `point` to the character before it.
  bool is_combining(uint32_t point);
  // Every byte given to feed so far.
  uint64_t bytes_fed() const;
  // Every byte handed to libvterm so far, the model's own queries and
  // repairs included.
  uint64_t bytes_handed() const;

 private:
  // One write to libvterm, of which the end of a character cut by it may
  // be held back for the next (see Impl::hold_point).
  void write(std::span<const uint8_t> bytes, bool may_hold);
  // What is held back goes on its own.
  void flush();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo
