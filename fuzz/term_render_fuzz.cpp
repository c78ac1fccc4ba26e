// The redraw's round trip on arbitrary output: the engine fed the output
// (with resizes), its redraw fed to a fresh engine of the same size, which
// must keep its invariants and show the same state; then the same further
// output fed to both must give the same states again
// (tests/support/term_round_trip.h says what cannot be carried).
//
// Input: two bytes for the starting size (rows modulo 41 and columns
// modulo 161, 0 included; 255 columns is 1024), then records: 0xFF and four
// bytes is a resize to the big-endian rows (modulo 64) and columns (values
// from 0xFF00 up taken as they are, the rest modulo 160); 0xFE is the redraw,
// and every byte after it the further output; any other byte h is h + 1
// bytes of output. Without a 0xFE the redraw comes at the end. The
// further output starts with a character, as the round trip's test
// explains.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/support/check.h"
#include "term/state.h"
#include "tests/support/term_round_trip.h"

namespace {

uint16_t size_of(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Wide screens come through (past the grid's bound too); tall ones would
// only slow the runs: every check reads every cell.
uint16_t rows_of(const uint8_t* p) { return static_cast<uint16_t>(size_of(p) % 64); }
uint16_t cols_of(const uint8_t* p) {
  const uint16_t v = size_of(p);
  return v >= 0xFF00 ? v : static_cast<uint16_t>(v % 160);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto rows = static_cast<uint16_t>(data[0] % 41);
  const auto cols = static_cast<uint16_t>(data[1] == 255 ? 1024 : data[1] % 161);
  zelvo::term::Terminal a(rows, cols);
  std::string further = "x";
  size_t at = 2;
  while (at < size) {
    const uint8_t head = data[at++];
    if (head == 0xFE) {
      further.append(reinterpret_cast<const char*>(data + at), size - at);
      break;
    }
    if (head == 0xFF && size - at >= 4) {
      a.resize(rows_of(data + at), cols_of(data + at + 2));
      at += 4;
      continue;
    }
    const size_t n = std::min<size_t>(size_t{head} + 1, size - at);
    a.feed(data + at, n);
    at += n;
  }
  a.check_invariants();
  const std::string difference = zelvo::testing::check_round_trip(a, further);
  if (!difference.empty()) std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(difference.empty());
  return 0;
}
