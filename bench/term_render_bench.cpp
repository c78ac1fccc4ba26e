// The redraw of the terminal engine's state from scratch: a full screen of
// colour text (every cell a character, the pen changing every few cells,
// some wide characters and marks) at 80x24 and 200x60, a full screen of
// one pen's erased rows at 200x60, and a blank 1024x1024 screen, which
// must cost per row. The time per redraw is the figure; bytes is how much
// a client receives.
#include "term/render.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "term/state.h"

using namespace zelvo;

namespace {

std::string colour_screen(int rows, int cols) {
  std::mt19937 rng(7);
  std::string out;
  for (int row = 0; row < rows; ++row) {
    out += fmt::format("\x1b[{};1H", row + 1);
    for (int col = 0; col < cols;) {
      if (col % 7 == 0) out += fmt::format("\x1b[{};{};{}m", 30 + rng() % 8, 40 + rng() % 8, rng() % 2);
      if (rng() % 40 == 0 && col + 2 <= cols) {
        out += "\xe4\xb8\x80";  // a wide character
        col += 2;
      } else {
        out += static_cast<char>('a' + rng() % 26);
        if (rng() % 50 == 0) out += "\xcc\x81";  // a mark
        col += 1;
      }
    }
  }
  return out;
}

void run(benchmark::State& state, const std::string& bytes, int rows, int cols) {
  term::Terminal t(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  t.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string out;
  for (auto _ : state) {
    out.clear();
    term::render(t, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_Colour(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int cols = static_cast<int>(state.range(1));
  run(state, colour_screen(rows, cols), rows, cols);
}

void BM_ErasedInPen(benchmark::State& state) { run(state, "\x1b[44m\x1b[2J\x1b[m", 60, 200); }

void BM_Blank(benchmark::State& state) { run(state, "", 1024, 1024); }

}  // namespace

BENCHMARK(BM_Colour)->Args({24, 80})->Args({60, 200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ErasedInPen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blank)->Unit(benchmark::kMicrosecond);
