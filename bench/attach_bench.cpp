// How long an attach holds the session lock with a full 16 MiB ring: the
// replay is copied under it, so output handling waits that long. A scrollback
// attach copies its replay plan (the oldest retained prompt's long segment
// shortened to head and tail, then every later prompt's segment whole); a raw
// attach copies the whole ring. Timed is the call itself, which is the lock
// hold plus making the client's queue; detaching and freeing the copy are not.
// glibc's malloc serves repeated large copies from warm heap pages; run with
// MALLOC_MMAP_THRESHOLD_=1048576 to see the cost with fresh pages each time,
// as a first attach in a quiet process would pay.
#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "shim/session.h"

namespace zelvo::session {
namespace {

constexpr size_t kScrollback = 16 << 20;
constexpr size_t kChunk = 65536;

// A shell session's worth of output: a prompt (with its prompt-start mark,
// so the ring gets boundaries) and then 20 lines of command output, repeated
// until the ring has overflowed.
Bytes session_output() {
  std::string out;
  out.reserve(kScrollback + kScrollback / 8);
  for (uint64_t n = 0; out.size() < kScrollback + kScrollback / 8; ++n) {
    if (n % 20 == 0) out += "\x1b]133;A\x07user@host:~/src$ make\r\n";
    out += "compiling module " + std::to_string(n) + " of the build, all well so far\r\n";
  }
  return Bytes(out.begin(), out.end());
}

std::shared_ptr<Session> full_session(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  CreateOpts opts;
  opts.command = {"sleep", "1000"};  // prints nothing: the benchmark feeds the output
  auto s = Session::spawn("bench", opts, kScrollback, std::nullopt);
  if (!s) {
    state.SkipWithError(s.error().to_string().c_str());
    return nullptr;
  }
  Bytes out = session_output();
  for (size_t at = 0; at < out.size(); at += kChunk) {
    (*s)->on_output(std::span(out.data() + at, std::min(kChunk, out.size() - at)));
  }
  return *s;
}

void attach_hold(benchmark::State& state, AttachMode mode) {
  auto s = full_session(state);
  if (!s) return;
  size_t copied = 0;
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    Attachment a = s->attach(ClientDesc{"bench", "bench", true}, mode, std::nullopt);
    auto took = std::chrono::steady_clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    copied = 0;
    for (const auto& p : a.pieces) copied += p.size();
    s->detach(a.client_id);
  }
  state.counters["ring_MiB"] = static_cast<double>(s->info().end - s->info().start) / (1 << 20);
  state.counters["replay_MiB"] = static_cast<double>(copied) / (1 << 20);
  (void)s->kill(SIGKILL);
}

void BM_AttachScrollback(benchmark::State& state) { attach_hold(state, AttachMode::Scrollback{}); }
void BM_AttachRaw(benchmark::State& state) { attach_hold(state, AttachMode::Raw{}); }

BENCHMARK(BM_AttachScrollback)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachRaw)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvo::session
