// What the spill costs: the writer's encrypt-and-write rate per 1 MiB chunk,
// and what `append` costs the session's output path.
#include "shim/spill.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace zelvo::spill {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t M = kSpillChunkLen;

// A spill in a fresh temporary base directory, destroyed with it.
class BenchSpill {
 public:
  explicit BenchSpill(uint64_t limit) {
    std::string tmpl = (fs::temp_directory_path() / "zelvo-spill-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base_ = tmpl;
    auto created = Spill::create(SpillConfig{base_, limit}, "bench");
    if (!created) std::abort();
    spill_ = *created;
  }
  ~BenchSpill() {
    spill_->destroy();
    fs::remove_all(base_);
  }
  Spill& operator*() { return *spill_; }
  Spill* operator->() { return spill_.get(); }

 private:
  fs::path base_;
  std::shared_ptr<Spill> spill_;
};

Bytes output(size_t len) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return out;
}

bool written_out(const Spill& spill) {
  for (const Piece& p : spill.pieces(UINT64_MAX)) {
    if (p.get<Piece::Memory>()) return false;
  }
  return true;
}

void BM_WriteChunk(benchmark::State& state) {
  BenchSpill spill(64 * M);
  const Bytes chunk = output(M);
  uint64_t i = 0;
  for (auto _ : state) {
    // A handful of names, replaced by rename, keeps the disk use flat.
    auto written = spill->write_chunk((i++ % 8) * M, chunk);
    if (!written) state.SkipWithError(written.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * M));
}
BENCHMARK(BM_WriteChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Appends of 64 KiB, as the ring evicts them, with the writer running beside.
// Every 16 MiB the clock stops until the writer has caught up, so the queue
// (unbounded by design) does not grow with the iteration count.
void BM_Append64K(benchmark::State& state) {
  BenchSpill spill(32 * M);
  constexpr size_t kLen = 64 * 1024;
  constexpr uint64_t kBatch = 256;
  const Bytes bytes = output(kLen);
  uint64_t offset = 0;
  for (auto _ : state) {
    spill->append(offset, bytes);
    offset += kLen;
    if (offset % (kBatch * kLen) == 0) {
      state.PauseTiming();
      while (!written_out(*spill)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLen));
}
BENCHMARK(BM_Append64K);

}  // namespace
}  // namespace zelvo::spill
