// Everything at once: every operation of a session, and every kind of client
// of the shim, from threads of their own while the command prints, so that a
// ThreadSanitizer build sees the threads meet in every place they can. Each
// thread does a fixed amount of work, never works for a fixed time, and the
// typed lines must all come back: nothing is lost on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "shim/handoff_out.h"
#include "shim/session.h"
#include "tests/support/client.h"
#include "tests/support/live_session.h"
#include "tests/support/written_state.h"

using namespace zelvo;
using namespace zelvo::session;
using namespace zelvo::test_support;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 400;
constexpr int kRounds = 60;

std::string line(int n) { return fmt::format("line {}\n", n); }
// How the echo of a typed line shows in the output (cat's copy or the
// terminal's own echo).
std::string echoed(int n) { return fmt::format("line {}\r\n", n); }

AttachMode mode_for(int round, uint64_t end) {
  switch (round % 4) {
    case 0: return AttachMode::Scrollback{};
    case 1: return AttachMode::From{end / 2};
    case 2: return AttachMode::Live{};
    default: return AttachMode::Raw{};
  }
}

asio::awaitable<void> follow_records(std::shared_ptr<Session> s, std::atomic<bool>* done) {
  auto records = s->subscribe();
  while (!done->load()) {
    const bool open = co_await records.changed();
    if (!open) break;
    (void)records.latest();
  }
}

// A client attached for the whole run: the live stream it gets must have
// no gap, and the last typed line must show in it.
class Watcher {
 public:
  explicit Watcher(Session& s) : a_(s.attach(ClientDesc{"watcher", "test", true}, AttachMode::Live{}, std::nullopt)) {
    next_ = a_.live_from;
    thread_ = std::thread([this] { run(); });
  }
  void join() { thread_.join(); }
  uint64_t client_id() const { return a_.client_id; }
  bool saw(const std::string& part) {
    std::lock_guard lock(mutex_);
    return text_.find(part) != std::string::npos;
  }
  bool gapless() const { return gapless_; }

 private:
  void run() {
    while (auto item = a_.rx.receive_blocking()) {
      const ShimMsg message = message_of(*item);
      const auto* out = message.get<ShimMsg::Output>();
      if (!out) continue;
      if (out->offset != next_) gapless_ = false;
      next_ = out->offset + out->data.size();
      std::lock_guard lock(mutex_);
      text_.append(out->data.begin(), out->data.end());
    }
  }

  Attachment a_;
  uint64_t next_ = 0;
  bool gapless_ = true;  // read after join
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

}  // namespace

TEST(Concurrent, EverySessionOperationFromItsOwnThread) {
  TempDir spill_dir;
  auto s = spawn_session({"cat"}, {}, 1 << 16);
  ASSERT_TRUE(s);
  Watcher watcher(*s);
  std::vector<std::thread> workers;

  // Types lines; its own queue is drained so that its slot, and so its
  // input, stays.
  workers.emplace_back([&] {
    Attachment a = s->attach(ClientDesc{"typist", "test", false}, AttachMode::Live{}, Size{80, 24});
    for (int i = 0; i < kLines; ++i) {
      s->input(a.client_id, bytes_of(line(i)));
      if (i % 50 == 0) s->client_resize(a.client_id, Size{uint16_t(80 + i % 7), 24});
      while (a.rx.try_receive()) {
      }
      std::this_thread::yield();
    }
    // The slot stays until every line is through the terminal.
    EXPECT_TRUE(eventually(
        [&] {
          while (a.rx.try_receive()) {
          }
          return watcher.saw(echoed(kLines - 1));
        },
        60s));
    s->detach(a.client_id);
  });
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::optional<Size> size;
        if (r % 3 == 0) size = Size{uint16_t(70 + r % 20), uint16_t(20 + t)};
        Attachment a = s->attach(ClientDesc{fmt::format("c{}", t), "test", r % 2 == 0},
                                 mode_for(r + t, s->info().end), size);
        EXPECT_LE(a.from, a.live_from);
        for (int m = 0; m < 8 && a.rx.try_receive(); ++m) {
        }
        s->client_resize(a.client_id, Size{uint16_t(90 - r % 10), 30});
        s->detach(a.client_id);
      }
    });
  }
  workers.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      MetaUpdate update;
      update.name = std::optional<std::string>(fmt::format("name {}", r));
      update.meta["size_policy"] = r % 2 == 0 ? "smallest" : "";
      s->set_meta(std::move(update));
      if (r % 7 == 0) s->trim(4096);
      if (r % 10 == 0) {
        EXPECT_TRUE(s->set_spill(SpillConfig{spill_dir.path(), 1 << 20}).ok());
      } else if (r % 10 == 5) {
        EXPECT_TRUE(s->set_spill(std::nullopt).ok());
      }
      s->refresh();
      EXPECT_LE(s->info().start, s->info().end);
      (void)s->subscribe().latest();
    }
  });
  // What the hand-over does short of the exec.
  workers.emplace_back([&] {
    for (int r = 0; r < kRounds / 4; ++r) {
      if (s->reader_ctl().pause(2s)) {
        Session::Locked inner(*s);
        handoff::HandoffState state = written_state(inner);
        EXPECT_EQ(state.ring.start + state.ring.data.size(), inner->ring.end());
      }
      s->reader_ctl().resume();
    }
  });

  // Nudges and a subscriber on a runtime thread of their own.
  asio::io_context io;
  std::atomic<bool> done{false};
  for (int n = 0; n < 10; ++n) asio::co_spawn(io, Session::nudge_repaint(s), asio::detached);
  asio::co_spawn(io, follow_records(s, &done), asio::detached);
  std::thread runtime([&] { io.run(); });

  for (auto& w : workers) w.join();
  EXPECT_TRUE(eventually([&] { return watcher.saw(echoed(kLines - 1)); }));
  s->detach(watcher.client_id());
  watcher.join();
  EXPECT_TRUE(watcher.gapless());
  done = true;
  s->set_meta(MetaUpdate{});  // wakes the subscriber to see `done`
  runtime.join();
  stop_session(*s);
}

namespace {

// Types `count` lines through an attached client, each only after the one
// before has come back; a connection cut meanwhile (by the hand-over) is
// made again and the line typed again. The number of lines that came back.
int type_lines(const TestShim& shim, int count) {
  int done = 0;
  for (int connections = 0; done < count && connections < 20; ++connections) {
    auto client = attach(shim.socket(), AttachMode::Live{}, Size{80, 24});
    if (!client) continue;
    std::string text;
    while (done < count) {
      const ShimInput typed = ShimInput::Data{bytes_of(line(done))};
      if (!client->send(typed)) break;
      bool back = false;
      while (!back) {
        auto m = client->read(20s);
        if (!m || !*m) break;
        if (const auto* out = (*m)->get<ShimMsg::Output>()) text += text_of(out->data);
        back = contains(text, echoed(done));
      }
      if (!back) break;
      ++done;
    }
  }
  return done;
}

// Attaches in every mode, reads a little, and leaves by Detach or by
// closing the connection. Failures are the hand-over's cuts: the next round
// starts afresh.
void attach_rounds(const TestShim& shim, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    std::optional<Size> size;
    if (r % 3 == 0) size = Size{uint16_t(70 + r % 20), 24};
    auto client = attach(shim.socket(), mode_for(r, uint64_t(r) * 64), size, r % 2 == 1);
    if (!client) continue;
    for (int m = 0; m < 4; ++m) {
      auto message = client->read(m == 0 ? 10s : 20ms);
      if (!message || !*message) break;
    }
    if (r % 3 == 1) {
      const ShimInput resize = ShimInput::Resize{Size{100, 30}};
      (void)client->send(resize);
    }
    if (r % 2 == 0) {
      const ShimInput detach = ShimInput::Detach{};
      if (client->send(detach)) {
        while (true) {
          auto m = client->read(10s);
          if (!m || !*m) break;
        }
      }
    }
  }
}

void request_rounds(const TestShim& shim, const TempDir& spill_dir, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    (void)shim.request(ShimRequest::Info{});
    MetaUpdate update;
    update.name = std::optional<std::string>(fmt::format("name {}", r));
    update.meta["size_policy"] = r % 2 == 0 ? "smallest" : "";
    (void)shim.request(ShimRequest::SetMeta{update});
    if (r % 7 == 0) (void)shim.request(ShimRequest::Trim{4096});
    if (r % 10 == 0) {
      (void)shim.request(ShimRequest::SetSpill{SpillConfig{spill_dir.path(), 1 << 20}});
    } else if (r % 10 == 5) {
      (void)shim.request(ShimRequest::SetSpill{std::nullopt});
    }
    (void)shim.request(ShimRequest::Version{});
  }
}

void subscribe_rounds(const TestShim& shim, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    auto client = shim.connect();
    if (!client || !client->send(ShimRequest{ShimRequest::Subscribe{}})) continue;
    (void)client->read(10s);
    (void)client->read(50ms);
    const uint8_t end = 0;
    if (client->write_raw(std::span(&end, 1))) (void)client->ends(10s);
  }
}

}  // namespace

TEST(Concurrent, ShimServesEveryKindOfClientAtOnceAcrossAHandOver) {
  TempDir spill_dir;
  ShimSetup setup;
  setup.command = {"cat"};
  setup.extra_args = {"--scrollback", "65536"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();

  constexpr int kTyped = 100;
  std::atomic<int> typed{-1};
  std::vector<std::thread> workers;
  workers.emplace_back([&] { typed = type_lines(shim, kTyped); });
  for (int t = 0; t < 2; ++t) workers.emplace_back([&] { attach_rounds(shim, kRounds); });
  workers.emplace_back([&] { request_rounds(shim, spill_dir, kRounds); });
  workers.emplace_back([&] { subscribe_rounds(shim, kRounds / 3); });

  // The hand-over once the clients are busy.
  ASSERT_TRUE(eventually([&] { auto info = info_of(shim); return info && info->end > 0; }));
  auto reply = shim.request(ShimRequest::Handoff{ZELVO_SHIM_BIN});
  EXPECT_TRUE(reply && reply->get<ShimMsg::Ok>()) << shim.log();
  EXPECT_TRUE(eventually([&] { return generation_of(shim) == 1u; })) << shim.log();

  for (auto& w : workers) w.join();
  EXPECT_EQ(typed.load(), kTyped) << shim.log();
  auto removed = shim.request(ShimRequest::Remove{});
  EXPECT_TRUE(removed && removed->get<ShimMsg::Ok>()) << shim.log();
  EXPECT_EQ(shim.wait(20s), 0) << shim.log();
}
