// The terminal engine's parser alone, with a handler that only counts, on
// 16 MiB of each kind of output fed in 4 KiB writes (what one read from the
// pseudo-terminal returns). The ms_per_MiB counter is the figure to compare
// with the engine's budget.
#include "term/parser.h"

#include <benchmark/benchmark.h>

#include <string>

#include "bench/output_sets.h"

using namespace zelvo;

namespace {

constexpr size_t kLength = 16 << 20;
constexpr size_t kRead = 4096;

struct CountingHandler {
  size_t events = 0;
  void print(const char32_t*, size_t n) { events += n; }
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

void parse_bench(benchmark::State& state, bench::OutputKind kind) {
  const auto cols = static_cast<unsigned>(state.range(0));
  const auto rows = static_cast<unsigned>(state.range(1));
  const std::string text = bench::make_output(kind, kLength, cols, rows);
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

}  // namespace

BENCHMARK_CAPTURE(parse_bench, plain, bench::OutputKind::Plain)->Args({80, 24})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_bench, colour, bench::OutputKind::Colour)->Args({80, 24})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse_bench, storm, bench::OutputKind::Storm)
    ->Args({80, 24})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond);
