// The hand-over state file, read as the adopting program reads it, and every
// state that decodes imported into a ring, a screen, a spill and the rest of
// the session state. The input is the file; its last byte also picks the
// adopting program's ring capacity. The spill is imported with its directory
// moved under /dev/null, so nothing is written to disk, and destroyed again.
//
// Properties: a failure carries one of the reader's contexts; a state that
// decodes (format 1 or 2) encodes as format 2 and decodes back equal; the
// imported ring keeps its invariants; only the two carried hooks survive; no
// client is listed; and the heap grows no further than the input's size
// allows, beside the fixed reservations of the decoder and the screen model
// of the size the state asks for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "fuzz/support/check.h"
#include "fuzz/support/heap_peak.h"
#include "shim/ring.h"
#include "shim/handoff_in.h"
#include "shim/handoff_state.h"
#include "shim/screen.h"

namespace {

using namespace zelvo;

// Most a decoder may reserve ahead of elements not yet read: 1 MiB for each
// sequence in the state.
constexpr size_t kDecoderReserve = 9 << 20;

size_t capacity_for(uint8_t pick) { return pick == 0 ? size_t{16} << 20 : size_t{pick} * 64; }

template <class Marks, class OffsetOf>
void check_marks(const Marks& marks, const ring::Ring& ring, OffsetOf offset_of) {
  FUZZ_CHECK(marks.size() <= ring::kMaxMarks);
  uint64_t last = 0;
  bool first = true;
  for (const auto& mark : marks) {
    uint64_t at = offset_of(mark);
    FUZZ_CHECK(at >= ring.start() && at <= ring.end());
    FUZZ_CHECK(first || at > last);
    last = at;
    first = false;
  }
}

void check_ring(const ring::Ring& ring, size_t capacity) {
  FUZZ_CHECK(ring.size() <= capacity);
  FUZZ_CHECK(ring.end() >= ring.start());
  check_marks(ring.boundaries(), ring, [](uint64_t b) { return b; });
  check_marks(ring.times(), ring, [](const ring::TimeMark& t) { return t.offset; });
  // The replay plan of a whole-history attach goes forward through the ring
  // (a time-mark prefix puts a piece's offset before its first byte).
  auto pieces = ring.with_times(
      ring.replay_pieces(ring.start(), ring::kReplayHeadLen, ring::kReplayTailLines));
  uint64_t at = ring.start();
  for (const auto& piece : pieces) {
    FUZZ_CHECK(piece.end() > at && piece.end() <= ring.end());
    at = piece.end();
  }
}

void check_spill(spill::Spill& spill) {
  for (const auto& piece : spill.pieces(UINT64_MAX)) {
    if (piece.get<spill::Piece::Memory>() != nullptr) {
      auto read = spill.read(piece, UINT64_MAX);
      FUZZ_CHECK(read.has_value() && read->offset() == piece.offset());
    }
  }
  spill.destroy();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> file(data, size);
  size_t capacity = capacity_for(size == 0 ? 0 : data[size - 1]);

  uint16_t rows = 0, cols = 0;
  size_t growth = 0;
  {
    fuzz::HeapPeak peak;
    auto state = handoff::decode(file);
    if (!state) {
      std::string text = state.error().to_string();
      FUZZ_CHECK(text.starts_with("decode the format: ") || text.starts_with("decode: ") ||
                 text.starts_with("handoff format "));
      return 0;
    }

    auto encoded = handoff::encode(*state);
    FUZZ_CHECK(encoded.ok());
    auto again = handoff::decode(*encoded);
    FUZZ_CHECK(again.ok());
    state->format = handoff::kHandoffFormat;
    FUZZ_CHECK(*again == *state);

    rows = state->screen.rows;
    cols = state->screen.cols;
    if (state->spill) state->spill->dir = "/dev/null/zelvo-fuzz-spill";
    session::Inner inner = handoff::import_state(std::move(*state), capacity);

    check_ring(inner.ring, capacity);
    for (const auto& hook : inner.hooks) {
      FUZZ_CHECK(hook.name == "InitShell" || hook.name == "Bootstrapped");
    }
    FUZZ_CHECK(inner.info.clients.empty());
    FUZZ_CHECK(inner.screen.rows() == rows && inner.screen.cols() == cols);
    (void)inner.screen.state_formatted();
    if (inner.spill) check_spill(*inner.spill);
    growth = peak.growth();
  }

  // What a screen of that size costs by itself, drawn once.
  size_t screen_cost = 0;
  {
    fuzz::HeapPeak peak;
    Screen screen(rows, cols);
    (void)screen.state_formatted();
    screen_cost = peak.growth();
  }
  FUZZ_CHECK(growth <= 2 * screen_cost + 16 * size + kDecoderReserve);
  return 0;
}
