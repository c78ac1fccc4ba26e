// Feed throughput of the shadow screen and the cost of its formatted state,
// at a common and a large terminal size, fed as reads return output.
#include "shim/screen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "bench/output_sets.h"

using namespace zelvo;

namespace {

constexpr size_t kChunk = 64 * 1024;
// What one read from the pseudo-terminal returns.
constexpr size_t kRead = 4096;

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lines of 20 to 99 characters, like the output of a build or a log.
std::string plain_text() {
  std::string out;
  for (unsigned line = 0; out.size() < kChunk; ++line) {
    const unsigned length = 20 + (line * 37) % 80;
    for (unsigned i = 0; i < length; ++i) out += static_cast<char>('a' + (line + i) % 26);
    out += "\r\n";
  }
  return out;
}

// Words in 256 colours, some bold or underlined, like highlighted source.
std::string colour_text() {
  std::string out;
  for (unsigned word = 0; out.size() < kChunk; ++word) {
    out += fmt::format("\x1b[38;5;{}m", word % 256);
    if (word % 5 == 0) out += "\x1b[1m";
    if (word % 7 == 0) out += "\x1b[4;48;2;30;30;40m";
    out += "word";
    out += std::to_string(word % 1000);
    out += "\x1b[m";
    out += word % 12 == 11 ? "\r\n" : " ";
  }
  return out;
}

void feed_bench(benchmark::State& state, const std::string& text) {
  const auto rows = static_cast<uint16_t>(state.range(0));
  const auto cols = static_cast<uint16_t>(state.range(1));
  Screen screen(rows, cols);
  const auto bytes = bytes_of(text);
  for (auto _ : state) {
    for (size_t at = 0; at < bytes.size(); at += kRead) {
      screen.feed(bytes.subspan(at, std::min(kRead, bytes.size() - at)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A full-screen program redrawing at full speed, made for the screen's size.
std::string storm_text(const benchmark::State& state) {
  return bench::make_output(bench::OutputKind::Storm, kChunk, static_cast<unsigned>(state.range(1)),
                            static_cast<unsigned>(state.range(0)));
}

void BM_FeedPlain(benchmark::State& state) { feed_bench(state, plain_text()); }
void BM_FeedColour(benchmark::State& state) { feed_bench(state, colour_text()); }
void BM_FeedStorm(benchmark::State& state) { feed_bench(state, storm_text(state)); }

// A screen full of coloured words: the worst common case for the redraw.
void BM_StateFormatted(benchmark::State& state) {
  const auto rows = static_cast<uint16_t>(state.range(0));
  const auto cols = static_cast<uint16_t>(state.range(1));
  Screen screen(rows, cols);
  screen.feed(bytes_of(colour_text()));
  size_t size = 0;
  for (auto _ : state) {
    Bytes formatted = screen.state_formatted();
    size = formatted.size();
    benchmark::DoNotOptimize(formatted);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

}  // namespace

BENCHMARK(BM_FeedPlain)->Args({24, 80})->Args({60, 200});
BENCHMARK(BM_FeedColour)->Args({24, 80})->Args({60, 200});
BENCHMARK(BM_FeedStorm)->Args({24, 80})->Args({60, 200});
BENCHMARK(BM_StateFormatted)->Args({24, 80})->Args({60, 200});
