// The terminal engine's parser on arbitrary bytes, cut anywhere.
//
// Input: a byte n, then n bytes giving the lengths of the pieces to cut the
// stream into (used in turn, over and over; a 0 is a piece of 1), then the
// stream. The stream fed in one write and fed in those pieces must give the
// same events (text runs and payload spans joined), and every event must
// keep the parser's promises: text without controls or invalid code points,
// no more code points than bytes, bounded parameters and intermediates,
// string payloads only inside their strings.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/check.h"
#include "term/parser.h"
#include "tests/support/term_events.h"

namespace {

using namespace zelvo::term;

struct CountingRecorder : EventRecorder {
  size_t points = 0;
  void print(const char32_t* p, size_t n) {
    points += n;
    EventRecorder::print(p, n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t pattern_len = data[0] % 16;
  if (size < 1 + pattern_len) return 0;
  const uint8_t* pattern = data + 1;
  const uint8_t* stream = pattern + pattern_len;
  const size_t stream_len = size - 1 - pattern_len;

  Parser whole_parser;
  CountingRecorder whole;
  whole_parser.feed(stream, stream_len, whole);

  Parser cut_parser;
  CountingRecorder cut;
  size_t at = 0;
  for (size_t i = 0; at < stream_len; ++i) {
    size_t piece = pattern_len == 0 ? stream_len : pattern[i % pattern_len];
    if (piece == 0) piece = 1;
    if (piece > stream_len - at) piece = stream_len - at;
    cut_parser.feed(stream + at, piece, cut);
    at += piece;
  }

  FUZZ_CHECK(whole.faults.empty());
  FUZZ_CHECK(cut.faults.empty());
  FUZZ_CHECK(whole.events == cut.events);
  FUZZ_CHECK(whole.points <= stream_len);
  // Each byte gives at most two events (a string's end and CAN or SUB).
  FUZZ_CHECK(whole.events.size() <= 2 * stream_len);
  return 0;
}
