// Figures of the whole program, run as a real process on a real terminal:
//   - throughput: `cat` of 64 MiB (plain text, and colour-heavy text) with one
//     attached client draining it, against the same `cat` on a bare
//     pseudo-terminal read directly; the two alternate within one run;
//   - attach: the time to receive the whole replay of a full 16 MiB ring;
//   - memory: the peak RSS of an idle shim running a shell, and of one whose
//     16 MiB ring is full.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shim/pty.h"
#include "tests/support/client.h"

namespace zelvo {
namespace {

using namespace test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kOutputLen = 64 * kMiB;
constexpr uint64_t kRingFill = 20 * kMiB;  // more than the default 16 MiB ring

struct Input {
  fs::path file;
  uint64_t tty_len = 0;  // what a terminal delivers: each LF becomes CR LF
};

struct Inputs {
  TempDir dir;
  Input plain, colour;
};

// Writes `len` bytes of lines made by `line`.
template <class Line>
Input write_input(const fs::path& path, uint64_t len, Line line) {
  std::mt19937 rng(11);
  std::string text;
  text.reserve(len + 4096);
  while (text.size() < len) {
    text += line(rng);
    text += '\n';
  }
  text.resize(len);
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(len));
  return {path, len + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'))};
}

const Inputs& inputs() {
  static Inputs made;
  static bool written = [] {
    made.plain = write_input(made.dir.path() / "plain.txt", kOutputLen, [](std::mt19937& rng) {
      std::string line(1 + rng() % 100, ' ');
      for (char& c : line) c = static_cast<char>('a' + rng() % 26);
      return line;
    });
    made.colour = write_input(made.dir.path() / "colour.txt", kOutputLen, [](std::mt19937& rng) {
      // A few characters per colour change, as syntax-highlighted output.
      std::string line;
      for (int words = 1 + static_cast<int>(rng() % 12); words > 0; --words) {
        line += fmt::format("\x1b[38;5;{}m", rng() % 256);
        for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) {
          line += static_cast<char>('a' + rng() % 26);
        }
        line += "\x1b[0m ";
      }
      return line;
    });
    return true;
  }();
  (void)written;
  return made;
}

// `cat file` on a bare terminal of 80x24, its master read directly until the
// end of output: the seconds it took.
double bare_seconds(const Input& input) {
  auto pair = pty::open(Size{80, 24});
  CreateOpts opts;
  opts.command = {"cat", input.file.string()};
  auto launch = pty::plan("bench", opts, pty::current_environment());
  if (!pair || !launch) return 0;
  const auto start = Clock::now();
  auto pid = pty::spawn(*launch, pair->subsidiary.get());
  if (!pid) return 0;
  pair->subsidiary.reset();
  std::vector<char> buf(65536);
  while (::read(pair->master.get(), buf.data(), buf.size()) > 0) {
  }
  const auto took = Clock::now() - start;
  int status;
  ::waitpid(static_cast<pid_t>(*pid), &status, 0);
  return std::chrono::duration<double>(took).count();
}

// A shim whose command waits for a line, then `cat`s the input, with one
// client attached live: `done` is the offset just past the last byte.
struct CatRun {
  explicit CatRun(const Input& input) {
    ShimSetup setup;
    setup.command = {"/bin/sh", "-c", "read x; cat " + input.file.string() + "; read y"};
    setup.zelvo_log = "warn";
    shim = std::make_unique<TestShim>(setup);
    if (!shim->ready()) return;
    client = attach(shim->socket(), AttachMode::Live{}, Size{80, 24});
    if (!client) return;
    auto attached = client->read();
    if (!attached || !*attached || !(*attached)->get<ShimMsg::Attached>()) return;
    // The terminal echoes "go" before cat starts.
    done = (*attached)->get<ShimMsg::Attached>()->live_from + 4 + input.tty_len;
  }
  bool ready() const { return done != 0; }

  std::unique_ptr<TestShim> shim;
  Result<Client> client = Error("not attached");
  uint64_t done = 0;
};

// The same `cat` in a shim with one attached client that reads until the
// last byte: the seconds it took.
double shim_seconds(const Input& input) {
  CatRun run(input);
  if (!run.ready()) return 0;
  auto& client = run.client;
  const uint64_t done = run.done;
  const auto start = Clock::now();
  if (!client->send(ShimInput::Data{bytes_of("go\n")})) return 0;
  for (uint64_t at = 0; at < done;) {
    auto m = client->read(60s);
    if (!m || !*m) return 0;
    if (auto* out = (*m)->get<ShimMsg::Output>()) at = out->offset + out->data.size();
    if ((*m)->get<ShimMsg::Lagged>()) return 0;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t output_end(const TestShim& shim) {
  auto reply = shim.request(ShimRequest::Info{});
  if (!reply || !reply->get<ShimMsg::Info>()) return 0;
  return reply->get<ShimMsg::Info>()->info.end;
}

// The same `cat` in a shim with no client attached while it runs (the
// client that starts it leaves at once): the seconds until the session has
// taken in the last byte. The difference to `shim_seconds` is what serving
// a client costs.
double unattached_seconds(const Input& input) {
  CatRun run(input);
  if (!run.ready()) return 0;
  auto& client = run.client;
  auto& shim = *run.shim;
  const uint64_t done = run.done;
  const auto start = Clock::now();
  if (!client->send(ShimInput::Data{bytes_of("go\n")}) || !client->send(ShimInput::Detach{})) {
    return 0;
  }
  while (output_end(shim) < done) std::this_thread::sleep_for(2ms);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Throughput(benchmark::State& state, bool colour) {
  const Input& input = colour ? inputs().colour : inputs().plain;
  double shim = 0, bare = 0, unattached = 0;
  for (auto _ : state) {
    const double b = bare_seconds(input);
    const double s = shim_seconds(input);
    const double u = unattached_seconds(input);
    if (b <= 0 || s <= 0 || u <= 0) {
      state.SkipWithError("a run failed");
      return;
    }
    bare += b;
    shim += s;
    unattached += u;
    state.SetIterationTime(s);
  }
  const double mb = static_cast<double>(kOutputLen) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["shim_MB/s"] = mb / shim;
  state.counters["bare_MB/s"] = mb / bare;
  state.counters["ratio"] = bare / shim;
  state.counters["no_client_MB/s"] = mb / unattached;
}
BENCHMARK_CAPTURE(BM_Throughput, plain, false)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Throughput, colour, true)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A shim that has printed more than its ring holds, then waits.
std::unique_ptr<TestShim> full_shim(const Input& input) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                  fmt::format("head -c {} {}; read x", kRingFill, input.file.string())};
  setup.zelvo_log = "warn";
  auto shim = std::make_unique<TestShim>(setup);
  for (int i = 0; i < 3000 && output_end(*shim) < kRingFill; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return shim;
}

// Kilobytes of the peak resident set of `pid`.
uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

void BM_AttachFullRing(benchmark::State& state, bool raw) {
  // Killed when the program ends.
  static std::unique_ptr<TestShim> shim = full_shim(inputs().plain);
  uint64_t replayed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto client = attach(shim->socket(), raw ? AttachMode(AttachMode::Raw{})
                                             : AttachMode(AttachMode::Scrollback{}));
    if (!client) {
      state.SkipWithError("attach failed");
      return;
    }
    auto attached = client->read();
    if (!attached || !*attached || !(*attached)->get<ShimMsg::Attached>()) {
      state.SkipWithError("not attached");
      return;
    }
    const uint64_t live_from = (*attached)->get<ShimMsg::Attached>()->live_from;
    replayed = 0;
    for (uint64_t at = 0; at < live_from;) {
      auto m = client->read(60s);
      if (!m || !*m || !(*m)->get<ShimMsg::Output>()) {
        state.SkipWithError("the replay broke off");
        return;
      }
      const auto& out = *(*m)->get<ShimMsg::Output>();
      replayed += out.data.size();
      at = out.offset + out.data.size();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["replayed_MiB"] = static_cast<double>(replayed) / kMiB;
}
BENCHMARK_CAPTURE(BM_AttachFullRing, scrollback, false)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AttachFullRing, raw, true)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PeakRss(benchmark::State& state) {
  uint64_t idle_kib = 0, full_kib = 0;
  for (auto _ : state) {
    TestShim idle;
    std::this_thread::sleep_for(500ms);  // let the shell settle
    idle_kib = peak_rss_kib(idle.pid());
    std::unique_ptr<TestShim> full = full_shim(inputs().plain);
    full_kib = peak_rss_kib(full->pid());
  }
  state.counters["idle_shell_MiB"] = static_cast<double>(idle_kib) / 1024;
  state.counters["full_ring_MiB"] = static_cast<double>(full_kib) / 1024;
}
BENCHMARK(BM_PeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo
