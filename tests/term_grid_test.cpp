// The engine's grid against the plain reference grid, and the promise that
// makes it fast: whole-row erases, fills and scrolls of uniform rows touch
// no cell and allocate nothing.
#include "term/grid.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/alloc_probe.h"
#include "tests/support/reference_grid.h"

namespace zelvo::term {
namespace {

using testing::run_grid_ops;

std::vector<uint8_t> random_bytes(uint32_t seed, size_t size) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

TEST(TermGrid, AgreesWithTheReferenceOnRandomOperations) {
  struct Size {
    int rows, cols;
  };
  const Size kSizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 5}, {24, 80}, {8, 1024}, {1024, 3}, {100, 300}};
  uint32_t seed = 1;
  for (const Size size : kSizes) {
    for (int run = 0; run < 40; ++run, ++seed) {
      const auto bytes = random_bytes(seed, 1500);
      const std::string difference = run_grid_ops(bytes, size.rows, size.cols);
      ASSERT_EQ(difference, "") << size.rows << "x" << size.cols << ", seed " << seed;
    }
  }
}

TEST(TermGrid, AgreesWithTheReferenceAtTheLargestSize) {
  const auto bytes = random_bytes(7, 800);
  EXPECT_EQ(run_grid_ops(bytes, kMaxRows, kMaxCols, false), "");
}

// On a screen of uniform rows, what changes whole rows (or changes nothing
// inside a row) leaves every row uniform and allocates nothing, whatever
// the width.
TEST(TermGrid, WholeRowChangesOfUniformRowsTouchNoCell) {
  Cell blank;
  Cell red = blank;
  red.pen.bg = Color::indexed(1);
  Cell letter_e{'E', Pen{}};
  Cell guarded = blank;
  guarded.pen.attrs.protect = 1;
  const int rows = kMaxRows;
  const int cols = kMaxCols;
  const Rect all{0, rows, 0, cols};
  struct Case {
    const char* name;
    std::function<void(Grid&)> change;
  };
  const Case kCases[] = {
      {"erase the screen", [&](Grid& g) { g.fill(all, red); }},
      {"alignment fill", [&](Grid& g) { g.fill(all, letter_e); }},
      {"selective erase", [&](Grid& g) { g.fill_unprotected(all, red); }},
      {"selective erase of protected rows",
       [&](Grid& g) {
         g.fill(all, guarded);
         g.fill_unprotected(all, red);
       }},
      {"scroll up by one", [&](Grid& g) { g.scroll_up(all, 1, red); }},
      {"scroll down by one", [&](Grid& g) { g.scroll_up(all, -1, red); }},
      {"insert 1000 lines", [&](Grid& g) { g.scroll_up(Rect{3, rows, 0, cols}, -1000, red); }},
      {"delete lines", [&](Grid& g) { g.scroll_up(Rect{3, rows, 0, cols}, 17, red); }},
      {"line feed inside left/right margins",
       [&](Grid& g) { g.scroll_up(Rect{0, rows, 10, cols - 10}, 1, blank); }},
      {"reverse index inside narrow margins",
       [&](Grid& g) { g.scroll_up(Rect{5, 9, 100, 110}, -1, blank); }},
      {"delete characters", [&](Grid& g) { g.scroll_left(Rect{4, 5, 8, cols}, 3, blank); }},
      {"insert columns", [&](Grid& g) { g.scroll_left(Rect{0, rows, 8, 900}, -2, blank); }},
      {"write what the row holds", [&](Grid& g) { g.write(7, 7, blank); }},
      {"narrow a uniform row", [&](Grid& g) { g.resize(rows, 80, red); }},
  };
  for (const Case& c : kCases) {
    Grid grid(rows, cols, blank);
    {
      testing::AllocProbe probe;
      c.change(grid);
      EXPECT_EQ(probe.stats().count, 0u) << c.name;
    }
    for (int row = 0; row < grid.rows(); ++row) {
      ASSERT_TRUE(grid.row(row).uniform) << c.name << ", row " << row;
    }
    grid.check_invariants();
  }
}

// A row materialises where a part of it is written, and is uniform again,
// without its marks, once a whole-row change covers it.
TEST(TermGrid, RowsMaterialiseOnlyWhenPartlyWritten) {
  Grid grid(3, 4);
  grid.write(1, 2, Cell{'x', Pen{}});
  grid.add_mark(1, 2, 0x301);
  EXPECT_TRUE(grid.row(0).uniform);
  EXPECT_FALSE(grid.row(1).uniform);
  EXPECT_EQ(grid.row(1).at(2).ch, 'x');
  EXPECT_EQ(grid.marks(1, 2).size(), 1u);

  grid.fill(Rect{0, 3, 0, 4}, Cell{});
  EXPECT_TRUE(grid.row(1).uniform);
  EXPECT_TRUE(grid.marks(1, 2).empty());
  grid.check_invariants();
}

TEST(TermGrid, KeepsAtMostFiveMarksPerCell) {
  Grid grid(1, 1);
  grid.write(0, 0, Cell{'e', Pen{}});
  for (uint32_t mark = 0x300; mark < 0x308; ++mark) grid.add_mark(0, 0, mark);
  const std::vector<uint32_t> kept(grid.marks(0, 0).begin(), grid.marks(0, 0).end());
  EXPECT_EQ(kept, (std::vector<uint32_t>{0x300, 0x301, 0x302, 0x303, 0x304}));
}

}  // namespace
}  // namespace zelvo::term
