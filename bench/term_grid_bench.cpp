// What one whole-screen or whole-region operation of the engine's grid
// costs, at a large terminal size and at the largest: the operations the
// hostile storms repeat (erase the screen, the alignment fill, scroll by a
// line, insert many lines, a line feed inside left/right margins). Each
// runs on a blank screen (every row uniform) and on one written full of
// text (every row holding its cells), and the figure is per operation.
#include "term/grid.h"

#include <benchmark/benchmark.h>

#include <functional>

using namespace zelvo::term;

namespace {

enum class Screen { kBlank, kText };

void write_text(Grid& grid) {
  for (int row = 0; row < grid.rows(); ++row) {
    for (int col = 0; col < grid.cols(); ++col) {
      grid.write(row, col, Cell{static_cast<uint32_t>('a' + (row + col) % 26), Pen{}});
    }
  }
}

// Runs `op` on a grid of cols x rows (the terminal's way of naming sizes);
// the screen is written again only where the operation wipes it, outside
// the timing.
void run(benchmark::State& state, const std::function<void(Grid&)>& op, bool wipes) {
  const int cols = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const auto screen = static_cast<Screen>(state.range(2));
  Grid grid(rows, cols);
  if (screen == Screen::kText) write_text(grid);
  for (auto _ : state) {
    op(grid);
    if (wipes && screen == Screen::kText) {
      state.PauseTiming();
      write_text(grid);
      state.ResumeTiming();
    }
  }
  state.SetLabel(screen == Screen::kText ? "text" : "blank");
}

const Cell kBlank{};
const Cell kLetterE{'E', Pen{}};

Rect whole(const Grid& grid) { return Rect{0, grid.rows(), 0, grid.cols()}; }

void BM_EraseScreen(benchmark::State& state) {
  run(state, [](Grid& g) { g.fill(whole(g), kBlank); }, true);
}

void BM_AlignmentFill(benchmark::State& state) {
  run(state, [](Grid& g) { g.fill(whole(g), kLetterE); }, true);
}

void BM_ScrollUpOne(benchmark::State& state) {
  run(state, [](Grid& g) { g.scroll_up(whole(g), 1, kBlank); }, false);
}

void BM_Insert1000Lines(benchmark::State& state) {
  run(state, [](Grid& g) { g.scroll_up(whole(g), -1000, kBlank); }, true);
}

// All rows, columns 10 to the tenth from the right.
void BM_LineFeedInMargins(benchmark::State& state) {
  run(state, [](Grid& g) { g.scroll_up(Rect{0, g.rows(), 10, g.cols() - 10}, 1, kBlank); }, false);
}

// A narrow region: columns 10 to 19.
void BM_LineFeedInNarrowMargins(benchmark::State& state) {
  run(state, [](Grid& g) { g.scroll_up(Rect{0, g.rows(), 10, 20}, 1, kBlank); }, false);
}

void sizes(benchmark::internal::Benchmark* bench, int screen) {
  bench->Args({300, 100, screen});
  bench->Args({1024, 1024, screen});
}
void blank_sizes(benchmark::internal::Benchmark* bench) { sizes(bench, 0); }
void text_sizes(benchmark::internal::Benchmark* bench) { sizes(bench, 1); }

// Writing the text again after each wiping operation takes far longer than
// the operation: those run a fixed number of times.
constexpr int kWipedRuns = 50;

}  // namespace

BENCHMARK(BM_EraseScreen)->Apply(blank_sizes);
BENCHMARK(BM_EraseScreen)->Apply(text_sizes)->Iterations(kWipedRuns);
BENCHMARK(BM_AlignmentFill)->Apply(blank_sizes);
BENCHMARK(BM_AlignmentFill)->Apply(text_sizes)->Iterations(kWipedRuns);
BENCHMARK(BM_ScrollUpOne)->Apply(blank_sizes)->Apply(text_sizes);
BENCHMARK(BM_Insert1000Lines)->Apply(blank_sizes);
BENCHMARK(BM_Insert1000Lines)->Apply(text_sizes)->Iterations(kWipedRuns);
BENCHMARK(BM_LineFeedInMargins)->Apply(blank_sizes)->Apply(text_sizes);
BENCHMARK(BM_LineFeedInNarrowMargins)->Apply(blank_sizes)->Apply(text_sizes);
