// Encode and decode throughput of the message that carries terminal output,
// at the size of one large read from the terminal.
#include <benchmark/benchmark.h>

#include "proto/frame.h"
#include "proto/types.h"

namespace zelvo {
namespace {

ShimMsg sample_output() {
  Bytes data(64 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(' ' + i % 95);
  return ShimMsg::Output{1234567890, std::move(data), false};
}

void BM_EncodeOutputFrame(benchmark::State& state) {
  const ShimMsg msg = sample_output();
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = frame::encode(msg);
    benchmark::DoNotOptimize(frame);
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeOutputFrame);

void BM_DecodeOutput(benchmark::State& state) {
  const Bytes body = *to_bytes(sample_output());
  for (auto _ : state) {
    auto msg = from_bytes<ShimMsg>(body);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOutput);

}  // namespace
}  // namespace zelvo
