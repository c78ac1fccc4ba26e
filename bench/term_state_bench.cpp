// The terminal engine alone, fed in 4 KiB writes as the pseudo-terminal
// hands output over: plain, colour and storm output at a common and a large
// size, and the storms that must cost per row, not per cell or per count,
// at 300x100 and 1024x1024. bytes_per_second is the figure; ms per MiB is
// 1000 over the MiB/s.
//
// The output sets end their lines in a bare LF, as a program writes them;
// the screen never sees that from an ordinary program, since the
// pseudo-terminal's output processing (onlcr) turns each LF into CR LF
// before the master reads it. So they are fed here with CR LF, as the
// service's screen gets them (the service bench goes through a real
// pseudo-terminal and takes the sets as they are).
#include "term/state.h"

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench/output_sets.h"

using namespace zelvo;

namespace {

constexpr size_t kWrite = 4096;

void feed_in_writes(term::Terminal& t, const std::string& bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += kWrite) {
    t.feed(data + at, std::min(kWrite, bytes.size() - at));
  }
}

void run(benchmark::State& state, const std::string& bytes, int rows, int cols) {
  term::Terminal t(static_cast<uint16_t>(rows), static_cast<uint16_t>(cols));
  for (auto _ : state) {
    feed_in_writes(t, bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// What onlcr makes of a program's output: every LF preceded by a CR.
std::string through_pty(const std::string& written) {
  std::string out;
  out.reserve(written.size() + written.size() / 16);
  for (const char c : written) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void BM_Output(benchmark::State& state) {
  const auto kind = static_cast<bench::OutputKind>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int cols = static_cast<int>(state.range(2));
  const std::string bytes = through_pty(
      bench::make_output(kind, 4 << 20, static_cast<unsigned>(cols), static_cast<unsigned>(rows)));
  state.SetLabel(fmt::format("{} {}x{}", bench::name_of(kind), cols, rows));
  run(state, bytes, rows, cols);
}

using bench::Worst;

void BM_Worst(benchmark::State& state) {
  const auto kind = static_cast<Worst>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int cols = static_cast<int>(state.range(2));
  state.SetLabel(fmt::format("{} {}x{}", bench::name_of(kind), cols, rows));
  run(state, bench::worst_output(kind, rows, cols), rows, cols);
}

}  // namespace

BENCHMARK(BM_Output)
    ->ArgsProduct({{0, 1, 2}, {24}, {80}})
    ->ArgsProduct({{0, 1, 2}, {60}, {200}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Worst)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {100}, {300}})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1024}, {1024}})
    ->Unit(benchmark::kMillisecond);
