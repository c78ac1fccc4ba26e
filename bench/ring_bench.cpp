#include "shim/ring.h"

#include <benchmark/benchmark.h>

#include <random>

namespace zelvo::ring {
namespace {

constexpr size_t kScrollback = 16 << 20;
constexpr size_t kChunk = 64 << 10;

// Text of lines between 1 and 160 bytes long, like command output.
Bytes text_output(size_t size) {
  std::mt19937 rng(1);
  Bytes out(size);
  size_t next_lf = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i == next_lf) {
      out[i] = '\n';
      next_lf = i + 1 + rng() % 160;
    } else {
      out[i] = static_cast<uint8_t>('a' + i % 26);
    }
  }
  return out;
}

Ring full_ring(const Bytes& output) {
  Ring ring(kScrollback);
  for (size_t at = 0; at + kChunk <= output.size(); at += kChunk) {
    ring.push({output.data() + at, kChunk});
  }
  return ring;
}

// Steady state of a busy session: every push evicts as much as it adds.
void BM_PushFullRing(benchmark::State& state) {
  Bytes output = text_output(kScrollback + kChunk);
  Ring ring = full_ring(output);
  std::span<const uint8_t> chunk(output.data(), kChunk);
  for (auto _ : state) {
    ring.push(chunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_PushFullRing);

// As above while spilling: the evicted bytes are copied out as well.
void BM_PushTakingFullRing(benchmark::State& state) {
  Bytes output = text_output(kScrollback + kChunk);
  Ring ring = full_ring(output);
  std::span<const uint8_t> chunk(output.data(), kChunk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.push_taking(chunk));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_PushTakingFullRing);

// The replay plan of a scrollback attach to a full ring; range(0) is the
// number of boundaries (prompts) spread over it, each with a time mark.
void BM_ReplayFullRing(benchmark::State& state) {
  Bytes output = text_output(2 * kScrollback);
  Ring ring = full_ring(output);
  size_t prompts = static_cast<size_t>(state.range(0));
  for (size_t i = 1; i <= prompts; ++i) {
    uint64_t at = ring.start() + i * (ring.size() / (prompts + 1));
    ring.add_boundary(at);
    ring.add_time_mark(at, 1700000000000 + i);
  }
  size_t replayed = 0;
  for (auto _ : state) {
    auto pieces = ring.with_times(
        ring.replay_pieces(ring.start(), kReplayHeadLen, kReplayTailLines));
    replayed = 0;
    for (const auto& p : pieces) replayed += p.size();
    benchmark::DoNotOptimize(pieces);
  }
  state.counters["replayed_bytes"] = static_cast<double>(replayed);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * replayed));
}
BENCHMARK(BM_ReplayFullRing)->Arg(0)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo::ring
