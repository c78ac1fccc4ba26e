#include "tests/support/reference_screen.h"

namespace zelvo {

ReferenceScreen::ReferenceScreen(uint16_t rows, uint16_t cols) : model_(rows, cols, true) {}

void ReferenceScreen::feed(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) model_.feed(bytes);
}

void ReferenceScreen::set_size(uint16_t rows, uint16_t cols) { model_.set_size(rows, cols); }
uint16_t ReferenceScreen::rows() const { return model_.rows(); }
uint16_t ReferenceScreen::cols() const { return model_.cols(); }
bool ReferenceScreen::alternate_screen() const { return model_.alternate_screen(); }
Bytes ReferenceScreen::state_formatted() { return model_.state_formatted(); }
uint64_t ReferenceScreen::modelled_bytes() const { return model_.bytes_fed(); }

}  // namespace zelvo
