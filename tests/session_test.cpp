// Real sessions on real terminals: the record a spawn builds, output with its
// offsets, the command's exit, the reader handshake, signals, the foreground
// program, client fan-out and lag, hook handling and publication.
#include "shim/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shim/log.h"
#include "tests/support/gate.h"
#include "tests/support/live_session.h"
#include "tests/support/wait.h"

using namespace zelvo;
using namespace zelvo::session;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace zelvo::test_support;

namespace {

// The shim runs with SIGPIPE ignored; so does this test, so that the
// session's commands meet what they would meet under the shim.
const bool kPipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const SessionState::Exited* exited(const SessionInfo& info) {
  return info.state.get<SessionState::Exited>();
}

SessionState::Exited wait_exit(Session& s) {
  EXPECT_TRUE(eventually([&] { return !s.is_running(); }));
  auto info = s.info();
  return exited(info) ? *exited(info) : SessionState::Exited{};
}

// A client attached for live output only, its terminal size left out.
using Client = Attachment;

Client attach(Session& s, std::string name = "c", bool read_only = false) {
  return s.attach(ClientDesc{std::move(name), "test", read_only}, AttachMode::Live{}, std::nullopt);
}

// Every message the client's queue holds now.
std::vector<ShimMsg> drain(Client& c) {
  std::vector<ShimMsg> out;
  while (auto m = c.rx.try_receive()) out.push_back(message_of(*m));
  return out;
}

// Messages until `ShimMsg::Exited` (included) or the time runs out.
std::vector<ShimMsg> receive_until_exit(Client& c) {
  std::vector<ShimMsg> out;
  eventually([&] {
    for (auto& m : drain(c)) out.push_back(std::move(m));
    return !out.empty() && out.back().get<ShimMsg::Exited>();
  });
  return out;
}

}  // namespace

TEST(SessionSpawn, FirstRecordAndTerminal) {
  CreateOpts opts;
  opts.cwd = "/nonexistent/dir";
  opts.size = Size{0, 0};
  opts.name = "work";
  opts.meta = {{"k", "v"}};
  auto s = spawn_session({"sleep", "30"}, opts);
  ASSERT_TRUE(s);
  SessionInfo info = s->info();
  const char* home = std::getenv("HOME");
  EXPECT_EQ(info.id, "t1");
  EXPECT_EQ(info.name, "work");
  EXPECT_EQ(info.title, "");
  EXPECT_EQ(info.cwd, home ? home : "/");
  EXPECT_EQ(info.command, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(info.pid, s->pid());
  EXPECT_FALSE(info.foreground);
  EXPECT_TRUE(info.state.get<SessionState::Running>());
  EXPECT_GT(info.created_ms, 0u);
  EXPECT_EQ(info.last_output_ms, info.created_ms);
  EXPECT_EQ(info.last_input_ms, info.created_ms);
  EXPECT_EQ(info.size, (Size{0, 0}));
  EXPECT_TRUE(info.clients.empty());
  EXPECT_EQ(info.meta, (Meta{{"k", "v"}}));
  EXPECT_EQ(info.start, 0u);
  EXPECT_EQ(info.end, 0u);
  EXPECT_FALSE(info.alt_screen);
  EXPECT_EQ(s->generation(), 0u);
  // The terminal itself is at least 1 by 1.
  winsize ws{};
  ASSERT_EQ(::ioctl(s->master_fd(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 1);
  EXPECT_EQ(ws.ws_col, 1);
  EXPECT_GE(s->master_fd(), 3);
  EXPECT_EQ(::fcntl(s->master_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_TRUE(s->kill(SIGKILL).ok());
  auto exit = wait_exit(*s);
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_FALSE(exit.code);
}

TEST(SessionSpawn, FailureIsReported) {
  CreateOpts opts;
  opts.command = {"no-such-program-here"};
  auto s = Session::spawn("t1", opts, 1 << 20, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(),
            "spawn command: no program named \"no-such-program-here\" was found in PATH");
}

TEST(SessionSpawn, SpillThatCannotStartIsLoggedAndLeftOff) {
  log::install(std::nullopt);
  CreateOpts opts;
  opts.command = {"true"};
  ::testing::internal::CaptureStderr();
  auto s = Session::spawn("t-spill", opts, 1 << 20, SpillConfig{"/dev/null/spill", 1 << 20});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_NE(err.find(" WARN zelvo_shim::session: spill-to-disk is off for this session: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" id=\"t-spill\"\n"), std::string::npos) << err;
  EXPECT_FALSE(Session::Locked(**s)->spill);
  wait_exit(**s);
}

TEST(SessionOutput, PrintedBytesArriveAtTheirOffsets) {
  Gate attached;
  auto s = spawn_session({"sh", "-c",
                          attached.wait() +
                              "; for i in 1 2 3; do printf 'line %s\\n' $i; sleep 0.02; done"});
  Client c = attach(*s);
  attached.open();
  auto msgs = receive_until_exit(c);
  ASSERT_FALSE(msgs.empty());
  ASSERT_TRUE(msgs.back().get<ShimMsg::Exited>());
  EXPECT_EQ(msgs.back().get<ShimMsg::Exited>()->code, 0);

  std::string all = ring_text(*s, 0);
  EXPECT_EQ(all, "line 1\r\nline 2\r\nline 3\r\n");
  // Live messages follow each other without a gap and end at the ring's end.
  uint64_t next = c.live_from;
  std::string live;
  for (size_t i = 0; i + 1 < msgs.size(); ++i) {
    auto* out = msgs[i].get<ShimMsg::Output>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->offset, next);
    EXPECT_FALSE(out->replay);
    next += out->data.size();
    live.append(out->data.begin(), out->data.end());
  }
  EXPECT_EQ(next, s->info().end);
  EXPECT_EQ(live, all.substr(c.live_from));
}

TEST(SessionExit, CodeOrSignalIsRecordedAndPublished) {
  struct Case {
    const char* script;
    std::optional<int32_t> code;
    std::optional<int32_t> signal;
  } cases[] = {
      {"exit 3", 3, std::nullopt},
      {"kill -9 $$", std::nullopt, 9},
  };
  for (const auto& c : cases) {
    Gate watched;
    auto s = spawn_session({"sh", "-c", watched.wait() + "; " + c.script});
    auto sub = s->subscribe();
    Client client = attach(*s);
    watched.open();
    auto exit = wait_exit(*s);
    EXPECT_EQ(exit.code, c.code) << c.script;
    EXPECT_EQ(exit.signal, c.signal) << c.script;
    EXPECT_GT(exit.exited_ms, 0u);
    EXPECT_TRUE(published(sub));
    EXPECT_TRUE(exited(sub.latest()));
    auto msgs = receive_until_exit(client);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(*msgs.back().get<ShimMsg::Exited>(), (ShimMsg::Exited{c.code, c.signal}));
    // Nothing is sent once the command has exited, and that is no error.
    EXPECT_TRUE(s->kill(SIGTERM).ok());
  }
}

TEST(SessionExit, BackgroundHolderOfTheTerminalDelaysTheExitOnlyBriefly) {
  auto started = Clock::now();
  // The background job ignores the hang-up the shell's exit sends its group.
  auto s = spawn_session({"sh", "-c", "trap '' HUP; (sleep 2; printf late) & printf early"});
  auto exit = wait_exit(*s);
  auto took = Clock::now() - started;
  EXPECT_EQ(exit.code, 0);
  // Recorded after the reader's grace period, long before the terminal's end.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(ring_text(*s, 0), "early");
  // Output after the exit is still handled.
  EXPECT_TRUE(eventually([&] { return ring_text(*s, 0) == "earlylate"; }));
}

TEST(SessionReader, PauseParksQuicklyAndResumesWithoutLossOrRepeat) {
  auto s = spawn_session({"cat"});
  ASSERT_TRUE(s);
  auto before = Clock::now();
  ASSERT_TRUE(s->reader_ctl().pause(2000ms));
  EXPECT_LT(Clock::now() - before, 1000ms);

  ASSERT_EQ(::write(s->master_fd(), "hello\n", 6), 6);
  // The echo, then cat's copy, wait on the terminal: a reader that ran would
  // have taken them.
  EXPECT_TRUE(eventually([&] { return unread_output(*s) == 14; }));
  EXPECT_EQ(ring_text(*s, 0), "");

  s->reader_ctl().resume();
  // A line typed after the resume comes back after what was waiting: nothing
  // before it is lost or read twice.
  ASSERT_EQ(::write(s->master_fd(), "x\n", 2), 2);
  EXPECT_TRUE(eventually([&] { return ring_text(*s, 0).ends_with("x\r\nx\r\n"); }));
  EXPECT_EQ(ring_text(*s, 0), "hello\r\nhello\r\nx\r\nx\r\n");

  ASSERT_TRUE(s->kill(SIGKILL).ok());
  wait_exit(*s);
  // The exit waited for the reader's end; an ended reader never parks.
  before = Clock::now();
  EXPECT_FALSE(s->reader_ctl().pause(2000ms));
  EXPECT_LT(Clock::now() - before, 1000ms);
}

TEST(SessionKill, SignalsTheCommandAndReportsErrors) {
  auto s = spawn_session({"sleep", "30"});
  auto bad = s->kill(1000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "kill: Invalid argument (os error 22)");
  ASSERT_TRUE(s->kill(SIGTERM).ok());
  EXPECT_EQ(wait_exit(*s).signal, SIGTERM);
  EXPECT_TRUE(s->kill(SIGKILL).ok());
}

TEST(SessionRefresh, ForegroundProgramComesAndGoes) {
  // With job control on, the shell gives the terminal to sleep's own group,
  // and takes it back once sleep has been killed.
  auto s = spawn_session({"sh", "-c", "set -m; sleep 60; read x"});
  auto sub = s->subscribe();
  EXPECT_TRUE(eventually([&] {
    s->refresh();
    return s->info().foreground == "sleep";
  }));
  EXPECT_TRUE(published(sub));
  EXPECT_EQ(sub.latest().foreground, "sleep");
  const pid_t sleep_group = ::tcgetpgrp(s->master_fd());
  ASSERT_GT(sleep_group, 0);
  ASSERT_EQ(::kill(-sleep_group, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    s->refresh();
    return !s->info().foreground;
  }));
  EXPECT_TRUE(published(sub));
  EXPECT_FALSE(sub.latest().foreground);
  // Nothing changed: nothing published.
  s->refresh();
  EXPECT_FALSE(published(sub));
  ASSERT_TRUE(s->kill(SIGKILL).ok());
  wait_exit(*s);
}

TEST(SessionOutput, PipelineSeesDefaultSigpipe) {
  auto s = spawn_session({"sh", "-c", "(yes; echo \"yes=$?\" >&2) | head -1"});
  EXPECT_EQ(wait_exit(*s).code, 0);
  std::string out = ring_text(*s, 0);
  EXPECT_NE(out.find("yes=141"), std::string::npos) << out;
}

TEST_F(QuietSession, FullQueueDropsTheClientWithItsLostOffset) {
  Client stuck = attach(*s, "stuck");
  Client keen = attach(*s, "keen");
  auto sub = s->subscribe();
  const std::string chunk = "0123456789";
  for (size_t i = 0; i < kClientQueueLen; ++i) {
    feed(*s, chunk);
    drain(keen);
  }
  sub.latest();
  EXPECT_EQ(stuck.lagged_at->load(), kNoLag);

  feed(*s, chunk);
  EXPECT_EQ(stuck.lagged_at->load(), kClientQueueLen * chunk.size());
  EXPECT_TRUE(published(sub));  // at once, with the shorter client list
  auto info = sub.latest();
  ASSERT_EQ(info.clients.size(), 1u);
  EXPECT_EQ(info.clients[0].name, "keen");
  auto got = drain(keen);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get<ShimMsg::Output>()->offset, kClientQueueLen * chunk.size());

  // The dropped client still gets what was queued, then the end.
  auto queued = drain(stuck);
  EXPECT_EQ(queued.size(), kClientQueueLen);
  EXPECT_TRUE(stuck.rx.ended());
}

TEST_F(QuietSession, QueuedBytesBeyondTheScrollbackKeepTheClient) {
  Client slow = attach(*s, "slow");
  const size_t scrollback = Session::Locked(*s)->ring.capacity();
  // Three times what the ring holds, in fewer chunks than the queue takes.
  const size_t chunks = 3 * scrollback / 4096;
  ASSERT_LT(chunks, kClientQueueLen);
  for (size_t i = 0; i < chunks; ++i) feed(*s, std::string(4096, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(slow.lagged_at->load(), kNoLag);
  EXPECT_EQ(s->info().clients.size(), 1u);

  // The queue kept the bytes the ring has long let go.
  auto queued = drain(slow);
  ASSERT_EQ(queued.size(), chunks);
  for (size_t i = 0; i < chunks; ++i) {
    const auto* out = queued[i].get<ShimMsg::Output>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->offset, i * 4096);
    EXPECT_EQ(text_of(out->data), std::string(4096, static_cast<char>('a' + i % 26)));
  }
  EXPECT_FALSE(slow.rx.ended());
}

TEST_F(QuietSession, FullQueueAtExitMissesOnlyTheExitMessage) {
  Client full = attach(*s, "full");
  for (size_t i = 0; i < kClientQueueLen; ++i) feed(*s, "x");
  ASSERT_TRUE(s->kill(SIGKILL).ok());
  wait_exit(*s);
  EXPECT_EQ(full.lagged_at->load(), kNoLag);
  EXPECT_EQ(s->info().clients.size(), 1u);
  auto msgs = drain(full);
  EXPECT_EQ(msgs.size(), kClientQueueLen);
  for (const auto& m : msgs) EXPECT_FALSE(m.get<ShimMsg::Exited>());
}

TEST_F(QuietSession, ReadOnlyClientsGetOutputToo) {
  Client viewer = attach(*s, "viewer", true);
  feed(*s, "abc");
  auto msgs = drain(viewer);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(*msgs[0].get<ShimMsg::Output>(), (ShimMsg::Output{0, Bytes{'a', 'b', 'c'}, false}));
}

TEST_F(QuietSession, SnapshotSortsClientsAndReportsTheRing) {
  Client b = attach(*s, "b");
  Client a = attach(*s, "a");
  Client ab = attach(*s, "ab");
  feed(*s, "0123456789");
  auto info = s->info();
  ASSERT_EQ(info.clients.size(), 3u);
  EXPECT_EQ(info.clients[0].name, "a");
  EXPECT_EQ(info.clients[1].name, "ab");
  EXPECT_EQ(info.clients[2].name, "b");
  EXPECT_EQ(info.start, 0u);
  EXPECT_EQ(info.end, 10u);
  // The stored record keeps its own client list empty.
  EXPECT_TRUE(Session::Locked(*s)->info.clients.empty());
}

TEST_F(QuietSession, PublicationRule) {
  auto sub = s->subscribe();
  EXPECT_FALSE(published(sub));  // the current value counts as seen
  EXPECT_EQ(sub.latest().id, "t1");

  // Plain output within a second of the last publication is held back.
  s->refresh();
  published(sub);
  feed(*s, "plain");
  EXPECT_FALSE(published(sub));
  EXPECT_TRUE(Session::Locked(*s)->dirty);
  s->refresh();  // publishes what was held back, foreground unchanged
  EXPECT_TRUE(published(sub));
  EXPECT_FALSE(Session::Locked(*s)->dirty);
  EXPECT_EQ(sub.latest().end, 5u);

  // Title, directory and alternate-screen changes are published at once;
  // the same value again is not a change.
  struct Case {
    std::string text;
    bool publishes;
  } cases[] = {
      {"\x1b]2;hi\x07", true},   {"\x1b]2;hi\x07", false},
      {"\x1b]7;file:///tmp\x07", true}, {"\x1b]7;file:///tmp\x07", false},
      {"\x1b[?1049h", true},     {"\x1b[?1049h", false},
  };
  Clock::time_point last_publication;
  for (const auto& c : cases) {
    const auto fed = Clock::now();
    feed(*s, c.text);
    const bool publishes = published(sub);
    EXPECT_EQ(publishes, c.publishes) << c.text;
    if (publishes) last_publication = fed;
  }
  auto info = s->info();
  EXPECT_EQ(info.title, "hi");
  EXPECT_EQ(info.cwd, "/tmp");
  EXPECT_TRUE(info.alt_screen);

  // Plain output is held back until a second after the last publication,
  // then published.
  EXPECT_TRUE(eventually([&] {
    feed(*s, "later");
    return published(sub);
  }));
  EXPECT_GE(Clock::now() - last_publication, 1000ms);
}

TEST_F(QuietSession, PrecmdAndPreexecMakeOneBlockHeader) {
  feed(*s, "$ ");
  const std::string precmd = shell_hook("Precmd");
  const std::string preexec = shell_hook("Preexec");
  feed(*s, precmd + "ls");
  {
    Session::Locked l(*s);
    ASSERT_TRUE(l->pending_header);
    // Stored with its whole ESC-backslash terminator.
    const Bytes held = l->pending_header->copy();
    EXPECT_EQ(std::string(held.begin(), held.end()), precmd);
    EXPECT_EQ(l->pending_header->offset(), 2u);
    EXPECT_EQ(l->ring.boundaries(), (std::deque<uint64_t>{0, 2}));
  }
  feed(*s, "\r\n" + preexec);
  Session::Locked l(*s);
  EXPECT_FALSE(l->pending_header);
  ASSERT_EQ(l->headers.size(), 1u);
  const BlockHeader& h = l->headers[0];
  EXPECT_EQ(h.start, 2u);
  EXPECT_EQ(h.end, 2u + precmd.size() + 2 + 2);
  EXPECT_EQ(std::string(h.bytes.begin(), h.bytes.end()), precmd + preexec);
  EXPECT_GT(h.at_ms, 0u);
  ASSERT_EQ(l->ring.times().size(), 2u);
  EXPECT_EQ(l->ring.times()[0].offset, 2u);
  EXPECT_EQ(l->ring.times()[1].offset, h.end);
  EXPECT_EQ(l->ring.boundaries(), (std::deque<uint64_t>{0, 2}));  // none at the Preexec
}

TEST_F(QuietSession, HookSequencesAndTheirLimits) {
  feed(*s, "x");
  // The later of two prompts opens the header; a Preexec without a prompt
  // only leaves a time mark; a name in the wrong case does nothing.
  feed(*s, shell_hook("Precmd") + "a" + shell_hook("Precmd") + "b" + shell_hook("Preexec") +
               shell_hook("Preexec") + shell_hook("precmd"));
  {
    Session::Locked l(*s);
    ASSERT_EQ(l->headers.size(), 1u);
    EXPECT_EQ(l->headers[0].start, 1u + shell_hook("Precmd").size() + 1);
    EXPECT_EQ(l->ring.times().size(), 4u);
    EXPECT_FALSE(l->pending_header);
  }
  for (int i = 0; i < 70; ++i) feed(*s, shell_hook("Precmd") + "p" + shell_hook("Preexec") + "c");
  {
    Session::Locked l(*s);
    EXPECT_EQ(l->headers.size(), kMaxHeaders);
    EXPECT_LT(l->headers.front().start, l->headers.back().start);
  }

  feed(*s, shell_hook("Bootstrapped") + "1" + shell_hook("InitShell") + "2");
  uint64_t second_at = s->info().end;
  feed(*s, shell_hook("Bootstrapped"));
  Session::Locked l(*s);
  ASSERT_EQ(l->hooks.size(), 2u);
  EXPECT_EQ(l->hooks[0].name, "InitShell");
  EXPECT_EQ(l->hooks[1].name, "Bootstrapped");
  EXPECT_EQ(l->hooks[1].offset, second_at);
  EXPECT_EQ(std::string(l->hooks[1].bytes.begin(), l->hooks[1].bytes.end()),
            shell_hook("Bootstrapped"));
}

TEST(BlockHeaderWire, FieldsInOrder) {
  BlockHeader h{1, 300, 5, Bytes{0xAA, 0xBB}};
  auto bytes = to_bytes(h);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (Bytes{0x01, 0xAC, 0x02, 0x05, 0x02, 0xAA, 0xBB}));
  auto back = from_bytes<BlockHeader>(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(from_bytes<BlockHeader>(std::span(bytes->data(), bytes->size() - 1)).ok());
}
