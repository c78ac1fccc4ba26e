// The terminal engine's byte layer alone: the parser with a handler that
// only counts (and takes ASCII runs as bytes, as the engine's state does),
// on 16 MiB of each kind of output fed in 4 KiB writes (what one read from
// the pseudo-terminal returns), and character widths. The ms_per_MiB
// counter is the figure to compare with the engine's budget.
#include "term/parser.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "term/width.h"

#include "bench/output_sets.h"

using namespace zelvo;

namespace {

constexpr size_t kLength = 16 << 20;
constexpr size_t kRead = 4096;

struct CountingHandler {
  size_t events = 0;
  void print(const char32_t*, size_t n) { events += n; }
  void print_ascii(const uint8_t*, size_t n) { events += n; }
  void execute(uint8_t) { ++events; }
  void esc_dispatch(const term::Sequence&) { ++events; }
  void csi_dispatch(const term::Sequence& s) { events += s.params.count; }
  void dcs_hook(const term::Sequence&) { ++events; }
  void dcs_put(const uint8_t*, size_t n) { events += n; }
  void dcs_unhook() { ++events; }
  void osc_start() { ++events; }
  void osc_put(const uint8_t*, size_t n) { events += n; }
  void osc_end() { ++events; }
};

// Lines of CJK text and emoji mixed with accented Latin: the decoder's
// share, where every character takes two to four bytes.
std::string wide_text() {
  static const char* const kWords[] = {"\u4E2D\u6587\u5B57", "\u65E5\u672C\u8A9E",
                                       "\U0001F600", "\u00E9t\u00E9", "\uD55C\uAE00"};
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < kLength) {
    for (int words = 1 + static_cast<int>(rng() % 12); words > 0; --words) {
      text += kWords[rng() % std::size(kWords)];
      text += ' ';
    }
    text += '\n';
  }
  return text;
}

void parse(benchmark::State& state, const std::string& text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  term::Parser parser;
  CountingHandler handler;
  for (auto _ : state) {
    for (size_t at = 0; at < text.size(); at += kRead) {
      parser.feed(data + at, std::min(kRead, text.size() - at), handler);
    }
    benchmark::DoNotOptimize(handler.events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ms_per_MiB"] = benchmark::Counter(
      static_cast<double>(state.iterations() * text.size()) / (1 << 20) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void parse_bench(benchmark::State& state, bench::OutputKind kind) {
  const auto cols = static_cast<unsigned>(state.range(0));
  const auto rows = static_cast<unsigned>(state.range(1));
  parse(state, bench::make_output(kind, kLength, cols, rows));
}

void parse_wide_bench(benchmark::State& state) { parse(state, wide_text()); }

// Widths of code points outside ASCII, scattered over the scripts above,
// the marks and the symbols, as a screen asks for them.
void width_bench(benchmark::State& state) {
  std::mt19937 rng(9);
  std::vector<char32_t> points(1 << 16);
  for (char32_t& c : points) {
    switch (rng() % 4) {
      case 0: c = 0x4E00 + rng() % 20000; break;
      case 1: c = 0x300 + rng() % 0x70; break;
      case 2: c = 0x1F300 + rng() % 0x300; break;
      default: c = 0xA0 + rng() % 0x2000; break;
    }
  }
  int sum = 0;
  for (auto _ : state) {
    for (char32_t c : points) sum += term::width(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

}  // namespace

BENCHMARK_CAPTURE(parse_bench, plain, bench::OutputKind::Plain)->Args({80, 24})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_bench, colour, bench::OutputKind::Colour)->Args({80, 24})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_bench, storm, bench::OutputKind::Storm)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(parse_wide_bench)->Unit(benchmark::kMillisecond);
BENCHMARK(width_bench);
