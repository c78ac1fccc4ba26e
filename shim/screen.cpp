#include "shim/screen.h"

#include <algorithm>
#include <string>

#include "term/check.h"
#include "term/render.h"
#include "term/state.h"

namespace zelvo {

Screen::Screen(uint16_t rows, uint16_t cols) : terminal_(std::make_unique<term::Terminal>(rows, cols)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const uint8_t> bytes) { terminal_->feed(bytes.data(), bytes.size()); }

void Screen::set_size(uint16_t rows, uint16_t cols) { terminal_->resize(rows, cols); }

uint16_t Screen::rows() const { return terminal_->asked_rows(); }
uint16_t Screen::cols() const { return terminal_->asked_cols(); }
bool Screen::alternate_screen() const { return terminal_->modes().alternate_screen; }

Bytes Screen::state_formatted() const {
  // The redraw ends by placing the cursor, and a successor restores it from
  // there: outside the grid it would land elsewhere on the client's screen.
  const term::Cursor& cursor = terminal_->cursor();
  ZELVO_CHECK(cursor.row >= 0 && cursor.row < terminal_->rows() && cursor.col >= 0 &&
              cursor.col < terminal_->cols());
  const std::string out = term::render(*terminal_);
  return Bytes(out.begin(), out.end());
}

std::pair<uint16_t, uint16_t> Screen::drawn_size() const {
  return {static_cast<uint16_t>(std::min<int>(terminal_->asked_rows(), terminal_->rows())),
          static_cast<uint16_t>(std::min<int>(terminal_->asked_cols(), terminal_->cols()))};
}

}  // namespace zelvo
