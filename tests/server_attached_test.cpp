// Attached clients, end to end: the replay of every attach mode, input,
// resizing, exit notices, lagging clients and the replay of spilled output,
// through the real binary and real commands on its pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/client.h"
#include "tests/support/gate.h"
#include "tests/support/proc_watch.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;

namespace {

// The next message, or nothing (with a test failure) when none came.
std::optional<ShimMsg> next(Client& client, std::chrono::milliseconds limit = 10s) {
  auto m = client.read(limit);
  if (!m) {
    ADD_FAILURE() << "no message: " << m.error().to_string();
    return std::nullopt;
  }
  if (!*m) {
    ADD_FAILURE() << "the stream ended";
    return std::nullopt;
  }
  return std::move(**m);
}

// True when no message arrives within `limit` and the stream stays open.
bool quiet(Client& client, std::chrono::milliseconds limit = 300ms) {
  auto m = client.read(limit);
  return !m && m.error().to_string() == "timed out";
}

// Live output until `needle` shows up in it; the text read.
std::string live_until(Client& client, const std::string& needle) {
  std::string text;
  while (text.find(needle) == std::string::npos) {
    auto m = next(client);
    if (!m) break;
    if (auto* out = m->get<ShimMsg::Output>()) {
      EXPECT_FALSE(out->replay);
      text += text_of(out->data);
    }
  }
  return text;
}

SessionInfo record_of(const TestShim& shim) {
  auto reply = shim.request(ShimRequest::Info{});
  if (!reply || !reply->get<ShimMsg::Info>()) {
    ADD_FAILURE() << "no Info reply";
    return {};
  }
  return reply->get<ShimMsg::Info>()->info;
}

// Waits until the session's output reaches `end` bytes.
bool output_reaches(const TestShim& shim, uint64_t end) {
  return eventually_reaches([&] { return record_of(shim).end; }, end);
}

bool no_clients(const TestShim& shim) {
  return eventually([&] { return record_of(shim).clients.empty(); });
}

struct Replay {
  ShimMsg::Attached attached;
  std::vector<ShimMsg::Output> outputs;
};

// Reads Attached and the replayed output that follows it, up to `until`.
std::optional<Replay> read_replay(Client& client, uint64_t until) {
  auto first = next(client);
  if (!first || !first->get<ShimMsg::Attached>()) {
    ADD_FAILURE() << "no Attached first";
    return std::nullopt;
  }
  Replay r{*first->get<ShimMsg::Attached>(), {}};
  uint64_t at = r.attached.from;
  while (at < until) {
    auto m = next(client);
    if (!m || !m->get<ShimMsg::Output>()) {
      ADD_FAILURE() << "replay ended at " << at;
      return std::nullopt;
    }
    r.outputs.push_back(*m->get<ShimMsg::Output>());
    at = r.outputs.back().offset + r.outputs.back().data.size();
  }
  return r;
}

}  // namespace

TEST(Attached, EveryModeReplaysItsPart) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "printf 'one\\ntwo\\n'; read x; printf 'bye\\n'; read y"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  const std::string all = "one\r\ntwo\r\n";
  ASSERT_TRUE(output_reaches(shim, all.size()));

  struct Case {
    const char* name;
    AttachMode mode;
    uint64_t from;
  };
  const Case cases[] = {
      {"scrollback", AttachMode::Scrollback{}, 0},
      {"raw", AttachMode::Raw{}, 0},
      {"from inside", AttachMode::From{5}, 5},
      {"from the end", AttachMode::From{all.size()}, all.size()},
      {"from outside", AttachMode::From{999}, 0},
      {"live", AttachMode::Live{}, all.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = attach(shim.socket(), c.mode);
    ASSERT_TRUE(client) << client.error().to_string();
    auto replay = read_replay(*client, all.size());
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->attached.from, c.from);
    EXPECT_EQ(replay->attached.live_from, all.size());
    EXPECT_EQ(replay->attached.info.clients.size(), 1u);
    std::string text;
    for (const auto& out : replay->outputs) {
      EXPECT_TRUE(out.replay);
      text += text_of(out.data);
    }
    EXPECT_EQ(text, all.substr(c.from));
    EXPECT_TRUE(quiet(*client));
    ASSERT_TRUE(client->send(ShimInput::Detach{}));
    EXPECT_TRUE(client->ends());
  }
  EXPECT_TRUE(no_clients(shim));

  // Live output follows the replay without a gap.
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  ASSERT_TRUE(read_replay(*client, all.size()));
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("go\n")}));
  auto first = next(*client);
  ASSERT_TRUE(first && first->get<ShimMsg::Output>());
  EXPECT_EQ(first->get<ShimMsg::Output>()->offset, all.size());
  const std::string text = text_of(first->get<ShimMsg::Output>()->data);
  if (text.find("bye\r\n") == std::string::npos) {
    EXPECT_NE(live_until(*client, "bye\r\n"), "");
  }
}

TEST(Attached, ExitedCommandEndsTheReplayAndStaysAttached) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "printf hi; exit 3"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(exit_on_record(shim));
  auto client = attach(shim.socket(), AttachMode::Scrollback{});
  ASSERT_TRUE(client);
  auto replay = read_replay(*client, 2);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->outputs.size(), 1u);
  EXPECT_EQ(text_of(replay->outputs[0].data), "hi");
  auto exited = next(*client);
  ASSERT_TRUE(exited && exited->get<ShimMsg::Exited>());
  EXPECT_EQ(exited->get<ShimMsg::Exited>()->code, std::optional<int32_t>(3));
  EXPECT_EQ(exited->get<ShimMsg::Exited>()->signal, std::nullopt);
  EXPECT_TRUE(quiet(*client));
  ASSERT_TRUE(client->send(ShimInput::Detach{}));
  EXPECT_TRUE(client->ends());
}

TEST(Attached, TypedInputReachesTheCommand) {
  ShimSetup setup;
  setup.command = {"cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  ASSERT_TRUE(next(*client));  // Attached
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("hello\n")}));
  // The terminal's echo, then cat's copy.
  EXPECT_EQ(live_until(*client, "hello\r\nhello\r\n"), "hello\r\nhello\r\n");
}

TEST(Attached, ClientSizeReachesTheTerminal) {
  TestShim shim;
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{}, Size{100, 30});
  ASSERT_TRUE(client);
  ASSERT_TRUE(next(*client));
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("stty size\n")}));
  EXPECT_NE(live_until(*client, "30 100\r\n"), "");
  ASSERT_TRUE(client->send(ShimInput::Resize{Size{120, 40}}));
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("stty size\n")}));
  EXPECT_NE(live_until(*client, "40 120\r\n"), "");
  EXPECT_EQ(record_of(shim).size, (Size{120, 40}));
}

TEST(Attached, BadInputEndsTheAttachment) {
  ShimSetup setup;
  setup.command = {"cat"};  // prints nothing by itself
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  ASSERT_TRUE(next(*client));
  ASSERT_TRUE(client->write_raw(Bytes{0, 0, 0, 1, 7}));  // no such input
  EXPECT_TRUE(client->ends());
  EXPECT_TRUE(no_clients(shim));
}

TEST(Attached, ClientThatStopsReadingGetsItsQueueThenLagged) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "read x; exec yes 'lots of output to overflow a queue'"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  auto attached = next(*client);
  ASSERT_TRUE(attached && attached->get<ShimMsg::Attached>());
  const uint64_t live_from = attached->get<ShimMsg::Attached>()->live_from;
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("go\n")}));
  // Not reading: the shim drops the client once its queue is full.
  ASSERT_TRUE(no_clients(shim));

  uint64_t at = live_from;
  size_t outputs = 0;
  for (;;) {
    auto m = next(*client);
    ASSERT_TRUE(m);
    if (auto* out = m->get<ShimMsg::Output>()) {
      ASSERT_EQ(out->offset, at) << "after " << outputs << " messages";
      EXPECT_FALSE(out->replay);
      at += out->data.size();
      ++outputs;
      continue;
    }
    auto* lagged = m->get<ShimMsg::Lagged>();
    ASSERT_TRUE(lagged);
    EXPECT_EQ(lagged->offset, at);
    break;
  }
  // At least the queue's 1024 messages were waiting.
  EXPECT_GE(outputs, 1024u);
  EXPECT_TRUE(client->ends());
}

namespace {

constexpr size_t kPasteFrames = 32;
constexpr size_t kPasteFrame = 1 << 20;

// A command that takes a paste of kPasteFrames frames only once `gate`
// opens: it then copies it into the file "pasted" in `dir` and
// prints "done". Until then it prints nothing but "resized" for each change
// of the terminal's size. It starts on a line of input, so that a client
// attached before sees all it prints, and says "ready".
ShimSetup paste_setup(const TempDir& dir, const Gate& gate) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   fmt::format("cd '{}'; read start; stty raw -echo; trap 'echo resized' WINCH; "
                               "echo ready; {}; head -c {} > pasted; echo done",
                               dir.path().string(), gate.wait(), kPasteFrames * kPasteFrame)};
  setup.zelvo_log = "warn";
  return setup;
}

// Starts the command of `paste_setup` with `client` attached.
void start_paste_command(Client& client) {
  auto attached = next(client);
  ASSERT_TRUE(attached && attached->get<ShimMsg::Attached>());
  ASSERT_TRUE(client.send(ShimInput::Data{bytes_of("start\n")}));
  live_until(client, "ready");
}

// The paste: kPasteFrames frames of letters (in raw mode every one reaches
// the command unchanged), sent by a thread of their own, since the sends
// block while the command does not read. Whatever happens, the command
// reads in the end, so the blocked sends finish.
class Paste {
 public:
  Paste(Client& client, const TempDir& dir, Gate& gate) : dir_(dir), gate_(gate) {
    std::mt19937 rng(3);
    for (size_t i = 0; i < kPasteFrames; ++i) {
      Bytes frame(kPasteFrame);
      for (auto& b : frame) b = static_cast<uint8_t>('a' + rng() % 26);
      all_.insert(all_.end(), frame.begin(), frame.end());
      frames_.push_back(std::move(frame));
    }
    thread_ = std::thread([this, &client] {
      for (const Bytes& frame : frames_) {
        if (!client.send(ShimInput::Data{frame})) return;
        ++sent_;
      }
    });
  }
  ~Paste() { release(); }
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // Lets the command read, and waits until the whole paste is sent.
  void release() {
    gate_.open();
    if (thread_.joinable()) thread_.join();
  }
  size_t sent() const { return sent_.load(); }
  // What the command copied, once it has said "done", is the paste.
  bool arrived_whole() const {
    std::ifstream pasted(dir_.path() / "pasted", std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(pasted)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), all_.size());
    const auto [at, _] = std::mismatch(got.begin(), got.end(), all_.begin(), all_.end());
    EXPECT_EQ(at, got.end()) << "first difference at " << (at - got.begin());
    return got == all_;
  }

 private:
  const TempDir& dir_;
  Gate& gate_;
  std::vector<Bytes> frames_;
  Bytes all_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

size_t clients_of(const TestShim& shim) { return record_of(shim).clients.size(); }

size_t fds_of(const TestShim& shim) {
  auto stats = proc_stats(shim.pid());
  return stats ? stats->fds : 0;
}

}  // namespace

TEST(Attached, PasteIntoACommandThatDoesNotReadWaitsInTheKernel) {
  TempDir dir;
  Gate reads;
  TestShim shim(paste_setup(dir, reads));
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  ASSERT_NO_FATAL_FAILURE(start_paste_command(*client));
  const uint64_t before_kib = proc_stats(shim.pid()).value().hwm_kib;

  // The shim takes three frames, then stops taking the paste until the
  // terminal takes input again: the rest waits in the kernel, the shim
  // stays small and keeps answering. One frame the writer holds, one waits
  // for it, and the connection holds the third back.
  Paste paste(*client, dir, reads);
  ASSERT_TRUE(eventually([&] { return paste.sent() >= 3; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(shim.request(ShimRequest::Info{}));
  EXPECT_LT(paste.sent(), kPasteFrames);

  // The paste goes on as fast as the terminal takes it, never faster: the
  // shim's peak stays a few frames above where it was.
  paste.release();
  EXPECT_EQ(paste.sent(), kPasteFrames);
  live_until(*client, "done");
  const uint64_t grown_kib = proc_stats(shim.pid()).value().hwm_kib - before_kib;
  if (!kSanitizedBuild) {
    EXPECT_LT(grown_kib, 16u * 1024) << "the shim grew by " << grown_kib << " KiB";
  }
  EXPECT_TRUE(paste.arrived_whole());
}

TEST(Attached, ClientsComeAndGoWhileAPasteWaits) {
  TempDir dir;
  Gate reads;
  TestShim shim(paste_setup(dir, reads));
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto paster = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(paster);
  ASSERT_NO_FATAL_FAILURE(start_paste_command(*paster));
  const size_t fds = fds_of(shim);
  Paste paste(*paster, dir, reads);
  // Only once the connection holds back a frame is the session's input
  // full for good: before, a keystroke could still go in.
  ASSERT_TRUE(eventually([&] { return paste.sent() >= 3; }));
  ASSERT_LT(paste.sent(), kPasteFrames);

  // Another client's sizes reach the terminal; its detach ends it.
  auto other = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(other);
  ASSERT_TRUE(next(*other));
  ASSERT_TRUE(other->send(ShimInput::Resize{Size{100, 30}}));
  ASSERT_TRUE(eventually([&] { return record_of(shim).size == Size{100, 30}; }));
  EXPECT_NE(live_until(*other, "resized"), "");
  {
    auto leaving = attach(shim.socket(), AttachMode::Live{});
    ASSERT_TRUE(leaving);
    ASSERT_TRUE(next(*leaving));
    ASSERT_TRUE(leaving->send(ShimInput::Detach{}));
    ASSERT_TRUE(leaving->ends());
  }
  {
    SCOPED_TRACE("read-only");
    auto watcher = attach(shim.socket(), AttachMode::Live{}, std::nullopt, true);
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(next(*watcher));
    // Dropped as ever, and holding nothing up: the command never gets it.
    ASSERT_TRUE(watcher->send(ShimInput::Data{bytes_of("not from here")}));
    ASSERT_TRUE(watcher->send(ShimInput::Detach{}));
    ASSERT_TRUE(watcher->ends());
  }
  {
    SCOPED_TRACE("closed");
    auto closing = attach(shim.socket(), AttachMode::Live{});
    ASSERT_TRUE(closing);
    ASSERT_TRUE(next(*closing));
    ASSERT_TRUE(eventually([&] { return clients_of(shim) == 3; }));
    *closing = Client(-1);
    ASSERT_TRUE(eventually([&] { return clients_of(shim) == 2; }));
  }
  {
    // Its keystroke waits behind the paste, and so does its end of input;
    // the next write to it fails and ends it.
    SCOPED_TRACE("typed, then closed");
    auto typing = attach(shim.socket(), AttachMode::Live{});
    ASSERT_TRUE(typing);
    ASSERT_TRUE(next(*typing));
    ASSERT_TRUE(typing->send(ShimInput::Data{bytes_of("x")}));
    *typing = Client(-1);
    ASSERT_TRUE(other->send(ShimInput::Resize{Size{110, 32}}));
    EXPECT_NE(live_until(*other, "resized"), "");
    ASSERT_TRUE(eventually([&] { return clients_of(shim) == 2; }));
  }
  ASSERT_TRUE(other->send(ShimInput::Detach{}));
  EXPECT_TRUE(other->ends());
  // A look-up of the foreground program may hold a descriptor for a moment.
  EXPECT_TRUE(eventually([&] { return clients_of(shim) == 1 && fds_of(shim) <= fds; }))
      << fds_of(shim) << " descriptors open, " << fds << " before";
  EXPECT_LT(paste.sent(), kPasteFrames);

  // None of that cost the paste a byte.
  paste.release();
  EXPECT_EQ(paste.sent(), kPasteFrames);
  live_until(*paster, "done");
  EXPECT_TRUE(paste.arrived_whole());
}

TEST(Attached, RawReplaysSpilledHistoryAndTheRing) {
  TempDir spill_dir;
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "seq 1 500000; read x"};
  setup.extra_args = {"--scrollback", "65536", "--spill-dir", spill_dir.path().string(),
                     "--spill-limit", std::to_string(16 << 20)};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  std::string expected;
  for (int i = 1; i <= 500000; ++i) expected += fmt::format("{}\r\n", i);
  ASSERT_TRUE(output_reaches(shim, expected.size()));

  auto read_all = [&](Client& client, std::string& text) -> std::optional<Replay> {
    auto replay = read_replay(client, expected.size());
    if (!replay) return std::nullopt;
    for (const auto& out : replay->outputs) {
      EXPECT_TRUE(out.replay);
      EXPECT_LE(out.data.size(), 65536u);
      text += text_of(out.data);
    }
    return replay;
  };

  {
    auto client = attach(shim.socket(), AttachMode::Raw{});
    ASSERT_TRUE(client);
    std::string text;
    auto replay = read_all(*client, text);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->attached.from, 0u);
    EXPECT_EQ(replay->attached.live_from, expected.size());
    EXPECT_EQ(replay->attached.info.start, expected.size() - 65536);
    // Contiguous, from the first byte to the live offset.
    uint64_t at = 0;
    for (const auto& out : replay->outputs) {
      ASSERT_EQ(out.offset, at);
      at += out.data.size();
    }
    EXPECT_TRUE(text == expected) << "replayed " << text.size() << " of " << expected.size();
    EXPECT_TRUE(quiet(*client));
  }

  {
    // A chunk file that is gone leaves out exactly its piece.
    // The spill writer works in the background: wait for its files.
    std::set<fs::path> chunks;
    ASSERT_TRUE(eventually([&] {
      chunks.clear();
      for (const auto& e : fs::directory_iterator(spill_dir.path() / "t1")) {
        if (e.path().extension() == ".chunk") chunks.insert(e.path());
      }
      return chunks.size() >= 2;
    }));
    const fs::path second = *std::next(chunks.begin());
    const uint64_t gap_from = std::stoull(second.stem().string());
    fs::remove(second);
    auto client = attach(shim.socket(), AttachMode::Raw{});
    ASSERT_TRUE(client);
    std::string text;
    auto replay = read_all(*client, text);
    ASSERT_TRUE(replay);
    uint64_t at = 0;
    bool jumped = false;
    for (const auto& out : replay->outputs) {
      if (out.offset != at) {
        EXPECT_FALSE(jumped);
        EXPECT_EQ(at, gap_from);
        EXPECT_EQ(out.offset, gap_from + (1u << 20));
        jumped = true;
      }
      at = out.offset + out.data.size();
    }
    EXPECT_TRUE(jumped);
  }

  // A client that leaves in the middle of a replay is detached.
  auto leaving = attach(shim.socket(), AttachMode::Raw{});
  ASSERT_TRUE(leaving);
  *leaving = Client(-1);
  EXPECT_TRUE(no_clients(shim));
}

TEST(Attached, FullScreenProgramIsRepaintedAfterTheReplay) {
  // The redraw ends at the live offset, so it needs at least as much output
  // before it as it is long; with less it is left out. The program reports
  // each size change it is told of, which shows the redraw nudge.
  for (bool enough_output : {true, false}) {
    SCOPED_TRACE(enough_output ? "long history" : "short history");
    ShimSetup setup;
    setup.command = {"/bin/sh", "-c",
                    std::string("trap 'stty size' WINCH; ") + (enough_output ? "seq 1 2000; " : "") +
                        "printf '\\033[?1049hfull screen'; while :; do read x; done"};
    TestShim shim(setup);
    ASSERT_TRUE(shim.ready()) << shim.log();
    ASSERT_TRUE(eventually([&] { return record_of(shim).alt_screen; }));
    const uint64_t end = record_of(shim).end;
    ASSERT_GT(end, 0u);

    {  // An attach from an offset inside the ring gets no redraw.
      auto client = attach(shim.socket(), AttachMode::From{end});
      ASSERT_TRUE(client);
      ASSERT_TRUE(read_replay(*client, end));
      EXPECT_TRUE(quiet(*client));
    }
    // Read-only first: it must not nudge, or the program's report would
    // reach the next client.
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(read_only ? "read-only" : "writable");
      auto client = attach(shim.socket(), AttachMode::Scrollback{}, std::nullopt, read_only);
      ASSERT_TRUE(client);
      ASSERT_TRUE(read_replay(*client, end));
      if (enough_output) {
        // One message after the replay that ends exactly at the live offset.
        auto repaint = next(*client);
        ASSERT_TRUE(repaint && repaint->get<ShimMsg::Output>());
        const auto& out = *repaint->get<ShimMsg::Output>();
        EXPECT_TRUE(out.replay);
        EXPECT_EQ(out.offset + out.data.size(), end);
        EXPECT_TRUE(text_of(out.data).starts_with("\x1b[?1049h")) << text_of(out.data);
        EXPECT_NE(text_of(out.data).find("full screen"), std::string::npos);
      }
      if (read_only) {
        EXPECT_TRUE(quiet(*client));
      } else {
        // A row less for a moment, then the size again.
        EXPECT_NE(live_until(*client, "24 80\r\n"), "");
      }
    }
  }
}

// A character that the program's writes cut in two, with a wait between
// them (so that two reads take them), is drawn whole in the repaint.
TEST(Attached, RepaintDrawsACharacterCutBetweenTwoReads) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   "stty -echo; seq 1 2000; printf '\\033[?1049hx \\303'; read x; printf '\\244 end'; "
                   "while :; do read x; done"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(eventually([&] { return record_of(shim).alt_screen; })) << shim.log();
  const uint64_t cut_at = record_of(shim).end;
  auto typist = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(typist && typist->read());
  ASSERT_TRUE(typist->send(ShimInput(ShimInput::Data{bytes_of("\n")})));
  ASSERT_TRUE(eventually([&] { return record_of(shim).end == cut_at + 5; })) << shim.log();

  auto client = attach(shim.socket(), AttachMode::Scrollback{}, std::nullopt, true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(read_replay(*client, cut_at + 5));
  auto repaint = next(*client);
  ASSERT_TRUE(repaint && repaint->get<ShimMsg::Output>());
  const std::string redraw = text_of(repaint->get<ShimMsg::Output>()->data);
  EXPECT_NE(redraw.find("x \xc3\xa4 end"), std::string::npos) << redraw;
}

// A program that restores the cursor before it ever saved one (as some do
// on start) must not leave the repaint drawing black on black with the
// cursor hidden: nothing saved restores the power-on cursor.
TEST(Attached, RepaintAfterARestoreWithNothingSavedUsesThePowerOnPen) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   "seq 1 2000; printf '\\0338\\033[?1049hHELLO'; while :; do read x; done"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(eventually([&] { return record_of(shim).alt_screen; })) << shim.log();
  const uint64_t end = record_of(shim).end;
  auto client = attach(shim.socket(), AttachMode::Scrollback{}, std::nullopt, true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(read_replay(*client, end));
  auto repaint = next(*client);
  ASSERT_TRUE(repaint && repaint->get<ShimMsg::Output>());
  const std::string redraw = text_of(repaint->get<ShimMsg::Output>()->data);
  EXPECT_NE(redraw.find("HELLO"), std::string::npos) << redraw;
  EXPECT_EQ(redraw.find("2;0;0;0"), std::string::npos) << redraw;
  EXPECT_TRUE(redraw.ends_with("\x1b[?25h")) << redraw;
}

TEST(Attached, ReadingClientGetsAWholeBurstOverTheSmallestScrollback) {
  // Over forty times what the ring holds, as fast as the terminal takes it, in
  // reads of up to 4 KiB (no output processing to cut them finer): a client
  // that reads all the time may fall many reads behind, which is no reason
  // to drop it; only 1024 waiting chunks are.
  constexpr int kLines = 450000;
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += fmt::format("{}\n", i);
  ASSERT_GT(expected.size(), 40u * 65536);
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   fmt::format("stty -opost -echo; echo ready; read x; seq 1 {} | cat; read x",
                               kLines)};
  setup.extra_args = {"--scrollback", "65536"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(output_reaches(shim, 6));  // "ready\n": the terminal is set
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  auto attached = next(*client);
  ASSERT_TRUE(attached && attached->get<ShimMsg::Attached>());
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("go\n")}));

  uint64_t at = attached->get<ShimMsg::Attached>()->live_from;
  std::string text;
  size_t outputs = 0;
  while (text.size() < expected.size()) {
    auto m = next(*client);
    ASSERT_TRUE(m) << "after " << text.size() << " bytes";
    ASSERT_FALSE(m->get<ShimMsg::Lagged>())
        << "dropped at " << m->get<ShimMsg::Lagged>()->offset << " after " << outputs
        << " messages";
    const auto* out = m->get<ShimMsg::Output>();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->offset, at);
    at += out->data.size();
    text += text_of(out->data);
    ++outputs;
  }
  EXPECT_TRUE(text == expected) << "got " << text.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(record_of(shim).clients.size(), 1u);
}

TEST(Attached, StreamThatEndsLeavesTheConnectionAsleepUntilTheNextOutput) {
  // A stream gathers output on a timer while it lasts; once it stops, the
  // connection must sleep until the next output, not keep its timer going,
  // and wake for what comes then.
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread carries the program's name and wakes ten times a second";
#endif
  ShimSetup setup;
  // Without echo, and with the numbers in pieces as large as the terminal
  // takes, so that a test client reading message by message keeps up.
  setup.command = {"/bin/sh", "-c",
                   "stty -opost -echo; echo ready; read x; seq 1 200000 | cat; echo streamed; "
                   "exec cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(output_reaches(shim, 6));  // "ready\n": the terminal is set
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  ASSERT_TRUE(next(*client));  // Attached
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("go\n")}));
  const std::string streamed = live_until(*client, "200000\nstreamed\n");
  ASSERT_TRUE(contains(streamed, "\n100000\n")) << streamed.size() << shim.log();

  EXPECT_TRUE(eventually([&] {
    const uint64_t before = switches_of(shim.pid(), "zelvo-shim");
    // No event shows that a wake-up did not happen: the test measures a
    // quiet stretch of its own choosing.
    std::this_thread::sleep_for(300ms);
    return switches_of(shim.pid(), "zelvo-shim") == before;
  }));

  for (const std::string line : {"one\n", "two\n"}) {
    ASSERT_TRUE(client->send(ShimInput::Data{bytes_of(line)}));
    EXPECT_EQ(live_until(*client, line), line);
  }
}
