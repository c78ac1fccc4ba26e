// Scanner throughput on the two kinds of output that dominate: plain text and
// text coloured every few bytes. Fed in 64 KiB chunks, as the reader does.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "shim/scan.h"

namespace {

constexpr size_t kOutputSize = 4 << 20;
constexpr size_t kChunk = 64 << 10;

std::string plain_text() {
  std::mt19937 random(1);
  std::string out;
  while (out.size() < kOutputSize) {
    size_t line = 20 + random() % 100;
    for (size_t i = 0; i < line; ++i) out.push_back(static_cast<char>(' ' + random() % 95));
    out += "\r\n";
  }
  return out;
}

// An SGR sequence every 2 to 6 bytes of text.
std::string colour_heavy() {
  static const char* const kSgr[] = {"0", "1;31", "38;5;208", "32", "1;4;35", "38;2;10;200;30",
                                     "0;39;49"};
  std::mt19937 random(2);
  std::string out;
  while (out.size() < kOutputSize) {
    out += "\033[";
    out += kSgr[random() % std::size(kSgr)];
    out += 'm';
    size_t text = 2 + random() % 5;
    for (size_t i = 0; i < text; ++i) out.push_back(static_cast<char>('a' + random() % 26));
  }
  return out;
}

void scan_output(benchmark::State& state, const std::string& output) {
  zelvo::scan::Scanner scanner;
  uint64_t offset = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < output.size(); at += kChunk) {
      size_t len = std::min(kChunk, output.size() - at);
      auto events = scanner.feed(
          offset, {reinterpret_cast<const uint8_t*>(output.data()) + at, len});
      benchmark::DoNotOptimize(events);
      offset += len;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}

void BM_ScanPlainText(benchmark::State& state) {
  static const std::string output = plain_text();
  scan_output(state, output);
}
BENCHMARK(BM_ScanPlainText);

void BM_ScanColourHeavy(benchmark::State& state) {
  static const std::string output = colour_heavy();
  scan_output(state, output);
}
BENCHMARK(BM_ScanColourHeavy);

}  // namespace
