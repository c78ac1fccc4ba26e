// The terminal state: modes, the saved cursor, the alternate screen and
// the resets.
#include <algorithm>

#include "term/state.h"

namespace zelvo::term {

// SM and RM keep only IRM (4) and LNM (20); DECSET and DECRST the private
// modes.
void Terminal::set_modes(const Sequence& s, bool on) {
  for (int i = 0; i < s.params.count; ++i) {
    if (s.params.is_sub(i) || !s.params.given(i)) continue;
    const int mode = s.params.raw(i);
    if (s.leader == '?') {
      set_dec_mode(mode, on);
    } else if (mode == 4) {
      modes_.insert = on;
    } else if (mode == 20) {
      modes_.newline = on;
    }
  }
}

void Terminal::set_dec_mode(int mode, bool on) {
  switch (mode) {
    case 1: modes_.cursor_keys = on; break;
    case 5: modes_.reverse = on; break;
    case 6:
      modes_.origin = on;
      home();
      break;
    case 7: modes_.autowrap = on; break;
    case 25: modes_.cursor_visible = on; break;
    case 69:
      modes_.left_right_margins = on;
      // Double-width rows cannot share the screen with left/right margins.
      for (int row = 0; on && row < rows_; ++row) active().set_line_size(row, LineSize::kNormal);
      break;
    case 1004: modes_.focus_events = on; break;
    case 1047: switch_screen(on); break;
    case 1048: on ? save_cursor() : restore_cursor(); break;
    case 1049:
      switch_screen(on);
      on ? save_cursor() : restore_cursor();
      break;
    case 2004: modes_.bracketed_paste = on; break;
    default: set_mouse(mode, on); break;
  }
}

// Turning a tracking mode or an encoding off leaves none of its kind on,
// whichever was.
void Terminal::set_mouse(int mode, bool on) {
  for (size_t i = 1; i < kMouseTrackingModes.size(); ++i) {
    if (mode == kMouseTrackingModes[i]) modes_.mouse = static_cast<MouseTracking>(on ? i : 0);
    if (mode == kMouseEncodingModes[i]) modes_.mouse_encoding = static_cast<MouseEncoding>(on ? i : 0);
  }
}

// Entering the alternate screen erases it with the pen, every time (as
// libvterm does); leaving it shows the primary screen as it was.
void Terminal::switch_screen(bool alternate) {
  modes_.alternate_screen = alternate;
  last_valid_ = false;
  forget_clean();
  if (alternate) erase_rows(0, rows_, false);
}

void Terminal::save_cursor() {
  saved_ = SavedCursor{cursor_, pen_, protect_, modes_.origin, modes_.cursor_visible, charsets_};
  has_saved_ = true;
}

void Terminal::restore_cursor() {
  const SavedCursor saved = restored();
  cursor_ = saved.cursor;
  pen_ = saved.pen;
  protect_ = saved.protect;
  modes_.origin = saved.origin;
  modes_.cursor_visible = saved.cursor_visible;
  charsets_ = saved.charsets;
}

SavedCursor Terminal::restored() const {
  SavedCursor saved = has_saved_ ? saved_ : SavedCursor{};
  Cursor& at = saved.cursor;
  if (at.row >= rows_ || at.col >= cols_) at = Cursor{std::min(at.row, rows_ - 1), std::min(at.col, cols_ - 1), false};
  return saved;
}

// DECSTR, as xterm does it: modes, margins, pen, sets and the saved cursor
// back to their defaults; the screen, the cursor's place, the tab stops and
// the screen-wide modes (reverse, mouse, keypad...) stay.
void Terminal::soft_reset() {
  modes_.insert = false;
  modes_.origin = false;
  modes_.autowrap = true;
  modes_.cursor_visible = true;
  modes_.cursor_keys = false;
  modes_.keypad = false;
  margins_ = Margins{0, rows_, 0, cols_};
  bottom_follows_ = right_follows_ = true;
  pen_ = Pen{};
  protect_ = false;
  charsets_ = Charsets{};
  has_saved_ = false;
  saved_ = SavedCursor{};
}

// RIS: what DECSTR resets, every other mode and the tab stops too, and the
// primary screen shown, erased, with the cursor home.
void Terminal::reset() {
  soft_reset();
  modes_ = Modes{};
  default_tab_stops(0);
  switch_screen(false);
  erase_rows(0, rows_, false);
  cursor_ = Cursor{};
}

// To the margins' corner in origin mode, else the screen's.
void Terminal::home() {
  const Cursor before = cursor_;
  move_to(modes_.origin ? margins_.top : 0, modes_.origin ? effective_left() : 0);
  if (cursor_.row != before.row || cursor_.col != before.col) cursor_.pending_wrap = false;
}

}  // namespace zelvo::term
