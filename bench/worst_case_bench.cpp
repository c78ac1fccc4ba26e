// The whole program on the worst output for its shadow screen, run as a
// real process on a real terminal at 300x100 and 1024x1024: `cat` of the
// alternate screen switched on, ~300 lines of text and then one storm of
// sequences that change whole rows (or every cell) a great many times
// (bench/output_sets.h), with one client attached live. On the alternate
// screen an attach asks the screen for its mode and its repaint, which it
// can give only once it has modelled every byte before it. Per storm:
//   - service_MB/s: the output's bytes over the time from the first of
//     them (starting `cat` is not timed) until the live client has the
//     last; bare_MB/s: `cat` of the same file on a bare terminal, read
//     directly (the terminal's own work on LFs limits some storms);
//   - screen_MB/s: the same bytes over the time until the screen has
//     modelled the last of them: until a scrollback attach made after the
//     last byte has its replay, less what the same attach takes once the
//     screen has caught up (attach_idle_ms: drawing the screen, the replay);
//   - info_max_ms: the slowest of the Info replies asked every few
//     milliseconds from the start of the output to the end of those
//     attaches;
//   - attach_during_ms: a scrollback attach made once the storm has begun,
//     until its replay has arrived; attach_after_ms: the one made after
//     the last byte.
// Rates are medians over the iterations, times the slowest of them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bare_pty.h"
#include "bench/output_sets.h"
#include "tests/support/client.h"

namespace zelvo {
namespace {

using namespace test_support;
using bench::Worst;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kInfoEvery = std::chrono::milliseconds(5);
const std::string kAltScreenOn = "\x1b[?1049h";

// A terminal turns each LF into CR LF: the length it delivers.
uint64_t tty_len(const std::string& text) {
  return text.size() + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

struct StormFile {
  fs::path file;
  uint64_t storm_from = 0;  // where the storm begins in what the terminal delivers
  uint64_t len = 0;         // all the terminal delivers of the file
};

const StormFile& storm_file(Worst kind, Size size) {
  static TempDir dir;
  static std::map<std::string, StormFile> made;
  const std::string name = fmt::format("{}-{}x{}", static_cast<int>(kind), size.cols, size.rows);
  if (auto it = made.find(name); it != made.end()) return it->second;
  const std::string text = kAltScreenOn + bench::worst_output(kind, size.rows, size.cols);
  const std::string last_line = "line 299 of the text before\r\n";
  const size_t storm_at = text.find(last_line) + last_line.size();
  StormFile f{dir.path() / (name + ".txt"), tty_len(text.substr(0, storm_at)), tty_len(text)};
  std::ofstream(f.file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return made.emplace(name, std::move(f)).first->second;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A read-only scrollback attach (no size change, no redraw nudge): the
// milliseconds until its replay has arrived, or nothing when it did not.
// The attach itself asks the screen for its mode (and its repaint), so the
// screen has modelled every byte before it when the replay begins; a
// repaint longer than the output so far is not sent.
std::optional<double> attach_ms(const TestShim& shim, Size size) {
  const auto start = Clock::now();
  auto client = attach(shim.socket(), AttachMode::Scrollback{}, size, true);
  if (!client) return std::nullopt;
  auto attached = client->read(60s);
  if (!attached || !*attached || !(*attached)->get<ShimMsg::Attached>()) return std::nullopt;
  const uint64_t live_from = (*attached)->get<ShimMsg::Attached>()->live_from;
  for (;;) {
    auto m = client->read(60s);
    if (!m || !*m) return std::nullopt;
    const auto* out = (*m)->get<ShimMsg::Output>();
    if (out && out->offset + out->data.size() >= live_from) return ms_since(start);
  }
}

// Asks for Info every few milliseconds until stopped; keeps the slowest.
class InfoProbe {
 public:
  explicit InfoProbe(const TestShim& shim)
      : thread_([this, &shim] {
          while (!stop_) {
            const auto start = Clock::now();
            auto reply = shim.request(ShimRequest::Info{});
            const double took = ms_since(start);
            if (!reply || !reply->get<ShimMsg::Info>()) failed_ = true;
            max_ms_ = std::max(max_ms_.load(), took);
            std::this_thread::sleep_for(kInfoEvery);
          }
        }) {}
  ~InfoProbe() { finish(); }
  // The slowest reply, or nothing when one failed.
  std::optional<double> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (failed_) return std::nullopt;
    return max_ms_.load();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<bool> failed_ = false;
  std::atomic<double> max_ms_ = 0;
  std::thread thread_;
};

struct Figures {
  double bytes = 0;  // timed: all but the first chunk
  double service_s = 0;
  double screen_s = 0;
  double info_max_ms = 0;
  double attach_during_ms = 0;
  double attach_after_ms = 0;
  double attach_idle_ms = 0;
};

std::optional<Figures> run_storm(const StormFile& storm, Size size) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "read x; cat " + storm.file.string() + "; read y"};
  setup.size = size;
  setup.zelvo_log = "warn";
  TestShim shim(setup);
  if (!shim.ready()) return std::nullopt;
  auto client = attach(shim.socket(), AttachMode::Live{}, size);
  if (!client) return std::nullopt;
  auto attached = client->read();
  if (!attached || !*attached || !(*attached)->get<ShimMsg::Attached>()) return std::nullopt;
  // The terminal echoes "go" before cat starts.
  const uint64_t begin = (*attached)->get<ShimMsg::Attached>()->live_from + 4;
  const uint64_t done = begin + storm.len;

  InfoProbe info(shim);
  std::optional<double> during;
  std::thread during_attach;
  // Timed from the first bytes of the file, so that starting `cat` is not.
  auto first = Clock::now();
  uint64_t first_at = 0;
  if (!client->send(ShimInput::Data{bytes_of("go\n")})) return std::nullopt;
  uint64_t at = 0;
  while (at < done) {
    auto m = client->read(120s);
    if (!m || !*m || (*m)->get<ShimMsg::Lagged>()) break;
    if (const auto* out = (*m)->get<ShimMsg::Output>()) at = out->offset + out->data.size();
    if (first_at == 0 && at > begin) {
      first = Clock::now();
      first_at = at;
    }
    if (!during_attach.joinable() && at > begin + storm.storm_from) {
      during_attach = std::thread([&] { during = attach_ms(shim, size); });
    }
  }
  Figures f;
  f.bytes = static_cast<double>(done - first_at);
  f.service_s = ms_since(first) / 1000;
  const auto after = at < done ? std::nullopt : attach_ms(shim, size);
  const double after_s = ms_since(first) / 1000;
  if (during_attach.joinable()) during_attach.join();
  // The screen has caught up: what an attach costs without waiting for it.
  const auto idle = after ? attach_ms(shim, size) : std::nullopt;
  const auto info_max = info.finish();
  if (!after || !during || !idle || !info_max) return std::nullopt;
  f.screen_s = after_s - *idle / 1000;
  f.attach_idle_ms = *idle;
  f.attach_after_ms = *after;
  f.attach_during_ms = *during;
  f.info_max_ms = *info_max;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void BM_WorstCase(benchmark::State& state) {
  const Worst kind = bench::kWorstKinds[state.range(0)];
  const Size size{static_cast<uint16_t>(state.range(2)), static_cast<uint16_t>(state.range(1))};
  state.SetLabel(fmt::format("{} {}x{}", bench::name_of(kind), size.cols, size.rows));
  const StormFile& storm = storm_file(kind, size);
  std::vector<double> service, screen, bare;
  Figures worst;
  for (auto _ : state) {
    auto f = run_storm(storm, size);
    if (!f) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(f->screen_s);
    bare.push_back(static_cast<double>(storm.len) / 1e6 / bench::bare_cat_seconds(storm.file, size));
    service.push_back(f->bytes / 1e6 / f->service_s);
    screen.push_back(f->bytes / 1e6 / f->screen_s);
    worst.info_max_ms = std::max(worst.info_max_ms, f->info_max_ms);
    worst.attach_during_ms = std::max(worst.attach_during_ms, f->attach_during_ms);
    worst.attach_after_ms = std::max(worst.attach_after_ms, f->attach_after_ms);
    worst.attach_idle_ms = std::max(worst.attach_idle_ms, f->attach_idle_ms);
  }
  state.counters["bytes"] = static_cast<double>(storm.len);
  state.counters["service_MB/s"] = median(service);
  state.counters["screen_MB/s"] = median(screen);
  state.counters["bare_MB/s"] = median(bare);
  state.counters["info_max_ms"] = worst.info_max_ms;
  state.counters["attach_during_ms"] = worst.attach_during_ms;
  state.counters["attach_after_ms"] = worst.attach_after_ms;
  state.counters["attach_idle_ms"] = worst.attach_idle_ms;
}

// Arguments: the storm (its index in kWorstKinds), rows, columns.
BENCHMARK(BM_WorstCase)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {100}, {300}})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1024}, {1024}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo
