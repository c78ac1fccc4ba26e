// Attached clients, end to end: the replay of every attach mode, input,
// resizing, exit notices, lagging clients and the replay of spilled output,
// through the real binary and real commands on its pseudo-terminal.
#include <gtest/gtest.h>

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
  for (int i = 0; i < 1000; ++i) {
    if (record_of(shim).clients.empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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
  for (int i = 0; i < 500 && !record_of(shim).state.get<SessionState::Exited>(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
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

TEST(Attached, PasteIntoACommandThatDoesNotReadWaitsInTheKernel) {
  constexpr size_t kFrames = 32;
  constexpr size_t kFrame = 1 << 20;
  TempDir dir;
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c",
                   fmt::format("cd '{}'; read start; stty raw -echo; echo ready; "
                               "while [ ! -e go ]; do sleep 0.02; done; head -c {} > pasted; "
                               "echo done",
                               dir.path().string(), kFrames * kFrame)};
  setup.zelvo_log = "warn";
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto client = attach(shim.socket(), AttachMode::Live{});
  ASSERT_TRUE(client);
  auto attached = next(*client);
  ASSERT_TRUE(attached && attached->get<ShimMsg::Attached>());
  // Attached before the command starts, so the client sees all it prints.
  ASSERT_TRUE(client->send(ShimInput::Data{bytes_of("start\n")}));
  live_until(*client, "ready");
  const uint64_t before_kib = proc_stats(shim.pid()).value().hwm_kib;

  // Letters only: in raw mode every one reaches the command unchanged.
  std::vector<Bytes> frames;
  Bytes all;
  std::mt19937 rng(3);
  for (size_t i = 0; i < kFrames; ++i) {
    Bytes frame(kFrame);
    for (auto& b : frame) b = static_cast<uint8_t>('a' + rng() % 26);
    all.insert(all.end(), frame.begin(), frame.end());
    frames.push_back(std::move(frame));
  }
  std::atomic<size_t> sent{0};
  std::thread paster([&] {
    for (const Bytes& frame : frames) {
      if (!client->send(ShimInput::Data{frame})) return;
      ++sent;
    }
  });
  // Whatever happens below, the command reads in the end, so the paster's
  // blocked writes finish.
  struct Release {
    const TempDir& dir;
    std::thread& paster;
    ~Release() {
      std::ofstream(dir.path() / "go").put('\n');
      if (paster.joinable()) paster.join();
    }
  } release{dir, paster};

  // The shim takes a few frames, then stops reading until the terminal
  // takes input again: the rest waits in the kernel, the shim stays small
  // and keeps answering. Two frames it always takes (one the writer holds,
  // one queued); whether it has read a third before the second is queued
  // is a matter of timing.
  ASSERT_TRUE(eventually([&] { return sent >= 2; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(shim.request(ShimRequest::Info{}));
  EXPECT_LT(sent.load(), kFrames);

  // The paste goes on as fast as the terminal takes it, never faster: the
  // shim's peak stays a few frames above where it was.
  std::ofstream(dir.path() / "go").put('\n');
  paster.join();
  EXPECT_EQ(sent.load(), kFrames);
  live_until(*client, "done");
  const uint64_t grown_kib = proc_stats(shim.pid()).value().hwm_kib - before_kib;
  if (!kSanitizedBuild) {
    EXPECT_LT(grown_kib, 16u * 1024) << "the shim grew by " << grown_kib << " KiB";
  }
  std::ifstream pasted(dir.path() / "pasted", std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(pasted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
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
    for (int i = 0; i < 500 && chunks.size() < 2; ++i) {
      chunks.clear();
      for (const auto& e : fs::directory_iterator(spill_dir.path() / "t1")) {
        if (e.path().extension() == ".chunk") chunks.insert(e.path());
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(chunks.size(), 2u);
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
    for (int i = 0; i < 500 && !record_of(shim).alt_screen; ++i) std::this_thread::sleep_for(10ms);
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
