// Client input, terminal sizes under both size policies (checked in the
// record and with `stty size` inside the session), metadata, trimming the
// ring with and without a spill, and turning the spill on and off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "proto/clock.h"
#include "shim/session.h"
#include "tests/support/gate.h"
#include "tests/support/live_session.h"

using namespace zelvo;
using namespace zelvo::session;
using namespace zelvo::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string rows_cols(Size size) {
  return std::to_string(size.rows) + " " + std::to_string(size.cols);
}

// A spill directory of this test process's own.
fs::path spill_dir(const std::string& name) {
  return fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
}

}  // namespace

// One session, clients coming and going; after every step the record, the
// publication and what the command's own terminal reports.
TEST(SizePolicy, ClientsDecideAsThePolicySays) {
  CreateOpts opts;
  opts.size = Size{80, 24};
  auto s = spawn_session({"sh", "-c", "while read x; do stty size; done"}, opts);
  ASSERT_TRUE(s);
  ASSERT_EQ(stty_size(*s), "24 80");

  enum Op { AttachWriter, AttachViewer, Resize, Type, Detach, Policy };
  struct Step {
    const char* what;
    Op op;
    char client;
    Size size;
    Size expect;
    bool publishes;
    const char* policy = "";
  } steps[] = {
      {"A attaches", AttachWriter, 'A', {120, 40}, {120, 40}, true},
      {"B attaches", AttachWriter, 'B', {90, 30}, {90, 30}, true},
      {"read-only R attaches", AttachViewer, 'R', {200, 60}, {90, 30}, true},
      {"R resizes", Resize, 'R', {50, 20}, {90, 30}, false},
      {"A types: its size", Type, 'A', {}, {120, 40}, true},
      {"A types again", Type, 'A', {}, {120, 40}, false},
      {"R types", Type, 'R', {}, {120, 40}, false},
      {"B reports its size again", Resize, 'B', {90, 30}, {90, 30}, true},
      {"B resizes to the current size", Resize, 'B', {90, 30}, {90, 30}, false},
      {"A reports 0 columns", Resize, 'A', {0, 50}, {90, 30}, false},
      {"C attaches with 0 rows", AttachWriter, 'C', {100, 0}, {90, 30}, true},
      {"smallest: a 0 holds the size", Policy, 0, {}, {90, 30}, true, "smallest"},
      {"A resizes, C's 0 rows hold", Resize, 'A', {80, 50}, {90, 30}, false},
      {"C leaves: columns of A, rows of B", Detach, 'C', {}, {80, 30}, true},
      {"B types", Type, 'B', {}, {80, 30}, false},
      {"read-only R2 attaches", AttachViewer, 'S', {60, 20}, {80, 30}, true},
      {"R resizes", Resize, 'R', {40, 10}, {80, 30}, false},
      {"A leaves", Detach, 'A', {}, {90, 30}, true},
      {"D attaches larger", AttachWriter, 'D', {120, 40}, {90, 30}, true},
      {"policy removed: size stays", Policy, 0, {}, {90, 30}, true, ""},
      {"D resizes", Resize, 'D', {120, 40}, {120, 40}, true},
      {"D leaves", Detach, 'D', {}, {120, 40}, true},
  };
  auto sub = s->subscribe();
  std::map<char, Attachment> clients;  // kept: a dropped queue would cost the slot
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.op) {
      case AttachWriter:
      case AttachViewer: {
        ClientDesc desc{std::string(1, step.client), "test", step.op == AttachViewer};
        clients.insert_or_assign(step.client, s->attach(desc, AttachMode::Live{}, step.size));
        break;
      }
      case Resize: s->client_resize(clients.at(step.client).client_id, step.size); break;
      case Type: s->input(clients.at(step.client).client_id, {}); break;
      case Detach:
        s->detach(clients.at(step.client).client_id);
        clients.erase(step.client);
        break;
      case Policy: s->set_meta(MetaUpdate{std::nullopt, {{"size_policy", step.policy}}}); break;
    }
    EXPECT_EQ(published(sub), step.publishes);
    EXPECT_EQ(s->info().size, step.expect);
    EXPECT_EQ(stty_size(*s), rows_cols(step.expect));
    sub.latest();  // the command's output may have published
  }
  stop_session(*s);
}

TEST(Input, ReachesTheCommandOnlyFromAWritableClientOfARunningSession) {
  auto s = spawn_session({"cat"});
  ASSERT_TRUE(s);
  Attachment w = s->attach(ClientDesc{"w", "test", false}, AttachMode::Live{}, std::nullopt);
  Attachment r = s->attach(ClientDesc{"r", "test", true}, AttachMode::Live{}, std::nullopt);
  auto last_input = [&] { return Session::Locked(*s)->info.last_input_ms; };
  const uint64_t before = last_input();
  // An input from now on is stamped later than `before`.
  ASSERT_TRUE(eventually([&] { return now_ms() > before; }));

  s->input(r.client_id, bytes_of("secret\n"));
  s->input(999, bytes_of("ghost\n"));
  EXPECT_EQ(last_input(), before);

  auto sub = s->subscribe();
  s->input(w.client_id, bytes_of("hello\n"));
  EXPECT_GT(last_input(), before);
  EXPECT_FALSE(published(sub));  // the input time alone is never published

  // The echo and cat's copy; what came before would have shown first.
  ASSERT_TRUE(eventually([&] { return ring_text(*s, 0) == "hello\r\nhello\r\n"; }))
      << ring_text(*s, 0);
  EXPECT_TRUE(eventually([&] { return s->pending_input() == 0; }));

  stop_session(*s);
  const uint64_t at_exit = last_input();
  s->input(w.client_id, bytes_of("late\n"));
  EXPECT_EQ(last_input(), at_exit);
  EXPECT_EQ(s->pending_input(), 0u);
}

asio::awaitable<void> wait_for_room(Session* s, bool* roomy) {
  co_await s->input_room();
  *roomy = true;
}

// Letters only: in raw mode every one reaches the command unchanged.
Bytes paste_piece(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes piece(n);
  for (auto& b : piece) b = static_cast<uint8_t>('a' + rng() % 26);
  return piece;
}

TEST(Input, PasteIntoACommandThatDoesNotReadIsHeldWithoutLoss) {
  constexpr size_t kPieces = 12;
  constexpr size_t kPiece = 256 << 10;  // 3 MiB in all, three times the backlog bound
  const fs::path dir = spill_dir("paste");
  fs::create_directories(dir);
  CreateOpts opts;
  opts.cwd = dir.string();
  Gate reads;
  auto s = spawn_session({"sh", "-c",
                          fmt::format("rm -f pasted; stty raw -echo; echo ready; {}; "
                                      "head -c {} > pasted; echo done",
                                      reads.wait(), kPieces * kPiece)},
                         opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return contains(ring_text(*s, 0), "ready"); }));
  Attachment w = s->attach(ClientDesc{"w", "test", false}, AttachMode::Live{}, std::nullopt);

  // Queued for the terminal, never waited for, however much.
  Bytes all;
  for (uint32_t i = 0; i < kPieces; ++i) {
    Bytes piece = paste_piece(kPiece, i);
    all.insert(all.end(), piece.begin(), piece.end());
    s->input(w.client_id, std::move(piece));
  }
  EXPECT_FALSE(s->has_input_room());
  EXPECT_GT(s->pending_input(), 0u);

  // A connection waiting for room goes on only once the command reads.
  asio::io_context io;
  bool roomy = false;
  asio::co_spawn(io, wait_for_room(s.get(), &roomy), asio::detached);
  io.poll();
  EXPECT_FALSE(roomy);
  reads.open();
  EXPECT_TRUE(eventually([&] {
    io.poll();
    return roomy;
  }));

  ASSERT_TRUE(eventually([&] { return contains(ring_text(*s, 0), "done"); }, 60s));
  // The writer counts its last piece out after the write returns, which may
  // be after the command has read it and answered.
  EXPECT_TRUE(eventually([&] { return s->pending_input() == 0; }));
  EXPECT_TRUE(s->has_input_room());
  std::ifstream pasted(dir / "pasted", std::ios::binary);
  const Bytes got((std::istreambuf_iterator<char>(pasted)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
  stop_session(*s);
  fs::remove_all(dir);
}

// Metadata, trimming and the spill, on a session fed by the test itself.
class QuietSettings : public QuietSession {};

TEST_F(QuietSettings, SetMetaUpdatesNameAndKeysAndAlwaysPublishes) {
  using Name = std::optional<std::optional<std::string>>;
  const Name keep = std::nullopt;
  const Name clear = std::optional<std::string>();
  struct Case {
    const char* what;
    MetaUpdate update;
    std::optional<std::string> name;
    Meta meta;
  } cases[] = {
      {"nothing", {keep, {}}, "work", {{"k", "v"}}},
      {"clear the name", {clear, {}}, std::nullopt, {{"k", "v"}}},
      {"set the name", {Name("new"), {}}, "new", {{"k", "v"}}},
      {"an empty name clears it", {Name(""), {}}, std::nullopt, {{"k", "v"}}},
      {"set and remove keys", {Name("again"), {{"a", "1"}, {"k", ""}}}, "again", {{"a", "1"}}},
      {"replace a value, remove a missing key", {keep, {{"a", "2"}, {"gone", ""}}}, "again",
       {{"a", "2"}}},
  };
  auto sub = s->subscribe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s->set_meta(c.update);
    EXPECT_TRUE(published(sub));
    SessionInfo info = s->info();
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.meta, c.meta);
  }
}

TEST_F(QuietSettings, TrimWithoutASpillDropsTheBytes) {
  feed(*s, std::string(100, 'x'));
  auto sub = s->subscribe();
  for (uint64_t keep : {100u, 1000u}) {
    s->trim(keep);
    EXPECT_FALSE(published(sub)) << keep;
    EXPECT_EQ(s->info().start, 0u);
  }
  s->trim(40);
  EXPECT_TRUE(published(sub));
  EXPECT_EQ(sub.latest().start, 60u);
  EXPECT_EQ(sub.latest().end, 100u);

  // Once: the capacity stays, so later output is kept again.
  feed(*s, std::string(200, 'y'));
  EXPECT_EQ(s->info().start, 60u);
  EXPECT_EQ(Session::Locked(*s)->ring.capacity(), 1u << 20);
}

TEST_F(QuietSettings, TrimWithASpillMovesTheBytesToIt) {
  ASSERT_TRUE(s->set_spill(SpillConfig{spill_dir("trim"), 1 << 20}).ok());
  std::string out;
  for (int i = 0; i < 10; ++i) out += "0123456789";
  feed(*s, out);
  auto sub = s->subscribe();
  s->trim(100);
  EXPECT_FALSE(published(sub));

  // The spill continues where the ring let go, so two trims make one run.
  s->trim(70);
  EXPECT_TRUE(published(sub));
  s->trim(0);
  EXPECT_TRUE(published(sub));
  SessionInfo info = s->info();
  EXPECT_EQ(info.start, 100u);
  EXPECT_EQ(info.end, 100u);

  auto spill = Session::Locked(*s)->spill;
  auto pieces = spill->pieces(100);
  ASSERT_EQ(pieces.size(), 1u);
  auto read = spill->read(pieces[0], 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset(), 0u);
  EXPECT_EQ(text_of(read->copy()), out);
}

TEST_F(QuietSettings, SetSpillTurnsItOnAndOffAndNeverPublishes) {
  const SpillConfig first{spill_dir("spill-a"), 1 << 20};
  const SpillConfig second{spill_dir("spill-b"), 4 << 20};
  const SpillConfig bad{"/dev/null/spill", 1 << 20};
  auto sub = s->subscribe();
  auto current = [&] { return Session::Locked(*s)->spill; };

  EXPECT_TRUE(s->set_spill(std::nullopt).ok());  // off while off
  EXPECT_FALSE(current());

  ASSERT_TRUE(s->set_spill(first).ok());
  auto on = current();
  ASSERT_TRUE(on);
  EXPECT_TRUE(fs::is_directory(first.dir / "t1"));

  // On while on: nothing changes, the other directory is never made.
  EXPECT_TRUE(s->set_spill(second).ok());
  EXPECT_EQ(current(), on);
  EXPECT_EQ(on->limit(), 1u << 20);
  EXPECT_FALSE(fs::exists(second.dir / "t1"));

  EXPECT_TRUE(s->set_spill(std::nullopt).ok());
  EXPECT_FALSE(current());
  EXPECT_FALSE(fs::exists(first.dir / "t1"));

  // A spill that cannot be made: its error, unchanged, and spilling stays off.
  auto expected = spill::Spill::create(bad, "t1");
  ASSERT_FALSE(expected.ok());
  Status got = s->set_spill(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), expected.error().to_string());
  EXPECT_FALSE(current());

  EXPECT_FALSE(published(sub));
}
