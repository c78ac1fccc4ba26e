// The shim under load, end to end through the real binary: one session
// prints a numbered stream at full speed to sixteen clients of every attach
// mode, eight clients that never read, eight subscribers, a steady flood of
// hostile connections and an in-place update half-way through, while its
// spill directory is unusable for a stretch; a second session takes a long
// paste that its command never reads. Whoever keeps reading, or comes back
// from where it was, sees every byte exactly once; whoever stops reading is
// let go with Lagged; Info keeps answering; descriptors come back and the
// shims' memory stays bounded.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "proto/frame.h"
#include "tests/support/client.h"
#include "tests/support/gate.h"
#include "tests/support/proc_watch.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr bool kSanitized = kSanitizedBuild;

// Sanitized builds run several times slower: every limit stretches.
constexpr int kSlow = kSanitized ? 4 : 1;
std::chrono::milliseconds patience(std::chrono::milliseconds base) { return base * kSlow; }

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kRing = 16 * kMiB;
constexpr uint64_t kSpillChunk = kMiB;
// With a 16 MiB ring, four whole-history attaches at once and every queue
// full, the shim must stay below this. A replay and queued live output share
// the ring's blocks instead of copying them, so what counts is the ring, the
// blocks a replay still holds after the ring has let them go (at most about
// one ring's worth, shared by all replays), the spill's chunks waiting for
// the disk, and the successor's own import of the state (measured: 43-51 MiB
// at peak).
constexpr uint64_t kRssBoundKiB = 64 * 1024;
// A shim whose only load is a paste into a command that never reads.
constexpr uint64_t kPasteRssBoundKiB = 32 * 1024;
constexpr uint64_t kPasteFrame = kMiB;
constexpr uint64_t kPasteCap = 128 * kMiB;

// Line k (from 1) of the command's output: k in nine digits, a blank, a
// fixed run of letters, CR LF; kLineLen bytes in all, so the bytes at any
// stream offset are known. 50,000 such lines hold more than the ring, so a
// replay that begins anywhere inside the ring is never cut to its head and
// tail: a client that comes back from its last offset gets the rest whole.
constexpr size_t kLineLen = 400;
static_assert(50'000 * kLineLen > kRing);

std::string letters() {
  std::string out;
  while (out.size() < kLineLen - 12) out += static_cast<char>('a' + out.size() % 26);
  return out;
}

class NumberedStream {
 public:
  NumberedStream() : line_("000000000 " + letters() + "\r\n") {}

  // seq's format for one line; the terminal turns its LF into CR LF.
  static std::string seq_format() { return "%09.0f " + letters(); }

  // The offset of the first byte of `data` that differs from the stream at
  // `offset`, or nothing when all agree.
  std::optional<uint64_t> mismatch(uint64_t offset, std::span<const uint8_t> data) const {
    std::string line = line_;
    size_t i = 0;
    while (i < data.size()) {
      const uint64_t at = offset + i;
      const size_t col = at % kLineLen;
      fmt::format_to(line.data(), "{:09}", at / kLineLen + 1);
      const size_t n = std::min(kLineLen - col, data.size() - i);
      if (std::memcmp(data.data() + i, line.data() + col, n) != 0) {
        size_t j = 0;
        while (data[i + j] == static_cast<uint8_t>(line[col + j])) ++j;
        return at + j;
      }
      i += n;
    }
    return std::nullopt;
  }

 private:
  std::string line_;
};

// The command prints the stream in parts, each after its gate file
// appears, so the test can attach, break the spill and hand over at known
// offsets; then it idles. The test lets every draining client catch up
// before it opens the next gate, and no part is as long as the ring: an
// offset a client had reached when a part began is still inside the ring
// when the client comes back from it (after Lagged or the hand-over).
enum Part : size_t {
  kFirst,       // short enough to replay cheaply
  kFilling,     // the ring fills; the laggards are dropped
  kFull,        // eight chunks spilled
  kUnspilled,   // twelve chunks more, with the spill directory gone
  kHandedOver,  // the session is handed over while it runs
  kParts
};

constexpr uint64_t lines_for(uint64_t bytes) { return (bytes + kLineLen - 1) / kLineLen; }

constexpr std::array<uint64_t, kParts> kLastLine{
    lines_for(2 * kMiB),
    lines_for(12 * kMiB),
    lines_for(kRing + 8 * kMiB + kMiB / 2),
    lines_for(kRing + 8 * kMiB + kMiB / 2) + 12 * kMiB / kLineLen,
    lines_for(kRing + 8 * kMiB + kMiB / 2) + 27 * kMiB / kLineLen,
};

constexpr bool parts_shorter_than_the_ring() {
  for (size_t p = 1; p < kParts; ++p) {
    if ((kLastLine[p] - kLastLine[p - 1]) * kLineLen >= kRing) return false;
  }
  return true;
}
static_assert(parts_shorter_than_the_ring());

struct Plan {
  const std::array<uint64_t, kParts>& last_line = kLastLine;
  // Each part waits for a line of its own, in order.
  Gate gate;
  size_t opened = 0;

  uint64_t end(size_t part) const { return last_line[part] * kLineLen; }
  uint64_t total() const { return end(kParts - 1); }
  void open(size_t part) {
    EXPECT_EQ(part, opened++) << "the parts open in order";
    gate.open();
  }

  std::vector<std::string> command() const {
    std::string script;
    uint64_t first = 1;
    for (size_t p = 0; p < kParts; ++p) {
      script += fmt::format("{}; seq -f '{}' {} {}; ", gate.wait(), NumberedStream::seq_format(),
                            first, last_line[p]);
      first = last_line[p] + 1;
    }
    script += "exec sleep 600";
    return {"/bin/sh", "-c", script};
  }
};

Result<Client> attach_as(const fs::path& socket, const std::string& name, AttachMode mode,
                         bool read_only) {
  auto client = Client::connect(socket);
  if (!client) return std::move(client).error();
  ShimRequest::Attach attach{ClientDesc{name, "stress", read_only}, std::move(mode), std::nullopt};
  if (auto sent = client->send(ShimRequest(attach)); !sent) return std::move(sent).error();
  return std::move(*client);
}

// Reads until the shim ends the connection; false on a time-out or a broken
// frame.
bool reads_to_end(Client& client) {
  for (;;) {
    auto m = client.read(patience(20s));
    if (!m) return false;
    if (!*m) return true;
  }
}

// ---- Clients that read everything

// A client that reads the stream to its end and checks every byte. When the
// shim drops it (Lagged) or its connection ends (the hand-over), it attaches
// again from the offset it got to.
struct Drainer {
  std::string name;
  AttachMode first;
  bool read_only = false;
  uint64_t expect_from = 0;

  // Read by the test while the client runs.
  std::atomic<uint64_t> at{0};  // the stream is whole up to here
  std::atomic<int> served{0};   // attaches answered with Attached
  std::atomic<bool> over{false};
  // Set by the test just before it asks for the hand-over.
  const std::atomic<bool>* handing_over = nullptr;
  // Read once the client's thread has ended.
  bool finished = false;
  uint64_t from = 0, cut_at = 0, bytes = 0;
  int attaches = 0, lagged = 0, cut = 0;
  std::string failure;

  void run(const fs::path& socket, const NumberedStream& stream, uint64_t total) {
    drain(socket, stream, total);
    over = true;
  }

 private:
  void drain(const fs::path& socket, const NumberedStream& stream, uint64_t total) {
    auto fail = [&](const std::string& why) { failure = fmt::format("{}: {}", name, why); };
    AttachMode mode = first;
    bool resuming = false;
    bool cut_by_exec = false;
    uint64_t pos = 0;
    while (failure.empty()) {
      auto client = attach_as(socket, name, mode, read_only);
      if (!client) return fail("attach: " + client.error().to_string());
      ++attaches;
      auto m = client->read(patience(30s));
      if (!m) return fail("no Attached: " + m.error().to_string());
      if (!*m) {  // accepted by the program being replaced, never served
        ++cut;
        continue;
      }
      const auto* attached = (**m).get<ShimMsg::Attached>();
      if (!attached) return fail("the first message is not Attached");
      ++served;
      if (!resuming) {
        from = pos = attached->from;
        resuming = true;
      } else if (attached->from != pos) {
        return fail(fmt::format("resumed at {} but the replay begins at {}", pos, attached->from));
      }
      const uint64_t live_from = attached->live_from;
      if (live_from < pos) return fail("the live offset lies before the replay");
      for (;;) {
        auto next = client->read(patience(30s));
        // The exec of the hand-over closes every connection, also one whose
        // frame is half written: a cut inside a frame, once, is the hand-over.
        bool cut_in_frame = !next && handing_over && handing_over->load() && !cut_by_exec &&
                            next.error().to_string() == "stream ended inside a frame";
        if (cut_in_frame) cut_by_exec = true;
        if (!next && !cut_in_frame) {
          return fail(fmt::format("at {}: {}", pos, next.error().to_string()));
        }
        if (cut_in_frame || !*next) {
          ++cut;
          cut_at = std::max(cut_at, pos);
          break;
        }
        if (const auto* out = (**next).get<ShimMsg::Output>()) {
          if (out->offset != pos) {
            return fail(fmt::format("output at {} while the stream is whole up to {}",
                                    out->offset, pos));
          }
          if (out->replay != (out->offset < live_from)) {
            return fail(fmt::format("output at {} has the wrong replay flag", out->offset));
          }
          if (auto bad = stream.mismatch(pos, out->data)) {
            return fail(fmt::format("wrong byte at offset {}", *bad));
          }
          pos += out->data.size();
          bytes += out->data.size();
          at = pos;
          if (pos > total) return fail("output beyond the end");
          if (pos == total) {
            if (!client->send(ShimInput::Detach{})) return fail("detach failed");
            if (!reads_to_end(*client)) return fail("no end after detaching");
            finished = true;
            return;
          }
        } else if (const auto* lag = (**next).get<ShimMsg::Lagged>()) {
          if (lag->offset != pos) {
            return fail(fmt::format("Lagged at {} after output up to {}", lag->offset, pos));
          }
          ++lagged;
          if (!reads_to_end(*client)) return fail("no end after Lagged");
          break;
        } else {
          return fail(fmt::format("unexpected message {}", (**next).v.index()));
        }
      }
      mode = AttachMode::From{pos};
    }
  }
};

// ---- Subscribers

struct Subscriber {
  std::atomic<bool> over{false};  // read by the test while the subscriber runs
  bool finished = false;
  int subscriptions = 0;
  uint64_t updates = 0;
  std::string failure;

  void run(const fs::path& socket, uint64_t total) {
    watch(socket, total);
    over = true;
  }

 private:
  void watch(const fs::path& socket, uint64_t total) {
    uint64_t last_end = 0;
    while (failure.empty()) {
      auto client = Client::connect(socket);
      if (!client || !client->send(ShimRequest::Subscribe{})) {
        failure = "subscribe failed";
        return;
      }
      ++subscriptions;
      for (;;) {
        auto m = client->read(patience(30s));
        if (!m) {
          failure = "no update: " + m.error().to_string();
          return;
        }
        if (!*m) break;  // the hand-over ended it: subscribe again
        const auto* update = (**m).get<ShimMsg::Update>();
        if (!update) {
          failure = "a subscription got something other than Update";
          return;
        }
        ++updates;
        if (update->info.end < last_end) {
          failure = fmt::format("the record went back from {} to {}", last_end, update->info.end);
          return;
        }
        last_end = update->info.end;
        if (last_end == total) {
          // Any byte ends a subscription.
          if (!client->write_raw(bytes_of("q")) || !reads_to_end(*client)) {
            failure = "the subscription did not end on a byte";
            return;
          }
          finished = true;
          return;
        }
      }
    }
  }
};

// ---- Hostile connections

struct Hostile {
  uint64_t connections = 0, bad_inputs = 0, bytes = 0;
  std::string failure;

  // Sends `bytes` (closing the sending side after them when asked) and
  // expects the connection to end with no reply.
  void refused(const fs::path& socket, std::span<const uint8_t> data, bool close_send,
               const char* what) {
    auto client = Client::connect(socket);
    if (!client) {
      failure = fmt::format("{}: connect: {}", what, client.error().to_string());
      return;
    }
    ++connections, ++bad_inputs, bytes += data.size();
    (void)client->write_raw(data);  // the shim may have closed already
    if (close_send) client->shutdown_send();
    auto m = client->read(patience(20s));
    if (!m) failure = fmt::format("{}: {}", what, m.error().to_string());
    else if (*m) failure = fmt::format("{}: got a reply", what);
  }

  // Attaches, then sends `data` as its input: the attachment must end.
  void ends_attachment(const fs::path& socket, std::span<const uint8_t> data, bool close_send,
                       const char* what) {
    auto client = attach_as(socket, "hostile", AttachMode::Live{}, true);
    if (!client) {
      failure = fmt::format("{}: attach: {}", what, client.error().to_string());
      return;
    }
    ++connections, ++bad_inputs, bytes += data.size();
    (void)client->write_raw(data);
    if (close_send) client->shutdown_send();
    if (!reads_to_end(*client)) failure = fmt::format("{}: the attachment did not end", what);
  }

  void run(const fs::path& socket, const std::atomic<bool>& stop, uint64_t seed) {
    std::mt19937_64 random(seed);
    auto garbage = [&](size_t n) {
      Bytes out(n);
      for (auto& b : out) b = static_cast<uint8_t>(random());
      return out;
    };
    const Bytes attach = *frame::encode(ShimRequest(ShimRequest::Attach{
        ClientDesc{"hostile", "stress", true}, AttachMode::Live{}, Size{80, 24}}));
    // The mode's tag follows the length, the request's tag and the client.
    const size_t mode_at = 4 + 1 + to_bytes(ClientDesc{"hostile", "stress", true})->size();
    const Bytes too_large{0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
    for (uint64_t round = 0; !stop && failure.empty(); ++round) {
      switch (round % 10) {
        case 0: {  // a storm of connections that close unused
          std::vector<Client> storm;
          for (int i = 0; i < 32; ++i) {
            if (auto c = Client::connect(socket)) storm.push_back(std::move(*c));
          }
          connections += storm.size();
          break;
        }
        case 1: {  // random bytes; a first byte above 0 makes a length of 16 MiB or more
          Bytes data = garbage(1 + random() % 512);
          data[0] = static_cast<uint8_t>(1 + random() % 255);
          refused(socket, data, true, "random bytes");
          break;
        }
        case 2: {  // random bytes in a frame of a plausible length, whose tag no request has
          Bytes data = garbage(1 + random() % 256);
          data[0] = static_cast<uint8_t>(10 + random() % 118);
          Bytes framed{0, 0, 0, static_cast<uint8_t>(data.size())};
          if (data.size() > 255) framed[2] = 1, framed[3] = static_cast<uint8_t>(data.size() - 256);
          framed.insert(framed.end(), data.begin(), data.end());
          refused(socket, framed, false, "undecodable request");
          break;
        }
        case 3:  // a length above the limit is refused before any body
          refused(socket, too_large, false, "oversized frame");
          break;
        case 4: {  // the length cut short
          Bytes part(attach.begin(), attach.begin() + 1 + random() % 3);
          refused(socket, part, true, "cut length");
          break;
        }
        case 5: {  // the body cut short
          Bytes part(attach.begin(), attach.begin() + 5 + random() % (attach.size() - 5));
          refused(socket, part, true, "cut body");
          break;
        }
        case 6: {  // an attach whose mode does not exist
          Bytes bad = attach;
          bad[mode_at] = 4;
          refused(socket, bad, false, "undecodable attach");
          break;
        }
        case 7:  // an input frame with no such input
          ends_attachment(socket, Bytes{0, 0, 0, 1, 7}, false, "undecodable input");
          break;
        case 8:  // an oversized input frame
          ends_attachment(socket, too_large, false, "oversized input");
          break;
        case 9: {  // input cut in the middle of a frame
          Bytes cut{0, 0, 0, 9, 0, 7, 'p', 'a'};
          ends_attachment(socket, cut, true, "cut input");
          break;
        }
      }
    }
  }
};

// ---- Info while under load

struct InfoProbe {
  struct Sample {
    Clock::time_point at;
    Clock::duration took;
    bool answered;
  };
  std::vector<Sample> samples;
  std::string failure;

  void run(const TestShim& shim, const std::atomic<bool>& stop) {
    uint64_t last_end = 0;
    while (!stop && failure.empty()) {
      const auto t0 = Clock::now();
      auto info = info_of(shim);
      samples.push_back({t0, Clock::now() - t0, info.has_value()});
      if (info && info->end < last_end) failure = "Info's end went back";
      if (info) last_end = info->end;
      std::this_thread::sleep_for(20ms);  // pacing only
    }
  }

  // Requests that overlapped [from, to) are left out of the figures below:
  // the hand-over closes connections that were not answered yet.
  static bool outside(const Sample& s, Clock::time_point from, Clock::time_point to) {
    return !(s.at < to && s.at + s.took > from);
  }
  // The slowest answer.
  Clock::duration worst(Clock::time_point from = {}, Clock::time_point to = {}) const {
    Clock::duration out{};
    for (const Sample& s : samples) {
      if (outside(s, from, to)) out = std::max(out, s.took);
    }
    return out;
  }
  size_t unanswered(Clock::time_point from = {}, Clock::time_point to = {}) const {
    return std::count_if(samples.begin(), samples.end(),
                         [&](const Sample& s) { return !s.answered && outside(s, from, to); });
  }
};

// ---- A paste into a command that never reads

struct Paster {
  uint64_t sent = 0;
  std::string failure;

  void run(const fs::path& socket, const std::atomic<bool>& stop) {
    auto client = attach_as(socket, "paste", AttachMode::Live{}, false);
    if (!client) {
      failure = "paste: attach failed";
      return;
    }
    auto attached = client->read(patience(10s));
    if (!attached || !*attached) {
      failure = "paste: no Attached";
      return;
    }
    std::string text;
    while (text.size() < kPasteFrame) text += std::string(79, 'p') + "\n";
    text.resize(kPasteFrame);
    const Bytes frame = *frame::encode(ShimInput(ShimInput::Data{bytes_of(text)}));
    // Non-blocking: once the shim stops reading, the paste waits in the
    // kernel, and the test must still be able to stop it.
    ::fcntl(client->fd(), F_SETFL, ::fcntl(client->fd(), F_GETFL) | O_NONBLOCK);
    size_t in_frame = 0;
    while (!stop && sent < kPasteCap) {
      pollfd p{client->fd(), POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::send(client->fd(), frame.data() + in_frame, frame.size() - in_frame,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        failure = fmt::format("paste: send: {}", std::strerror(errno));
        return;
      }
      sent += static_cast<uint64_t>(n);
      in_frame = (in_frame + static_cast<size_t>(n)) % frame.size();
    }
  }
};

// The load's threads, joined however the test ends; when it ends early,
// `abort` first ends whatever they wait for.
struct Threads {
  std::vector<std::thread> list;
  std::function<void()> abort;

  void join() {
    for (auto& t : list) t.join();
    list.clear();
  }
  ~Threads() {
    if (!list.empty() && abort) abort();
    join();
  }
};

size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::optional<size_t> fds_of(pid_t pid) {
  auto s = proc_stats(pid);
  return s ? std::optional(s->fds) : std::nullopt;
}

uint64_t hwm_of(pid_t pid) {
  auto s = proc_stats(pid);
  return s ? s->hwm_kib : 0;
}

// The count of open descriptors once the connections made so far have
// closed: the listener is the one socket left.
size_t settled_fds(pid_t pid) {
  EXPECT_TRUE(eventually([&] { return descriptors_of(pid, "socket:") == 1u; }, patience(10s)));
  return fds_of(pid).value_or(0);
}

size_t chunk_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ".chunk";
  return n;
}

}  // namespace

TEST(Stress, NothingIsLostAndMemoryStaysBounded) {
  const auto started = Clock::now();
  TempDir work;
  const fs::path spill_base = work.path() / "spill";
  Plan plan;
  const NumberedStream stream;
  const uint64_t total = plan.total();

  ShimSetup setup;
  setup.command = plan.command();
  setup.zelvo_log = "info";
  setup.extra_args = {"--scrollback", std::to_string(kRing), "--spill-dir", spill_base.string(),
                      "--spill-limit", std::to_string(256 * kMiB)};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ShimSetup paste_setup;
  paste_setup.id = "paste";
  paste_setup.command = {"/bin/sh", "-c", "exec sleep 600"};
  paste_setup.zelvo_log = "info";
  TestShim paste_shim(paste_setup);
  ASSERT_TRUE(paste_shim.ready()) << paste_shim.log();
  const fs::path spill_dir = spill_base / "t1";
  // The socket takes connections before the session (and its spill) exists.
  ASSERT_TRUE(eventually([&] { return info_of(shim).has_value(); }, patience(10s)));
  ASSERT_TRUE(fs::is_directory(spill_dir));

  const size_t fd_baseline = settled_fds(shim.pid());
  PeakWatch watch({shim.pid(), paste_shim.pid()});
  const fs::path& socket = shim.socket();
  auto end_is = [&](uint64_t end) {
    return eventually([&] { return info_of(shim) && info_of(shim)->end == end; },
                      patience(60s));
  };

  // What the load's threads work on outlives them.
  std::vector<std::unique_ptr<Drainer>> drainers;
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  std::array<Hostile, 2> hostile;
  InfoProbe probe;
  Paster paster;
  std::atomic<bool> stop_load{false};
  std::atomic<bool> handing_over{false};
  Threads threads;
  threads.abort = [&] {
    stop_load = true;
    ::kill(shim.pid(), SIGKILL);
    ::kill(paste_shim.pid(), SIGKILL);
  };

  // Eight clients that never read, attached before the first byte.
  std::vector<Client> laggards;
  for (int i = 0; i < 8; ++i) {
    auto c = attach_as(socket, fmt::format("laggard-{}", i), AttachMode::Live{}, i % 2 == 0);
    ASSERT_TRUE(c) << c.error().to_string();
    laggards.push_back(std::move(*c));
  }

  // Sixteen clients that drain: four live from the first byte, four from
  // the whole history and four from an offset inside it once the first
  // part is out, four whole-history (spilled output first) once the ring is full.
  auto add_drainer = [&](std::string name, AttachMode mode, uint64_t expect_from) {
    auto d = std::make_unique<Drainer>();
    d->name = std::move(name);
    d->first = std::move(mode);
    d->read_only = drainers.size() % 2 == 1;
    d->handing_over = &handing_over;
    d->expect_from = expect_from;
    Drainer* raw = d.get();
    drainers.push_back(std::move(d));
    threads.list.emplace_back([raw, &socket, &stream, total] { raw->run(socket, stream, total); });
  };
  auto drainers_reach = [&](uint64_t offset) {
    return eventually(
        [&] {
          return std::all_of(drainers.begin(), drainers.end(), [&](const auto& d) {
            return d->at.load() >= offset || d->over;
          });
        },
        patience(60s));
  };
  // Each drainer's first attach is answered before the stream moves on.
  auto drainers_attached = [&] {
    return eventually(
        [&] {
          return std::all_of(drainers.begin(), drainers.end(),
                             [](const auto& d) { return d->served > 0 || d->over; });
        },
        patience(30s));
  };
  for (int i = 0; i < 4; ++i) add_drainer(fmt::format("live-{}", i), AttachMode::Live{}, 0);

  for (int i = 0; i < 8; ++i) {
    subscribers.push_back(std::make_unique<Subscriber>());
    Subscriber* s = subscribers.back().get();
    threads.list.emplace_back([s, &socket, total] { s->run(socket, total); });
  }
  const uint64_t seed = std::random_device{}();
  for (size_t i = 0; i < hostile.size(); ++i) {
    threads.list.emplace_back(
        [&, i] { hostile[i].run(socket, stop_load, seed + i); });
  }
  threads.list.emplace_back([&] { probe.run(shim, stop_load); });
  threads.list.emplace_back([&] { paster.run(paste_shim.socket(), stop_load); });

  // Opens the gate of `part` and waits until it is out and every draining
  // client has it.
  auto run_part = [&](Part part) {
    plan.open(part);
    return end_is(plan.end(part)) && drainers_reach(plan.end(part));
  };

  ASSERT_TRUE(drainers_attached());
  ASSERT_TRUE(run_part(kFirst)) << shim.log();
  for (int i = 0; i < 4; ++i) {
    add_drainer(fmt::format("scrollback-{}", i), AttachMode::Scrollback{}, 0);
    const uint64_t from = plan.end(kFirst) / 2;
    add_drainer(fmt::format("from-{}", i), AttachMode::From{from}, from);
  }
  ASSERT_TRUE(drainers_attached());
  ASSERT_TRUE(drainers_reach(plan.end(kFirst)));
  ASSERT_TRUE(run_part(kFilling)) << shim.log();
  ASSERT_TRUE(run_part(kFull)) << shim.log();

  // The laggards were dropped on the way: each gets what was queued for it,
  // whole from the first byte, then Lagged at the first byte it missed.
  ASSERT_TRUE(eventually(
      [&] {
        auto info = info_of(shim);
        auto laggard = [](const ClientDesc& c) { return c.name.starts_with("laggard"); };
        return info && std::none_of(info->clients.begin(), info->clients.end(), laggard);
      },
      patience(30s)));
  const uint64_t hwm_1 = hwm_of(shim.pid());
  uint64_t laggard_bytes = 0;
  for (size_t i = 0; i < laggards.size(); ++i) {
    SCOPED_TRACE(fmt::format("laggard-{}", i));
    auto first = laggards[i].read(patience(10s));
    ASSERT_TRUE(first && *first && (**first).get<ShimMsg::Attached>());
    uint64_t pos = (**first).get<ShimMsg::Attached>()->live_from;
    EXPECT_EQ(pos, 0u);
    std::optional<uint64_t> lagged_at;
    while (!lagged_at) {
      auto m = laggards[i].read(patience(10s));
      ASSERT_TRUE(m && *m) << (m ? "the stream ended" : m.error().to_string());
      if (const auto* out = (**m).get<ShimMsg::Output>()) {
        ASSERT_EQ(out->offset, pos);
        ASSERT_FALSE(stream.mismatch(pos, out->data)) << pos;
        pos += out->data.size();
      } else {
        ASSERT_TRUE((**m).get<ShimMsg::Lagged>());
        lagged_at = (**m).get<ShimMsg::Lagged>()->offset;
      }
    }
    EXPECT_EQ(*lagged_at, pos);
    EXPECT_LT(pos, plan.end(kFull));
    EXPECT_TRUE(laggards[i].ends(patience(10s)));
    laggard_bytes += pos;
  }
  laggards.clear();

  // Whole-history attaches while the ring is full, once the chunks spilled
  // so far are on disk; then the spill directory stops taking files (root
  // writes through permission bits, so a file takes its place) for a part.
  const uint64_t chunks_1 = (plan.end(kFull) - kRing) / kSpillChunk;
  const uint64_t chunks_2 = (plan.end(kUnspilled) - kRing) / kSpillChunk;
  ASSERT_TRUE(eventually([&] { return chunk_files(spill_dir) == chunks_1; }, patience(30s)));
  for (int i = 0; i < 4; ++i) add_drainer(fmt::format("raw-{}", i), AttachMode::Raw{}, 0);
  ASSERT_TRUE(drainers_attached());
  // Their replays read the chunk files first: those must be read before
  // the directory goes.
  ASSERT_TRUE(drainers_reach(chunks_1 * kSpillChunk));
  const fs::path spill_aside = spill_base / "t1.aside";
  fs::rename(spill_dir, spill_aside);
  std::ofstream(spill_dir) << "not a directory";
  ASSERT_TRUE(run_part(kUnspilled)) << shim.log();
  const std::string warning = " WARN zelvo_shim::spill: couldn't spill output to disk: create ";
  ASSERT_TRUE(eventually([&] { return count_in(shim.log(), warning) == chunks_2 - chunks_1; },
                         patience(30s)))
      << shim.log();
  fs::remove(spill_dir);
  fs::rename(spill_aside, spill_dir);

  // The last part starts and the session is handed over to the same
  // program while it runs. Clients come back from where they were.
  plan.open(kHandedOver);
  ASSERT_TRUE(eventually(
      [&] {
        auto info = info_of(shim);
        return info && info->end >= plan.end(kUnspilled) + 3 * kMiB;
      },
      patience(30s)));
  const uint64_t hwm_2 = hwm_of(shim.pid());
  const auto handoff_from = Clock::now();
  handing_over = true;
  auto reply = shim.request(ShimRequest::Handoff{ZELVO_SHIM_BIN});
  ASSERT_TRUE(reply && reply->get<ShimMsg::Ok>()) << shim.log();
  ASSERT_TRUE(eventually([&] { return generation_of(shim) == 1u; }, patience(30s))) << shim.log();
  const auto handoff_to = Clock::now();
  const uint64_t end_after_handoff = info_of(shim).value_or(SessionInfo{}).end;

  ASSERT_TRUE(drainers_reach(total));
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(subscribers.begin(), subscribers.end(),
                           [](const auto& s) { return s->over.load(); });
      },
      patience(30s)));
  stop_load = true;
  threads.join();
  const auto load_ended = Clock::now();

  uint64_t drained_bytes = 0, cut_at = 0;
  int lagged = 0, cut = 0, attaches = 0;
  for (const auto& d : drainers) {
    SCOPED_TRACE(d->name);
    EXPECT_EQ(d->failure, "");
    EXPECT_TRUE(d->finished);
    EXPECT_EQ(d->from, d->expect_from);
    // The hand-over ends each connection once; a connection accepted just
    // before it may end once more unanswered.
    EXPECT_LE(d->cut, 2);
    drained_bytes += d->bytes;
    lagged += d->lagged, cut += d->cut, attaches += d->attaches;
    cut_at = std::max(cut_at, d->cut_at);
  }
  uint64_t updates = 0;
  int subscriptions = 0;
  for (const auto& s : subscribers) {
    EXPECT_EQ(s->failure, "");
    EXPECT_TRUE(s->finished);
    updates += s->updates, subscriptions += s->subscriptions;
  }
  uint64_t hostile_connections = 0, bad_inputs = 0, hostile_bytes = 0;
  for (const auto& h : hostile) {
    EXPECT_EQ(h.failure, "") << "seed " << seed;
    hostile_connections += h.connections, bad_inputs += h.bad_inputs, hostile_bytes += h.bytes;
  }
  EXPECT_GT(bad_inputs, 100u);
  EXPECT_EQ(probe.failure, "");
  EXPECT_EQ(paster.failure, "");
  const auto info_worst = probe.worst(handoff_from, handoff_to);
  EXPECT_LT(info_worst, patience(2s));
  // Across the hand-over Info waits for the successor, still not for long.
  EXPECT_LT(probe.worst(), patience(10s));
  EXPECT_EQ(probe.unanswered(handoff_from, handoff_to), 0u);

  // The whole history now: the spilled output with the stretch that could
  // not be written left out, then the ring, each byte where it belongs.
  {
    auto client = attach_as(socket, "final", AttachMode::Raw{}, true);
    ASSERT_TRUE(client);
    auto first = client->read(patience(10s));
    ASSERT_TRUE(first && *first && (**first).get<ShimMsg::Attached>());
    EXPECT_EQ((**first).get<ShimMsg::Attached>()->from, 0u);
    EXPECT_EQ((**first).get<ShimMsg::Attached>()->live_from, total);
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t pos = 0;
    while (pos < total) {
      auto m = client->read(patience(10s));
      ASSERT_TRUE(m && *m);
      const auto* out = (**m).get<ShimMsg::Output>();
      ASSERT_TRUE(out);
      ASSERT_GE(out->offset, pos);
      if (out->offset > pos) gaps.emplace_back(pos, out->offset);
      ASSERT_FALSE(stream.mismatch(out->offset, out->data)) << out->offset;
      pos = out->offset + out->data.size();
    }
    EXPECT_EQ(pos, total);
    const std::vector<std::pair<uint64_t, uint64_t>> lost{
        {chunks_1 * kSpillChunk, chunks_2 * kSpillChunk}};
    EXPECT_EQ(gaps, lost);
  }

  // With every client gone, the descriptors come back to where they were.
  EXPECT_TRUE(eventually([&] { return fds_of(shim.pid()) == fd_baseline; }, patience(20s)))
      << fds_of(shim.pid()).value_or(0) << " descriptors open, " << fd_baseline << " before";
  const uint64_t hwm_successor = hwm_of(shim.pid());
  watch.stop();
  const ProcStats peak = watch.peak(0);
  const ProcStats paste_peak = watch.peak(1);
  const auto wall = Clock::now() - started;

  std::cout << fmt::format(
      "stress figures ({} build):\n"
      "  stream: {} bytes in {} lines; hand-over during the last part [{}, {}): clients were cut "
      "at up to {}, the stream was at {} once it was done\n"
      "  drainers: 16, {} attaches ({} after Lagged, {} connections ended by the hand-over), "
      "{} bytes checked\n"
      "  laggards: 8, {} bytes checked before Lagged\n"
      "  subscribers: 8, {} subscriptions, {} updates\n"
      "  hostile: {} connections, {} bad inputs, {} bytes (seed {})\n"
      "  Info: {} requests, slowest {} ms outside the hand-over, {} ms overall, {} closed "
      "unanswered by the hand-over\n"
      "  paste: {} bytes into a command that never reads\n"
      "  main shim: peak VmHWM {} KiB (with the laggards' queues full {} KiB, after the "
      "whole-history attaches {} KiB, the successor's own {} KiB), peak VmRSS {} KiB, "
      "descriptors {} at rest, {} at peak\n"
      "  paste shim: peak VmHWM {} KiB\n"
      "  wall: {} ms (load {} ms), {} samples\n",
      kSanitized ? "sanitized" : "plain", total, plan.last_line[kHandedOver],
      plan.end(kUnspilled), total, cut_at,
      end_after_handoff, attaches, lagged, cut, drained_bytes, laggard_bytes,
      subscriptions, updates, hostile_connections, bad_inputs, hostile_bytes, seed,
      probe.samples.size(),
      std::chrono::duration_cast<std::chrono::milliseconds>(info_worst).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(probe.worst()).count(),
      probe.unanswered(), paster.sent,
      peak.hwm_kib, hwm_1, hwm_2, hwm_successor, peak.rss_kib,
      fd_baseline, peak.fds, paste_peak.hwm_kib,
      std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(load_ended - started).count(),
      watch.samples());

  // Sanitizers keep freed memory in quarantine and shadow every byte, so
  // resident sizes say nothing there.
  if (!kSanitized) {
    EXPECT_LE(peak.hwm_kib, kRssBoundKiB) << "main shim";
    EXPECT_LE(paste_peak.hwm_kib, kPasteRssBoundKiB) << "pasted-into shim";
  }
}
