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
//
// The cut check: the same operations again, with the output between two
// checks or resizes fed in one write (to a fresh screen and reference),
// give the same state at every check: where reads cut the output must never
// show. It is skipped for the inputs on which libvterm itself depends on
// the cuts (see cut_invariant).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz/support/check.h"
#include "shim/screen.h"
#include "shim/screen_model.h"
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

// Whether libvterm gives the same screen however the output is cut; left
// out (and to be lifted with an engine of our own):
// - a character left incomplete, or whose bytes something else comes
//   between: libvterm's decoders keep a lead byte over runs of text and
//   writes, and where a write ends decides which decoder a byte goes to;
// - a check or a resize inside a character: the part of it held back is
//   committed, and libvterm decodes the rest as U+FFFD;
// - a byte from 0x80 up once a set of single bytes may be designated:
//   libvterm decodes the ASCII after it in one run as UTF-8, but through
//   the set when a write ends between them;
// - a single shift (ESC N, ESC O): the model's guard against a C1 control
//   through the shifted set's decoder changes the bytes after it up to the
//   next control, as far as the write they come in reaches;
// - a cut just before a combining character: libvterm joins one that
//   begins a write by position, which fails where the character before it
//   was written in the last column with a wrap pending (the mark goes alone
//   to the next row, a line feed more).
bool cut_invariant(const std::vector<Op>& ops) {
  // The output as one stream, and where writes end in it: every feed's
  // end, and where checks and resizes come (`committed`).
  std::vector<uint8_t> stream;
  std::vector<bool> cut_before(1, false);
  std::vector<bool> committed(1, false);
  for (const Op& op : ops) {
    if (op.kind != Op::Feed) {
      committed.back() = true;
      continue;
    }
    stream.insert(stream.end(), op.bytes.begin(), op.bytes.end());
    cut_before.resize(stream.size() + 1, false);
    committed.resize(stream.size() + 1, false);
    cut_before.back() = true;
  }
  static ScreenModel marks(1, 2);
  bool designated = false;
  for (size_t at = 0; at < stream.size(); ++at) {
    const uint8_t byte = stream[at];
    if (at > 0 && stream[at - 1] == 0x1B) {
      if (byte >= '(' && byte <= '+') designated = true;
      if (byte == 'N' || byte == 'O') return false;
    }
    if (byte >= 0x80 && designated) return false;
    if (byte < 0xC0 || byte >= 0xFE) continue;
    const size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : byte < 0xFC ? 5 : 6;
    if (at + length > stream.size()) return false;
    uint32_t point = byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((stream[at + k] & 0xC0) != 0x80) return false;
      if (committed[at + k]) return false;
      point = point << 6 | (stream[at + k] & 0x3F);
    }
    if (point >= 0x300 && point <= 0x10FFFF && marks.is_combining(point)) {
      for (size_t k = 0; k < length; ++k) {
        if (cut_before[at + k] || committed[at + k]) return false;
      }
    }
    at += length - 1;
  }
  return true;
}

// The same operations with the output between checks and resizes in one
// write: the same state at every check.
void check_cuts(uint8_t rows, uint8_t cols, const std::vector<Op>& ops) {
  if (!cut_invariant(ops)) return;
  Screen cut(rows, cols);
  Screen whole(rows, cols);
  ReferenceScreen reference(rows, cols);
  std::vector<uint8_t> pending;
  auto commit = [&] {
    whole.feed(pending);
    reference.feed(pending);
    pending.clear();
  };
  auto check = [&] {
    commit();
    const Bytes expected = whole.state_formatted();
    FUZZ_CHECK(reference.state_formatted() == expected);
    FUZZ_CHECK(cut.state_formatted() == expected);
  };
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::Feed:
        cut.feed(op.bytes);
        pending.insert(pending.end(), op.bytes.begin(), op.bytes.end());
        break;
      case Op::Resize:
        commit();
        cut.set_size(op.rows, op.cols);
        whole.set_size(op.rows, op.cols);
        reference.set_size(op.rows, op.cols);
        break;
      case Op::Check:
        check();
        break;
    }
  }
  check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data, size);
  check_cuts(in[0], in[1], parse(in));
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
