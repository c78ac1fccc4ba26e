// The output path per MiB of command output: `Session::on_output` as a whole
// (one attached client whose queue is drained as a connection would), and
// its parts measured alone: the ring, the scanner, the shadow screen and the
// fan-out to one client queue.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "shim/session.h"

namespace zelvo::session {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kScrollback = 16 << 20;

// 1 MiB of coloured text lines of 1 to 120 characters, as `ls --color` or a
// compiler would print them, with an occasional title and prompt sequence.
const Bytes& output() {
  static const Bytes bytes = [] {
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < kMiB) {
      switch (rng() % 16) {
        case 0: out += "\x1b]2;building\x07"; break;
        case 1: out += "\x1b]133;A\x07$ "; break;
        default: break;
      }
      out += "\x1b[3" + std::to_string(rng() % 8) + "m";
      size_t len = 1 + rng() % 120;
      for (size_t i = 0; i < len; ++i) out += static_cast<char>('a' + (rng() % 26));
      out += "\x1b[0m\r\n";
    }
    out.resize(kMiB);
    return Bytes(out.begin(), out.end());
  }();
  return bytes;
}

// Calls `step` once per chunk of the MiB, and reports MiB per second.
template <class Step>
void per_mib(benchmark::State& state, Step step) {
  const Bytes& out = output();
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t at = 0; at < out.size(); at += chunk) {
      step(std::span(out.data() + at, std::min(chunk, out.size() - at)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_OnOutput(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  CreateOpts opts;
  opts.command = {"sleep", "1000"};  // prints nothing: the benchmark is the only writer
  auto s = Session::spawn("bench", opts, kScrollback, std::nullopt);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  auto [tx, rx] = sync::make_queue<ShimMsg>(kClientQueueLen);
  {
    auto l = (*s)->lock();
    l->clients.emplace(1, Slot{ClientDesc{"bench", "bench", false}, std::move(tx),
                               std::make_shared<std::atomic<uint64_t>>(kNoLag), std::nullopt});
  }
  per_mib(state, [&](std::span<const uint8_t> chunk) {
    (*s)->on_output(chunk);
    while (rx.try_receive()) {
    }
  });
  (void)(*s)->kill(SIGKILL);
}

void BM_Ring(benchmark::State& state) {
  buffer::Ring ring(kScrollback);
  per_mib(state, [&](std::span<const uint8_t> chunk) { ring.push(chunk); });
}

void BM_Scanner(benchmark::State& state) {
  scan::Scanner scanner;
  uint64_t offset = 0;
  per_mib(state, [&](std::span<const uint8_t> chunk) {
    benchmark::DoNotOptimize(scanner.feed(offset, chunk));
    offset += chunk.size();
  });
}

void BM_Screen(benchmark::State& state) {
  Screen screen(24, 80);
  per_mib(state, [&](std::span<const uint8_t> chunk) { screen.feed(chunk); });
}

// One client: the message with its copy of the chunk, the non-blocking
// offer, and the connection's receive.
void BM_FanOut(benchmark::State& state) {
  auto [tx, rx] = sync::make_queue<ShimMsg>(kClientQueueLen);
  uint64_t offset = 0;
  per_mib(state, [&](std::span<const uint8_t> chunk) {
    tx.try_send(ShimMsg::Output{offset, Bytes(chunk.begin(), chunk.end()), false});
    benchmark::DoNotOptimize(rx.try_receive());
    offset += chunk.size();
  });
}

// Chunk sizes: a typical terminal read, and the reader's largest.
#define CHUNKS Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OnOutput)->CHUNKS;
BENCHMARK(BM_Ring)->CHUNKS;
BENCHMARK(BM_Scanner)->CHUNKS;
BENCHMARK(BM_Screen)->CHUNKS;
BENCHMARK(BM_FanOut)->CHUNKS;

}  // namespace
}  // namespace zelvo::session
