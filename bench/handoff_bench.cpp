// The in-place update as a client sees it: the time from sending a Handoff
// request to the successor's first answer to Version (its generation one
// higher), for a session whose 16 MiB ring is full and for one with an empty
// ring. Each iteration hands the session to the same built binary again;
// the time includes the candidate's probe, the state written and read back,
// the successor's start-up and its re-scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/client.h"

namespace zelvo {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kRing = 16 * kMiB;  // the default scrollback
constexpr auto kPollPause = std::chrono::microseconds(200);

void BM_HandOver(benchmark::State& state, bool full) {
  ShimSetup setup;
  // Printable lines, so the re-scan and the screen see ordinary text.
  setup.command = full ? std::vector<std::string>{"/bin/sh", "-c",
                                                 fmt::format("head -c {} /dev/urandom | base64 -w "
                                                             "100; exec sleep 3600",
                                                             kRing)}
                      : std::vector<std::string>{"sleep", "3600"};
  setup.zelvo_log = "warn";
  TestShim shim(setup);
  if (!shim.ready()) {
    state.SkipWithError("the shim did not start");
    return;
  }
  if (full) {
    // Full once the oldest bytes have left the ring and the output has ended.
    uint64_t last = 0;
    for (int quiet = 0; quiet < 20;) {
      auto info = info_of(shim);
      if (!info) break;
      quiet = info->end == last && info->start > 0 ? quiet + 1 : 0;
      last = info->end;
      std::this_thread::sleep_for(10ms);
    }
  }
  auto info = info_of(shim);
  if (!info || (full && info->end - info->start != kRing)) {
    state.SkipWithError("the ring is not as wanted");
    return;
  }

  uint32_t generation = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = shim.request(ShimRequest::Handoff{ZELVO_SHIM_BIN});
    if (!reply || !reply->get<ShimMsg::Ok>()) {
      state.SkipWithError("the hand-over was refused");
      return;
    }
    // The old program answers Version too until its image is replaced. A
    // short pause between the asks keeps the polling from taking a core the
    // hand-over needs on a busy machine; it adds at most that pause.
    while (generation_of(shim) != generation + 1) {
      if (Clock::now() - start > 30s) {
        state.SkipWithError("no successor answered");
        return;
      }
      std::this_thread::sleep_for(kPollPause);
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    state.SetIterationTime(times.back());
    ++generation;
  }
  // On a shared machine a few hand-overs meet a busy moment; the median
  // shows the typical one beside the mean.
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    state.counters["median_ms"] = times[times.size() / 2] * 1000;
    state.counters["min_ms"] = times.front() * 1000;
  }
  state.counters["ring_MiB"] =
      static_cast<double>(info->end - info->start) / static_cast<double>(kMiB);
}
BENCHMARK_CAPTURE(BM_HandOver, empty_ring, false)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HandOver, full_ring, true)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo
