// Figures of the whole program, run as a real process on a real terminal:
//   - throughput: `cat` of 64 MiB of plain text, colour-heavy text and a
//     full-screen redraw storm, at 80x24 and 200x60, with one attached client
//     reading every byte, against the same `cat` on a bare pseudo-terminal of
//     the same size read directly. The bare and the shim runs alternate
//     within one run; the figures are medians over the iterations, and the
//     ratio is the median of each iteration's bare time over its shim time.
//     Beside it: the shim's CPU per MiB (from /proc, all its threads, and
//     split into the "pty-reader" thread, which handles the output, and the
//     rest, which serves the client and models the screen; the "screen"
//     thread's share of the rest beside it; and the system's share of the
//     whole, which for the reader is mostly the terminal's own cost), and
//     the throughput without a client;
//   - attach: the time to receive the whole replay of a full 16 MiB ring;
//   - memory: the peak RSS of an idle shim running a shell, and of one whose
//     16 MiB ring is full, without a client and with one that read it all;
//     for the latter also where its resident pages lie once it is idle again
//     (its peak): anonymous memory (the ring, heaps, stacks) and pages of
//     files (the program and its shared libraries).
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench/bare_pty.h"
#include "bench/output_sets.h"
#include "tests/support/client.h"

namespace zelvo {
namespace {

using namespace test_support;
using bench::OutputKind;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kOutputLen = 64 * kMiB;
constexpr uint64_t kRingFill = 20 * kMiB;  // more than the default 16 MiB ring

struct Input {
  fs::path file;
  uint64_t tty_len = 0;  // what a terminal delivers: each LF becomes CR LF
};

const TempDir& input_dir() {
  static TempDir dir;
  return dir;
}

// The input file of `kind` for a terminal of `size`, written on first use.
const Input& input(OutputKind kind, Size size) {
  static std::map<std::string, Input> made;
  // Plain and colour text do not depend on the size.
  const std::string name =
      kind == OutputKind::Storm
          ? fmt::format("{}-{}x{}", bench::name_of(kind), size.cols, size.rows)
          : bench::name_of(kind);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string text = bench::make_output(kind, kOutputLen, size.cols, size.rows);
  Input in{input_dir().path() / (name + ".txt"),
           kOutputLen + static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'))};
  std::ofstream(in.file, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  return made.emplace(name, std::move(in)).first->second;
}

// CPU seconds (user and system) of a process, of its "pty-reader" thread
// and of its "screen" thread, and the system's share of the whole.
struct CpuTimes {
  double total = 0;
  double reader = 0;
  double screen = 0;
  double system = 0;
};

struct StatSeconds {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};

StatSeconds stat_seconds(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks, in parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // From the state (field 3) on; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoul(field);
    if (n == 15) stime = std::stoul(field);
  }
  const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

CpuTimes cpu_times(pid_t pid) {
  const fs::path proc = fmt::format("/proc/{}", pid);
  CpuTimes t;
  const StatSeconds process = stat_seconds(proc / "stat");
  t.total = process.total();
  t.system = process.system;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream comm_file(task.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (comm == "pty-reader") t.reader += stat_seconds(task.path() / "stat").total();
    if (comm == "screen") t.screen += stat_seconds(task.path() / "stat").total();
  }
  return t;
}

// A client's stream of frames read in large pieces, as a real client would,
// so that the reading side is never what limits the figure.
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd), buf_(1 << 20) {}

  // The next message, or nothing at the end of the stream, on an error or
  // when a minute passes without one.
  std::optional<ShimMsg> next() {
    for (;;) {
      if (hi_ - lo_ >= 4) {
        const uint8_t* p = buf_.data() + lo_;
        const size_t len = size_t{p[0]} << 24 | size_t{p[1]} << 16 | size_t{p[2]} << 8 | p[3];
        if (hi_ - lo_ >= 4 + len) {
          auto message = from_bytes<ShimMsg>(std::span(p + 4, len));
          lo_ += 4 + len;
          if (!message) return std::nullopt;
          return std::move(*message);
        }
        if (buf_.size() < 4 + len) buf_.resize(4 + len);
      }
      if (lo_ > 0) {
        std::copy(buf_.begin() + static_cast<ptrdiff_t>(lo_),
                  buf_.begin() + static_cast<ptrdiff_t>(hi_), buf_.begin());
        hi_ -= lo_;
        lo_ = 0;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, buf_.data() + hi_, buf_.size() - hi_, 0);
      if (n <= 0) return std::nullopt;
      hi_ += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t lo_ = 0, hi_ = 0;
};

// A shim on a terminal of `size` whose command waits for a line, then `cat`s
// the input, with one client attached live: `done` is the offset just past
// the last byte.
struct CatRun {
  CatRun(const Input& input, Size size) {
    ShimSetup setup;
    setup.command = {"/bin/sh", "-c", "read x; cat " + input.file.string() + "; read y"};
    setup.size = size;
    setup.zelvo_log = "warn";
    shim = std::make_unique<TestShim>(setup);
    if (!shim->ready()) return;
    client = attach(shim->socket(), AttachMode::Live{}, size);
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

struct ShimRun {
  double seconds = 0;
  CpuTimes cpu;  // spent between the start of the output and its last byte
  std::string failed;  // why there is no figure
};

ShimRun failed_run(std::string why) {
  ShimRun r;
  r.failed = std::move(why);
  return r;
}

// The same `cat` in a shim with one attached client that reads until the
// last byte.
ShimRun shim_run(const Input& input, Size size) {
  CatRun run(input, size);
  if (!run.ready()) return failed_run("the shim did not start or attach");
  auto& client = run.client;
  const uint64_t done = run.done;
  const CpuTimes cpu_before = cpu_times(run.shim->pid());
  const auto start = Clock::now();
  if (!client->send(ShimInput::Data{bytes_of("go\n")})) return failed_run("cannot send");
  FrameStream frames(client->fd());
  for (uint64_t at = 0; at < done;) {
    auto m = frames.next();
    if (!m) return failed_run(fmt::format("the stream broke off at {} of {}", at, done));
    if (auto* lagged = m->get<ShimMsg::Lagged>()) {
      return failed_run(fmt::format("the client lagged at {} of {}", lagged->offset, done));
    }
    if (auto* out = m->get<ShimMsg::Output>()) at = out->offset + out->data.size();
  }
  ShimRun r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const CpuTimes cpu_after = cpu_times(run.shim->pid());
  r.cpu = {cpu_after.total - cpu_before.total, cpu_after.reader - cpu_before.reader,
           cpu_after.screen - cpu_before.screen, cpu_after.system - cpu_before.system};
  return r;
}

uint64_t output_end(const TestShim& shim) {
  auto reply = shim.request(ShimRequest::Info{});
  if (!reply || !reply->get<ShimMsg::Info>()) return 0;
  return reply->get<ShimMsg::Info>()->info.end;
}

// The same `cat` in a shim with no client attached while it runs (the
// client that starts it leaves at once): the seconds until the session has
// taken in the last byte. The difference to the attached run is what serving
// a client costs.
double unattached_seconds(const Input& input, Size size) {
  CatRun run(input, size);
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

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void BM_Throughput(benchmark::State& state, OutputKind kind, Size size) {
  const Input& in = input(kind, size);
  std::vector<double> bare, shim, unattached, ratio, cpu, reader, screen, system;
  for (auto _ : state) {
    const double b = bench::bare_cat_seconds(in.file, size);
    const ShimRun s = shim_run(in, size);
    const double u = unattached_seconds(in, size);
    if (b <= 0 || s.seconds <= 0 || u <= 0) {
      const std::string failed = b <= 0   ? "the bare run failed"
                                 : u <= 0 ? "the run without a client failed"
                                          : "the shim run failed: " + s.failed;
      state.SkipWithError(failed.c_str());
      return;
    }
    bare.push_back(b);
    shim.push_back(s.seconds);
    unattached.push_back(u);
    ratio.push_back(b / s.seconds);
    cpu.push_back(s.cpu.total);
    reader.push_back(s.cpu.reader);
    screen.push_back(s.cpu.screen);
    system.push_back(s.cpu.system);
    state.SetIterationTime(s.seconds);
  }
  const double mb = static_cast<double>(kOutputLen) / 1e6;
  const double mib = static_cast<double>(kOutputLen) / kMiB;
  state.counters["shim_MB/s"] = mb / median(shim);
  state.counters["bare_MB/s"] = mb / median(bare);
  state.counters["ratio"] = median(ratio);
  state.counters["no_client_MB/s"] = mb / median(unattached);
  state.counters["cpu_s/MiB"] = median(cpu) / mib;
  state.counters["reader_s/MiB"] = median(reader) / mib;
  state.counters["screen_s/MiB"] = median(screen) / mib;
  state.counters["system_s/MiB"] = median(system) / mib;
  std::vector<double> serving;
  for (size_t i = 0; i < cpu.size(); ++i) serving.push_back(cpu[i] - reader[i]);
  state.counters["serve_s/MiB"] = median(serving) / mib;
}

#define THROUGHPUT(kind, cols, rows)                                                    \
  BENCHMARK_CAPTURE(BM_Throughput, kind##_##cols##x##rows, OutputKind::kind, Size{cols, rows}) \
      ->Iterations(5)                                                                   \
      ->UseManualTime()                                                                 \
      ->Unit(benchmark::kMillisecond)
THROUGHPUT(Plain, 80, 24);
THROUGHPUT(Plain, 200, 60);
THROUGHPUT(Colour, 80, 24);
THROUGHPUT(Colour, 200, 60);
THROUGHPUT(Storm, 80, 24);
THROUGHPUT(Storm, 200, 60);

// A shim that has printed more than its ring holds, then waits. With
// `with_client`, one client attached live has read every byte of it;
// otherwise the client that started the output left at once.
std::unique_ptr<TestShim> full_shim(bool with_client) {
  const Input& in = input(OutputKind::Plain, Size{80, 24});
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   fmt::format("read x; head -c {} {}; read y", kRingFill, in.file.string())};
  setup.zelvo_log = "warn";
  auto shim = std::make_unique<TestShim>(setup);
  auto client = attach(shim->socket(), AttachMode::Live{}, Size{80, 24});
  if (!client) return shim;
  auto attached = client->read();
  if (!attached || !*attached || !(*attached)->get<ShimMsg::Attached>()) return shim;
  if (!client->send(ShimInput::Data{bytes_of("go\n")})) return shim;
  if (with_client) {
    FrameStream frames(client->fd());
    const uint64_t done = (*attached)->get<ShimMsg::Attached>()->live_from + kRingFill;
    for (uint64_t at = 0; at < done;) {
      auto m = frames.next();
      if (!m) break;
      if (auto* out = m->get<ShimMsg::Output>()) at = out->offset + out->data.size();
    }
  } else {
    (void)client->send(ShimInput::Detach{});
  }
  for (int i = 0; i < 3000 && output_end(*shim) < kRingFill; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return shim;
}

// Kilobytes of the field `key` (such as "VmHWM:") of a /proc file that
// lists one "key value kB" a line; 0 when it has none.
uint64_t kib_field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string name;
  while (in >> name) {
    if (name == key) {
      uint64_t kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Kilobytes of the peak resident set of `pid`.
uint64_t peak_rss_kib(pid_t pid) { return kib_field(fmt::format("/proc/{}/status", pid), "VmHWM:"); }

void BM_AttachFullRing(benchmark::State& state, bool raw) {
  // Killed when the program ends.
  static std::unique_ptr<TestShim> shim = full_shim(false);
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
  uint64_t idle_kib = 0, full_kib = 0, client_kib = 0, anon_kib = 0, files_kib = 0;
  for (auto _ : state) {
    TestShim idle;
    std::this_thread::sleep_for(500ms);  // let the shell settle
    idle_kib = peak_rss_kib(idle.pid());
    full_kib = peak_rss_kib(full_shim(false)->pid());
    auto with_client = full_shim(true);
    client_kib = peak_rss_kib(with_client->pid());
    const std::string rollup = fmt::format("/proc/{}/smaps_rollup", with_client->pid());
    anon_kib = kib_field(rollup, "Anonymous:");
    files_kib = kib_field(rollup, "Rss:") - anon_kib;
  }
  state.counters["idle_shell_MiB"] = static_cast<double>(idle_kib) / 1024;
  state.counters["full_ring_MiB"] = static_cast<double>(full_kib) / 1024;
  state.counters["full_ring_client_MiB"] = static_cast<double>(client_kib) / 1024;
  state.counters["client_anon_MiB"] = static_cast<double>(anon_kib) / 1024;
  state.counters["client_files_MiB"] = static_cast<double>(files_kib) / 1024;
}
BENCHMARK(BM_PeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo
