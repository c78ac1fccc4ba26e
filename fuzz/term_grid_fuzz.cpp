// The engine's grid against the plain reference grid under arbitrary
// operations.
//
// Input: the first byte is the size to start with; the rest are
// operations, each a byte naming it and its operands (see GridOpDecoder):
// writes, wide writes, marks, fills, selective fills, scrolls of any
// rectangle either way, resizes, line attributes. After every operation the
// grid's invariants hold and it equals the reference cell for cell. Only
// the first 4 KiB count: every step compares every cell, and longer runs
// of operations find nothing shorter ones do not, only more slowly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "fuzz/support/check.h"
#include "tests/support/reference_grid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size = std::min<size_t>(size, 4096);
  zelvo::testing::GridOpDecoder start(std::span(data, 1));
  const auto [rows, cols] = start.size();
  const std::string difference = zelvo::testing::run_grid_ops(std::span(data + 1, size - 1), rows, cols);
  if (!difference.empty()) std::fprintf(stderr, "%s\n", difference.c_str());
  FUZZ_CHECK(difference.empty());
  return 0;
}
