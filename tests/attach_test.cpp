// Attaching and detaching on real sessions: the replay each attach mode gets
// (start, pieces, stored sequences, the header of a block cut off by the
// ring, repaint, nudge), raw attaches with a spill, ids, detaching, the redraw
// nudge, and the seam between replay and live output under steady output.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <string>

#include "shim/session.h"
#include "tests/support/live_session.h"

using namespace zelvo;
using namespace zelvo::session;
using namespace zelvo::test_support;
using namespace std::chrono_literals;

namespace {

ClientDesc writer(std::string name = "w") { return ClientDesc{std::move(name), "test", false}; }
ClientDesc viewer(std::string name = "v") { return ClientDesc{std::move(name), "test", true}; }

Size window_size(int master) {
  winsize ws{};
  EXPECT_EQ(::ioctl(master, TIOCGWINSZ, &ws), 0);
  return Size{ws.ws_col, ws.ws_row};
}

// Runs `io` one handler at a time until the window shows `size` (true) or
// nothing is left to run (false). Stepping instead of looking after a fixed
// time: on a loaded machine the whole hold may pass before a timed look.
bool run_until_window(asio::io_context& io, int master, Size size) {
  while (!(window_size(master) == size)) {
    if (io.run_one() == 0) return false;
  }
  return true;
}

std::string joined(const std::vector<StreamBytes>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += text_of(p.copy());
  return out;
}

// A session whose command prints nothing; the test shapes its state.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    s = spawn_session({"sleep", "30"});
    ASSERT_TRUE(s);
  }
  void TearDown() override {
    if (s) stop_session(*s);
  }
  std::shared_ptr<Session> s;
};

// The prepared history: the ring holds [100, 300) with line feeds at 129,
// 199 and 249 and a time mark at 150; "InitShell" was stored at 10 and
// "Bootstrapped" at 120.
constexpr uint64_t kStart = 100;
constexpr uint64_t kEnd = 300;
constexpr uint64_t kMarkAt = 150;
constexpr uint64_t kMarkMs = 1700000000000;
const BlockHeader kHeaderA{20, 40, 111, bytes_of("<A>")};
const BlockHeader kHeaderB{60, 80, 222, bytes_of("<B>")};
const BlockHeader kHeaderC{90, 110, 333, bytes_of("<C>")};
const BlockHeader kHeaderD{120, 140, 444, bytes_of("<D>")};
const StreamBytes kInitShell{10, bytes_of("<init>")};
const StreamBytes kBootstrapped{120, bytes_of("<boot>")};

std::string history() {
  std::string out;
  for (uint64_t at = kStart; at < kEnd; ++at) {
    out += (at == 129 || at == 199 || at == 249) ? '\n' : static_cast<char>('a' + at % 26);
  }
  return out;
}

// What the client sees from `from`: the retained text with the time-mark
// prefix in front of the marked byte.
std::string expected_replay(uint64_t from) {
  std::string all = history();
  std::string out;
  for (uint64_t at = from; at < kEnd; ++at) {
    if (at == kMarkAt) out += text_of(ring::time_mark_prefix(kMarkMs));
    out += all[at - kStart];
  }
  return out;
}

StreamBytes header_prefix(const BlockHeader& h) {
  Bytes b = ring::time_mark_prefix(h.at_ms);
  b.insert(b.end(), h.bytes.begin(), h.bytes.end());
  return {h.end, b};
}

void prepare(Session& s, std::vector<uint64_t> boundaries, std::vector<BlockHeader> headers) {
  Session::Locked l(s);
  std::string all = history();
  l->ring = ring::Ring::import_state(
      ring::RingState{kStart, bytes_of(all), std::move(boundaries), {{kMarkAt, kMarkMs}}}, 1 << 20);
  l->hooks = {{"InitShell", kInitShell.offset(), kInitShell.copy()},
              {"Bootstrapped", kBootstrapped.offset(), kBootstrapped.copy()}};
  l->headers.assign(headers.begin(), headers.end());
}

}  // namespace

TEST_F(Attach, ReplayOfEachMode) {
  const std::vector<uint64_t> bounds{150, 250};
  const std::vector<uint64_t> late_bound{120, 250};
  auto from = [](uint64_t offset) { return AttachMode{AttachMode::From{offset}}; };
  const AttachMode scrollback = AttachMode::Scrollback{};
  struct Case {
    const char* name;
    AttachMode mode;
    std::vector<uint64_t> boundaries;
    std::vector<BlockHeader> headers;
    uint64_t from;
    std::vector<StreamBytes> pre;
  } cases[] = {
      {"oldest boundary", scrollback, bounds, {}, 150, {kInitShell, kBootstrapped}},
      {"hook at the start is left out", scrollback, late_bound, {}, 120, {kInitShell}},
      {"header cut off: first line and prefix", scrollback, bounds, {kHeaderB}, 130,
       {kInitShell, kBootstrapped, header_prefix(kHeaderB)}},
      {"newest header that left the ring", scrollback, bounds, {kHeaderA, kHeaderB, kHeaderD}, 130,
       {kInitShell, kBootstrapped, header_prefix(kHeaderB)}},
      {"ring begins in the next header", scrollback, bounds, {kHeaderB, kHeaderC}, 150,
       {kInitShell, kBootstrapped}},
      {"no line feed before the boundary", scrollback, late_bound, {kHeaderB}, 100,
       {kInitShell, header_prefix(kHeaderB)}},
      {"no boundary: ring start, no prefix", scrollback, {}, {kHeaderB}, 100, {kInitShell}},
      {"from inside", from(200), bounds, {kHeaderB}, 200, {}},
      {"from the ring start", from(100), bounds, {kHeaderB}, 100, {}},
      {"from the ring end", from(300), bounds, {kHeaderB}, 300, {}},
      {"from below the ring", from(50), bounds, {kHeaderB}, 130,
       {kInitShell, kBootstrapped, header_prefix(kHeaderB)}},
      {"from above the ring", from(301), bounds, {kHeaderB}, 130,
       {kInitShell, kBootstrapped, header_prefix(kHeaderB)}},
      {"live", AttachMode::Live{}, bounds, {kHeaderB}, 300, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(*s, c.boundaries, c.headers);
    Attachment a = s->attach(writer(), c.mode, std::nullopt);
    EXPECT_EQ(a.from, c.from);
    EXPECT_EQ(a.live_from, kEnd);
    EXPECT_EQ(a.pre, c.pre);
    EXPECT_EQ(joined(a.pieces), expected_replay(c.from));
    if (!a.pieces.empty()) {
      EXPECT_EQ(a.pieces.front().offset(),
                c.from - (c.from == kMarkAt ? ring::time_mark_prefix(kMarkMs).size() : 0));
      EXPECT_EQ(a.pieces.back().end(), kEnd);
    }
    EXPECT_FALSE(a.repaint);
    EXPECT_FALSE(a.nudge);
    EXPECT_FALSE(a.exit);
    EXPECT_FALSE(a.spill);
    s->detach(a.client_id);
  }
}

TEST_F(Attach, RawReplaysTheRingAsItIs) {
  prepare(*s, {150, 250}, {kHeaderB});
  Attachment a = s->attach(writer(), AttachMode::Raw{}, std::nullopt);
  EXPECT_EQ(a.from, kStart);
  EXPECT_EQ(a.pieces, (std::vector<StreamBytes>{{kStart, bytes_of(history())}}));
  EXPECT_TRUE(a.pre.empty());
  EXPECT_FALSE(a.spill);
  s->detach(a.client_id);

  // An empty ring still gives one piece, without bytes, at its start.
  {
    Session::Locked l(*s);
    l->ring = ring::Ring::import_state(ring::RingState{500, {}, {}, {}}, 1 << 20);
  }
  a = s->attach(writer(), AttachMode::Raw{}, std::nullopt);
  EXPECT_EQ(a.from, 500u);
  EXPECT_EQ(a.pieces, (std::vector<StreamBytes>{{500, {}}}));
}

TEST_F(Attach, NewSessionReplaysFromTheStartAndIdsCount) {
  feed(*s, "hello");
  for (uint64_t id = 1; id <= 3; ++id) {
    Attachment a = s->attach(writer(), AttachMode::Scrollback{}, std::nullopt);
    EXPECT_EQ(a.client_id, id);
    EXPECT_EQ(a.from, 0u);
    EXPECT_EQ(a.pieces, (std::vector<StreamBytes>{{0, bytes_of("hello")}}));
    EXPECT_TRUE(a.pre.empty());
    EXPECT_EQ(a.info.clients.size(), id);
  }
}

TEST_F(Attach, RepaintAndNudgeOfAFullScreenProgram) {
  struct Case {
    const char* name;
    AttachMode mode;
    bool record_alt;
    bool screen_alt;
    bool read_only;
    bool exited;
    bool repaint;
    bool nudge;
  } cases[] = {
      {"scrollback", AttachMode::Scrollback{}, true, true, false, false, true, true},
      {"screen not in alternate mode", AttachMode::Scrollback{}, true, false, false, false, false,
       true},
      {"record not in alternate mode", AttachMode::Scrollback{}, false, true, false, false, false,
       false},
      {"read-only", AttachMode::Scrollback{}, true, true, true, false, true, false},
      {"exited", AttachMode::Scrollback{}, true, true, false, true, false, false},
      {"from outside the ring", AttachMode::From{7}, true, true, false, false, true, false},
      {"from inside the ring", AttachMode::From{200}, true, true, false, false, false, false},
      {"live", AttachMode::Live{}, true, true, false, false, false, false},
      {"raw", AttachMode::Raw{}, true, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(*s, {150, 250}, {});
    {
      Session::Locked l(*s);
      l->info.alt_screen = c.record_alt;
      l->screen = ScreenWorker(Screen(24, 80));
      if (c.screen_alt) l->screen.feed(bytes_of("\x1b[?1049hFULL SCREEN"));
      if (c.exited) l->info.state = SessionState::Exited{3, std::nullopt, 1};
      else l->info.state = SessionState::Running{};
    }
    // The repaint is drawn at the size this attach applies.
    Attachment a = s->attach(c.read_only ? viewer() : writer(), c.mode, Size{100, 30});
    EXPECT_EQ(a.repaint.has_value(), c.repaint);
    EXPECT_EQ(a.nudge, c.nudge);
    if (a.repaint) {
      std::string r = text_of(*a.repaint);
      EXPECT_EQ(r.rfind("\x1b[?1049h", 0), 0u) << r;
      EXPECT_NE(r.find("FULL SCREEN"), std::string::npos) << r;
      Session::Locked l(*s);
      EXPECT_EQ(r.substr(8), text_of(l->screen.state_formatted()));
      EXPECT_EQ(l->screen.cols(), c.read_only ? 80 : 100);
    }
    if (c.exited) {
      ASSERT_TRUE(a.exit);
      EXPECT_EQ(a.exit->first, 3);
      EXPECT_FALSE(a.exit->second);
    } else {
      EXPECT_FALSE(a.exit);
    }
    s->detach(a.client_id);
    Session::Locked(*s)->info.size = Size{80, 24};
  }
  Session::Locked(*s)->info.state = SessionState::Running{};
}

TEST(AttachSpill, RawWithASpillStartsAtTheOldestSpilledPiece) {
  auto s = spawn_session({"sleep", "30"}, {}, 64);
  ASSERT_TRUE(s);
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("attach-spill-" + std::to_string(::getpid()));
  ASSERT_TRUE(s->set_spill(SpillConfig{dir, 1 << 20}).ok());

  // Nothing spilled yet: the replay starts at the ring start.
  feed(*s, std::string(40, 'a'));
  Attachment a = s->attach(writer(), AttachMode::Raw{}, std::nullopt);
  EXPECT_EQ(a.from, 0u);
  ASSERT_TRUE(a.spill);
  EXPECT_EQ(a.spill_until, 0u);
  s->detach(a.client_id);

  feed(*s, std::string(60, 'b'));  // 36 bytes leave the ring for the spill
  a = s->attach(writer(), AttachMode::Raw{}, std::nullopt);
  EXPECT_EQ(a.from, 0u);
  EXPECT_EQ(a.spill_until, 36u);
  EXPECT_EQ(a.pieces, (std::vector<StreamBytes>{
                          {36, bytes_of(std::string(4, 'a') + std::string(60, 'b'))}}));
  auto spilled = a.spill->pieces(a.spill_until);
  ASSERT_EQ(spilled.size(), 1u);
  auto read = a.spill->read(spilled[0], a.spill_until);
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(read->copy()), std::string(36, 'a'));

  // Other modes never get the spill.
  Attachment b = s->attach(writer(), AttachMode::Scrollback{}, std::nullopt);
  EXPECT_FALSE(b.spill);
  s->detach(a.client_id);
  s->detach(b.client_id);
  EXPECT_TRUE(s->set_spill(std::nullopt).ok());
  stop_session(*s);
}

TEST_F(Attach, DetachPublishesOnlyForALiveSlot) {
  auto sub = s->subscribe();
  Attachment a = s->attach(writer("a"), AttachMode::Live{}, std::nullopt);
  EXPECT_TRUE(published(sub));
  EXPECT_EQ(a.info, sub.latest());  // the record the attach published lists the client
  ASSERT_EQ(a.info.clients.size(), 1u);

  s->detach(a.client_id);
  EXPECT_TRUE(published(sub));
  EXPECT_TRUE(sub.latest().clients.empty());
  EXPECT_TRUE(a.rx.ended());  // the queue ends from the session's side
  s->detach(a.client_id);
  EXPECT_FALSE(published(sub));
  s->detach(999);
  EXPECT_FALSE(published(sub));
}

TEST_F(Attach, NudgeShrinksForAMomentThenRestoresTheRecordedSize) {
  Attachment a = s->attach(writer(), AttachMode::Live{}, Size{80, 24});
  ASSERT_EQ(window_size(s->master_fd()), (Size{80, 24}));
  {
    asio::io_context io;
    asio::co_spawn(io, Session::nudge_repaint(s), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_until_window(io, s->master_fd(), Size{80, 23}));
    io.run();
    // Held for a while, not undone at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(window_size(s->master_fd()), (Size{80, 24}));
  }
  // A resize during the nudge is kept: the nudge restores the size recorded
  // when it ends, not the one it began with.
  {
    asio::io_context io;
    asio::co_spawn(io, Session::nudge_repaint(s), asio::detached);
    ASSERT_TRUE(run_until_window(io, s->master_fd(), Size{80, 23}));
    s->client_resize(a.client_id, Size{100, 30});
    io.run();
    EXPECT_EQ(window_size(s->master_fd()), (Size{100, 30}));
    EXPECT_EQ(s->info().size, (Size{100, 30}));
  }
  // Under two rows nothing happens.
  s->client_resize(a.client_id, Size{100, 1});
  {
    asio::io_context io;
    asio::co_spawn(io, Session::nudge_repaint(s), asio::detached);
    io.run_for(20ms);
    EXPECT_EQ(window_size(s->master_fd()), (Size{100, 1}));
    io.run();
  }
  EXPECT_EQ(s->info().size, (Size{100, 1}));
}

// The replay ends exactly where the live queue begins, however output and
// attaches interleave: the lines of the replay and the first live message
// count on without a gap or a repeat.
TEST(AttachSeam, NoGapNoOverlapUnderSteadyOutput) {
  auto s = spawn_session({"sh", "-c", "i=0; while :; do echo \"line $i\"; i=$((i+1)); done"}, {},
                         1 << 15);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->info().end > 1000; }));
  const AttachMode modes[] = {AttachMode::Raw{}, AttachMode::Scrollback{}, AttachMode::Live{},
                              AttachMode::From{0}};
  for (int round = 0; round < 60; ++round) {
    AttachMode mode = modes[round % 4];
    if (auto* from = mode.get<AttachMode::From>()) from->offset = s->info().end - 500;
    Attachment a = s->attach(viewer(), mode, std::nullopt);
    std::optional<ShimMsg> first;
    ASSERT_TRUE(eventually([&] {
      auto item = a.rx.try_receive();
      if (item) first = message_of(*item);
      return first.has_value();
    }));
    const auto* live = first->get<ShimMsg::Output>();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->offset, a.live_from);
    if (a.pieces.empty()) {
      ASSERT_EQ(a.from, a.live_from);
    } else {
      ASSERT_EQ(a.pieces.back().end(), a.live_from);
    }
    // Whole lines around the seam, the first and last possibly cut.
    std::string replay = joined(a.pieces);
    std::string seam = replay.substr(replay.size() - std::min<size_t>(replay.size(), 4096)) +
                       text_of(live->data);
    std::vector<long> numbers;
    size_t at = seam.find("\r\n");
    while (at != std::string::npos) {
      size_t next = seam.find("\r\n", at + 2);
      if (next == std::string::npos) break;
      std::string line = seam.substr(at + 2, next - at - 2);
      ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
      numbers.push_back(std::stol(line.substr(5)));
      at = next;
    }
    if (mode.get<AttachMode::Raw>()) {
      ASSERT_GT(numbers.size(), 100u);
    }
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
    s->detach(a.client_id);
  }
  stop_session(*s);
}

// A replay and queued live output refer to the ring's blocks, not copies:
// output that replaces the whole ring afterwards leaves them as they were.
TEST_F(Attach, ReplayAndLiveOutputKeepTheirBytesWhileTheRingMovesOn) {
  prepare(*s, {150, 250}, {});
  Attachment raw = s->attach(writer("raw"), AttachMode::Raw{}, std::nullopt);
  Attachment scroll = s->attach(writer("sb"), AttachMode::Scrollback{}, std::nullopt);
  feed(*s, "live");
  {
    Session::Locked l(*s);
    l->ring.push(Bytes(3 << 20, 'z'));  // more than the ring holds
    ASSERT_GT(l->ring.start(), kEnd + 4);
  }
  EXPECT_EQ(joined(raw.pieces), history());
  EXPECT_EQ(joined(scroll.pieces), expected_replay(150));
  for (Attachment* a : {&raw, &scroll}) {
    auto item = a->rx.try_receive();
    ASSERT_TRUE(item);
    EXPECT_EQ(message_of(*item), (ShimMsg{ShimMsg::Output{kEnd, bytes_of("live"), false}}));
  }
}
