// The terminal engine under arbitrary output and resizes: its invariants
// hold after every write (cursor, margins and saved cursor inside the grid,
// the grids' own), and cutting the output differently changes nothing.
//
// Input: two bytes for the starting size, then records: 0xFF and four bytes
// is a resize to the big-endian rows and columns (values from 0xFF00 up are
// taken as they are, so sizes past the grid's bound come through; the rest
// modulo 120, to keep runs fast); any other byte h is h + 1 bytes
// of output, written at once. One engine gets each record as its own write,
// the other all the output between two resizes in one write; at each resize
// and at the end both must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/support/check.h"
#include "term/state.h"
#include "tests/support/term_state_compare.h"

namespace {

uint16_t size_of(const uint8_t* p) {
  const uint16_t v = static_cast<uint16_t>(p[0] << 8 | p[1]);
  return v >= 0xFF00 ? v : static_cast<uint16_t>(v % 120);
}

void same(const zelvo::term::Terminal& whole, const zelvo::term::Terminal& cut) {
  whole.check_invariants();
  const std::string difference = zelvo::testing::state_difference(whole, cut);
  if (!difference.empty()) std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(difference.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto rows = static_cast<uint16_t>(1 + data[0] % 40);
  const auto cols = static_cast<uint16_t>(1 + data[1] % 100);
  zelvo::term::Terminal whole(rows, cols);
  zelvo::term::Terminal cut(rows, cols);
  std::basic_string<uint8_t> pending;
  size_t at = 2;
  while (at < size) {
    const uint8_t head = data[at++];
    if (head == 0xFF && size - at >= 4) {
      whole.feed(pending.data(), pending.size());
      pending.clear();
      same(whole, cut);
      const uint16_t rows = size_of(data + at);
      uint16_t cols = size_of(data + at + 2);
      // One side past the bound at a time: a full 1024 x 1024 screen costs
      // the fuzzer more than it finds.
      if (rows >= 0xFF00 && cols >= 0xFF00) cols = static_cast<uint16_t>(cols % 120);
      whole.resize(rows, cols);
      cut.resize(rows, cols);
      at += 4;
      continue;
    }
    const size_t n = std::min<size_t>(size_t{head} + 1, size - at);
    cut.feed(data + at, n);
    // Checking reads every cell: after every write on small screens, at
    // resizes and at the end on the others (so the fuzzer stays fast).
    if (cut.rows() * cut.cols() <= 2000) cut.check_invariants();
    pending.append(data + at, n);
    at += n;
  }
  whole.feed(pending.data(), pending.size());
  same(whole, cut);
  return 0;
}
