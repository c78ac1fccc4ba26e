// ReferenceScreen: the shadow screen as it was before it learned to skip
// output that scrolls off unseen: every byte goes to the terminal model as
// it comes. Tests and fuzz targets compare `Screen` with it.
#pragma once

#include <cstdint>
#include <span>

#include "proto/wire.h"
#include "shim/screen_model.h"

namespace zelvo {

class ReferenceScreen {
 public:
  ReferenceScreen(uint16_t rows, uint16_t cols);

  void feed(std::span<const uint8_t> bytes);
  void set_size(uint16_t rows, uint16_t cols);
  uint16_t rows() const;
  uint16_t cols() const;
  bool alternate_screen() const;
  Bytes state_formatted();
  uint64_t modelled_bytes() const;

 private:
  ScreenModel model_;
};

}  // namespace zelvo
