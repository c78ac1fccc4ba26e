// The shadow screen under arbitrary output and resizes.
//
// Input: the first two bytes are the rows and columns to start with; then
// operations, each a byte and its operands: feed the next n bytes (n the
// byte after the operation), resize to the next two bytes' rows and columns,
// or check the redraw now. The redraw is always checked at the end.
//
// The redraw check: the formatted state, fed to a fresh screen of the same
// size (after "\e[?1049h" when the alternate screen is on), gives a screen
// on the same screen whose own redraw redraws itself exactly. (The engine's
// own round-trip target holds the first redraw to the cells.)
//
// The cut check: the same operations again, with the output between two
// checks or resizes fed in one write to a fresh screen, give the same state
// at every check: where reads cut the output must never show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/support/check.h"
#include "shim/screen.h"

namespace {

using namespace zelvo;

constexpr std::string_view kEnterAlternate = "\x1b[?1049h";

Screen redrawn(const Screen& screen) {
  Screen fresh(screen.rows(), screen.cols());
  if (screen.alternate_screen()) {
    fresh.feed(std::span(reinterpret_cast<const uint8_t*>(kEnterAlternate.data()),
                         kEnterAlternate.size()));
  }
  fresh.feed(screen.state_formatted());
  return fresh;
}

void check_redraw(const Screen& screen) {
  const Screen once = redrawn(screen);
  FUZZ_CHECK(once.alternate_screen() == screen.alternate_screen());
  const Screen twice = redrawn(once);
  FUZZ_CHECK(twice.state_formatted() == once.state_formatted());
}

// The operations of an input, taken apart.
struct Op {
  enum Kind : uint8_t { Feed, Resize, Check } kind;
  std::span<const uint8_t> bytes;
  uint8_t rows = 0, cols = 0;
};

std::vector<Op> parse(std::span<const uint8_t> in) {
  std::vector<Op> ops;
  size_t i = 2;
  while (i < in.size()) {
    const uint8_t op = in[i++];
    switch (op % 4) {
      case 0:
      case 1: {
        size_t n = i < in.size() ? in[i++] : 0;
        n = std::min(n, in.size() - i);
        ops.push_back({Op::Feed, in.subspan(i, n)});
        i += n;
        break;
      }
      case 2:
        if (i + 2 > in.size()) return ops;
        ops.push_back({Op::Resize, {}, in[i], in[i + 1]});
        i += 2;
        break;
      case 3:
        ops.push_back({Op::Check, {}});
        break;
    }
  }
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data, size);
  Screen cut(in[0], in[1]);
  Screen whole(in[0], in[1]);
  std::vector<uint8_t> pending;
  auto commit = [&] {
    whole.feed(pending);
    pending.clear();
  };
  auto check = [&] {
    commit();
    FUZZ_CHECK(cut.state_formatted() == whole.state_formatted());
    FUZZ_CHECK(cut.alternate_screen() == whole.alternate_screen());
    check_redraw(cut);
  };
  for (const Op& op : parse(in)) {
    switch (op.kind) {
      case Op::Feed:
        cut.feed(op.bytes);
        pending.insert(pending.end(), op.bytes.begin(), op.bytes.end());
        break;
      case Op::Resize:
        commit();
        cut.set_size(op.rows, op.cols);
        whole.set_size(op.rows, op.cols);
        FUZZ_CHECK(cut.rows() == op.rows && cut.cols() == op.cols);
        break;
      case Op::Check:
        check();
        break;
    }
  }
  check();
  return 0;
}
