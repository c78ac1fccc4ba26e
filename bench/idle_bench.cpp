// How often an idle shim wakes up: a session running `sleep` with no client,
// its threads' context switches (voluntary and involuntary, summed over
// /proc/PID/task/*/status) counted over 10 s after a settling second. An
// idle session should wake only for its once-a-second refresh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/client.h"

namespace zelvo {
namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(1);
constexpr auto kWindow = std::chrono::seconds(10);

struct Switches {
  uint64_t total = 0;
  size_t threads = 0;
};

Switches switches_of(pid_t pid) {
  Switches out;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream status(task.path() / "status");
    std::string key;
    uint64_t value = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> value;
        out.total += value;
      }
    }
    ++out.threads;
  }
  return out;
}

void BM_IdleWakeUps(benchmark::State& state) {
  ShimSetup setup;
  setup.command = {"sleep", "3600"};
  setup.zelvo_log = "warn";
  TestShim shim(setup);
  if (!shim.ready()) {
    state.SkipWithError("the shim did not start");
    return;
  }
  std::this_thread::sleep_for(kSettle);
  double per_second = 0;
  size_t threads = 0;
  for (auto _ : state) {
    const Switches before = switches_of(shim.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const Switches after = switches_of(shim.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    per_second = static_cast<double>(after.total - before.total) / seconds;
    threads = after.threads;
  }
  state.counters["wakeups_per_s"] = per_second;
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_IdleWakeUps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zelvo
