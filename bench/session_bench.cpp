// The output path per MiB of command output: `Session::on_output` as a whole
// (one attached client whose queue is drained as a connection would), and
// its parts measured alone: the ring, the scanner, the shadow screen and the
// fan-out to one client queue. Each runs on several kinds of output: a
// shell's coloured lines with titles and prompts, plain text, colour-heavy
// text and a full-screen redraw storm, on screens of 80x24 and 200x60.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <map>

#include <fmt/format.h>
#include <random>
#include <string>

#include "bench/output_sets.h"
#include "shim/session.h"

namespace zelvo::session {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kScrollback = 16 << 20;

// Coloured text lines of 1 to 120 characters, as `ls --color` or a compiler
// would print them, with an occasional title and prompt sequence.
std::string shell_output() {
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
  return out;
}

// One MiB of output as the terminal delivers it (LF as CR LF), and the
// screen it is meant for.
struct DataSet {
  const char* name;
  uint16_t cols;
  uint16_t rows;
};

const Bytes& output(const DataSet& set) {
  static std::map<std::string, Bytes> made;
  const std::string key = fmt::format("{}-{}x{}", set.name, set.cols, set.rows);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  std::string text;
  if (std::string_view(set.name) == "shell") {
    text = shell_output();
  } else {
    const bench::OutputKind kind = std::string_view(set.name) == "plain"    ? bench::OutputKind::Plain
                                   : std::string_view(set.name) == "colour" ? bench::OutputKind::Colour
                                                                            : bench::OutputKind::Storm;
    text = bench::make_output(kind, kMiB, set.cols, set.rows);
    std::string tty;
    tty.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      if (c == '\n') tty += '\r';
      tty += c;
    }
    text = tty.substr(0, kMiB);
  }
  return made.emplace(key, Bytes(text.begin(), text.end())).first->second;
}

// Calls `step` once per chunk of the MiB, and reports MiB per second.
template <class Step>
void per_mib(benchmark::State& state, const DataSet& set, Step step) {
  const Bytes& out = output(set);
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t at = 0; at < out.size(); at += chunk) {
      step(std::span(out.data() + at, std::min(chunk, out.size() - at)));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  // Seconds of CPU per MiB, comparable with the service benchmark's figures.
  state.counters["s/MiB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(out.size()) / kMiB,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OnOutput(benchmark::State& state, DataSet set) {
  ::signal(SIGPIPE, SIG_IGN);
  CreateOpts opts;
  opts.command = {"sleep", "1000"};  // prints nothing: the benchmark is the only writer
  opts.size = Size{set.cols, set.rows};
  auto s = Session::spawn("bench", opts, kScrollback, std::nullopt);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto queue = sync::make_queue<ClientItem>(kClientQueueLen, kScrollback);
  sync::Receiver<ClientItem>& rx = queue.second;
  {
    Session::Locked l(**s);
    l->clients.emplace(1, Slot{ClientDesc{"bench", "bench", false}, std::move(queue.first),
                               std::make_shared<std::atomic<uint64_t>>(kNoLag), std::nullopt});
  }
  per_mib(state, set, [&](std::span<const uint8_t> chunk) {
    (*s)->on_output(chunk);
    while (rx.try_receive()) {
    }
  });
  (void)(*s)->kill(SIGKILL);
}

void BM_Ring(benchmark::State& state, DataSet set) {
  ring::Ring ring(kScrollback);
  per_mib(state, set, [&](std::span<const uint8_t> chunk) { ring.push(chunk); });
}

void BM_Scanner(benchmark::State& state, DataSet set) {
  scan::Scanner scanner;
  uint64_t offset = 0;
  per_mib(state, set, [&](std::span<const uint8_t> chunk) {
    benchmark::DoNotOptimize(scanner.feed(offset, chunk));
    offset += chunk.size();
  });
}

void BM_Screen(benchmark::State& state, DataSet set) {
  Screen screen(set.rows, set.cols);
  per_mib(state, set, [&](std::span<const uint8_t> chunk) { screen.feed(chunk); });
}

// One client: the shared copy of the chunk, the non-blocking offer, and the
// connection's receive.
void BM_FanOut(benchmark::State& state, DataSet set) {
  auto queue = sync::make_queue<ClientItem>(kClientQueueLen, kScrollback);
  sync::Sender<ClientItem>& tx = queue.first;
  sync::Receiver<ClientItem>& rx = queue.second;
  uint64_t offset = 0;
  per_mib(state, set, [&](std::span<const uint8_t> chunk) {
    LiveOutput live = std::make_shared<const StreamBytes>(offset, Bytes(chunk.begin(), chunk.end()));
    tx.try_send(std::move(live), chunk.size());
    benchmark::DoNotOptimize(rx.try_receive());
    offset += chunk.size();
  });
}

// Chunk sizes: a typical terminal read, and the reader's largest.
#define STAGES(set, cols, rows)                                                                \
  BENCHMARK_CAPTURE(BM_OnOutput, set##_##cols##x##rows, DataSet{#set, cols, rows})             \
      ->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);                                   \
  BENCHMARK_CAPTURE(BM_Ring, set##_##cols##x##rows, DataSet{#set, cols, rows})                 \
      ->Arg(4096)->Unit(benchmark::kMillisecond);                                               \
  BENCHMARK_CAPTURE(BM_Scanner, set##_##cols##x##rows, DataSet{#set, cols, rows})              \
      ->Arg(4096)->Unit(benchmark::kMillisecond);                                               \
  BENCHMARK_CAPTURE(BM_Screen, set##_##cols##x##rows, DataSet{#set, cols, rows})               \
      ->Arg(4096)->Unit(benchmark::kMillisecond);                                               \
  BENCHMARK_CAPTURE(BM_FanOut, set##_##cols##x##rows, DataSet{#set, cols, rows})               \
      ->Arg(4096)->Unit(benchmark::kMillisecond)
STAGES(shell, 80, 24);
STAGES(plain, 80, 24);
STAGES(plain, 200, 60);
STAGES(colour, 80, 24);
STAGES(colour, 200, 60);
STAGES(storm, 80, 24);
STAGES(storm, 200, 60);

}  // namespace
}  // namespace zelvo::session
