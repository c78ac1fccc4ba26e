// The grid under libvterm's state layer, fed directly (the model's guards
// are tested with the model): it stays inside its memory whatever the
// state hands it.
#include "shim/screen_grid.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvo {
namespace {

int any_property(VTermProp, VTermValue*, void*) { return 1; }

TEST(ScreenGrid, StaysInsideTheGridWhenTheStateLeavesIt) {
  // A single shift after one that left a 0xC2 in its decoder makes a C1
  // control of the next byte, which the state draws with a width of -1:
  // its cursor, and the insertions and erases at it, go left of the grid.
  const std::string kOutputs[] = {
      "\x1b[4h\x1bN\xc2\x1bN\x9d" "abc\x1b[2@\x1b[1P\x1b[X\x1b[1K\x1b[K",
      "\x1b[4h\x1bN\xc2\x1bN\x85\x1bN\xc2\x1bN\x85\x1bN\xc2\x1bN\x85zz\r\n\x1b[L\x1b[M",
  };
  for (const std::string& output : kOutputs) {
    VTerm* vt = vterm_new(3, 4);
    vterm_set_utf8(vt, 1);
    {
      ScreenGrid grid(vterm_obtain_state(vt), 3, 4, &any_property, nullptr);
      grid.reset(true);
      vterm_input_write(vt, output.data(), output.size());
      VTermScreenCell cell{};
      EXPECT_TRUE(grid.get_cell(VTermPos{0, 0}, &cell));
      EXPECT_FALSE(grid.get_cell(VTermPos{0, -1}, &cell));
      EXPECT_FALSE(grid.get_cell(VTermPos{3, 0}, &cell));
    }
    vterm_free(vt);
  }
}

}  // namespace
}  // namespace zelvo
