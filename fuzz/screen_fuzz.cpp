// The shadow screen under arbitrary output and resizes.
//
// Input: the first two bytes are the rows and columns to start with; then
// operations, each a byte and its operands: feed the next n bytes (n the
// byte after the operation), resize to the next two bytes' rows and columns,
// or check the redraw now. The redraw is always checked at the end.
//
// The redraw check: the formatted state, fed to a fresh screen of the same
// size (after "\e[?1049h" when the alternate screen is on), gives the same
// cells, cursor and modes, so that fresh screen formats exactly the same
// bytes and is on the same screen. At every check the screen also equals
// the reference that models every byte: skipping output that scrolls off
// unseen must never show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/support/check.h"
#include "shim/screen.h"
#include "tests/support/reference_screen.h"

namespace {

using namespace zelvo;

constexpr std::string_view kEnterAlternate = "\x1b[?1049h";

void check_redraw(Screen& screen, ReferenceScreen& reference) {
  Bytes formatted = screen.state_formatted();
  FUZZ_CHECK(reference.state_formatted() == formatted);
  FUZZ_CHECK(reference.alternate_screen() == screen.alternate_screen());
  Screen fresh(screen.rows(), screen.cols());
  if (screen.alternate_screen()) {
    fresh.feed(std::span(reinterpret_cast<const uint8_t*>(kEnterAlternate.data()),
                         kEnterAlternate.size()));
  }
  fresh.feed(formatted);
  FUZZ_CHECK(fresh.alternate_screen() == screen.alternate_screen());
  FUZZ_CHECK(fresh.state_formatted() == formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data, size);
  Screen screen(in[0], in[1]);
  ReferenceScreen reference(in[0], in[1]);
  size_t i = 2;
  while (i < in.size()) {
    uint8_t op = in[i++];
    switch (op % 4) {
      case 0:
      case 1: {
        size_t n = i < in.size() ? in[i++] : 0;
        n = std::min(n, in.size() - i);
        screen.feed(in.subspan(i, n));
        reference.feed(in.subspan(i, n));
        i += n;
        break;
      }
      case 2:
        if (i + 2 > in.size()) {
          i = in.size();
          break;
        }
        screen.set_size(in[i], in[i + 1]);
        reference.set_size(in[i], in[i + 1]);
        FUZZ_CHECK(screen.rows() == in[i] && screen.cols() == in[i + 1]);
        i += 2;
        break;
      case 3:
        check_redraw(screen, reference);
        break;
    }
  }
  check_redraw(screen, reference);
  return 0;
}
