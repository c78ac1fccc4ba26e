// The in-place update end to end: a live session handed over by the real
// binary to itself, with its command, history, screen and spill carried
// over; failed hand-overs that leave the session serving; and a successor
// that cannot read the state it was given.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "shim/pty.h"
#include "tests/support/client.h"
#include "tests/support/gate.h"

using namespace zelvo;
using namespace zelvo::test_support;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {


// Asks for a hand-over to `exe` and waits until the successor answers
// with generation `next`.
void hand_over(const TestShim& shim, const std::string& exe, uint32_t next) {
  auto reply = shim.request(ShimRequest::Handoff{exe});
  ASSERT_TRUE(reply) << reply.error().to_string() << shim.log();
  ASSERT_TRUE(reply->get<ShimMsg::Ok>()) << shim.log();
  ASSERT_TRUE(eventually([&] { return generation_of(shim) == next; })) << shim.log();
}

// What an attach replays: the messages before the first live one (or until
// the stream is quiet for a moment).
struct Replay {
  ShimMsg::Attached attached;
  std::vector<ShimMsg::Output> outputs;
  // The replayed output as one contiguous stream from `attached.from`.
  std::string stream() const {
    std::string out;
    uint64_t at = attached.from;
    for (const auto& o : outputs) {
      if (o.offset != at) break;  // a repaint overlaps what came before
      out.append(o.data.begin(), o.data.end());
      at += o.data.size();
    }
    return out;
  }
};

Replay replay_of(const TestShim& shim, AttachMode mode, bool read_only = true) {
  Replay r;
  auto client = attach(shim.socket(), mode, Size{80, 24}, read_only);
  EXPECT_TRUE(client) << client.error().to_string();
  if (!client) return r;
  auto first = client->read();
  EXPECT_TRUE(first && *first && (*first)->get<ShimMsg::Attached>()) << shim.log();
  if (!first || !*first || !(*first)->get<ShimMsg::Attached>()) return r;
  r.attached = *(*first)->get<ShimMsg::Attached>();
  for (;;) {
    auto next = client->read(500ms);
    if (!next || !*next) break;
    auto* out = (*next)->get<ShimMsg::Output>();
    if (!out || !out->replay) break;
    r.outputs.push_back(*out);
  }
  return r;
}

// The numbers of the "n=K" lines of `text`, in order.
std::vector<long> counters(const std::string& text) {
  std::vector<long> out;
  size_t at = 0;
  while ((at = text.find("n=", at)) != std::string::npos) {
    at += 2;
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    long k = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + end, k);
    if (ec == std::errc() && p == text.data() + end) out.push_back(k);
  }
  return out;
}

// Attaches live, types "ping" to a `cat` and waits for it twice: the
// terminal's echo, then the command's copy. So the session still serves,
// with its command and terminal.
testing::AssertionResult echoes_ping(const TestShim& shim) {
  auto client = attach(shim.socket(), AttachMode::Live{}, Size{80, 24});
  if (!client || !client->read()) return testing::AssertionFailure() << "no attach";
  if (!client->send(ShimInput(ShimInput::Data{bytes_of("ping\n")}))) {
    return testing::AssertionFailure() << "no input";
  }
  std::string seen;
  if (eventually([&] {
        auto next = client->read(200ms);
        if (next && *next && (*next)->get<ShimMsg::Output>()) seen += text_of((*next)->get<ShimMsg::Output>()->data);
        return contains(seen, "ping\r\nping\r\n");
      })) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "seen: " << seen;
}

}  // namespace

TEST(HandoffEndToEnd, LiveSessionSurvivesTwoHandOvers) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo n=$i; sleep 0.01; done"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  EXPECT_EQ(generation_of(shim), 0u);
  ASSERT_TRUE(eventually([&] { return info_of(shim) && info_of(shim)->end > 200; }));
  const uint32_t pid = info_of(shim)->pid;
  const Replay before = replay_of(shim, AttachMode::Scrollback{});
  ASSERT_GT(before.stream().size(), 200u);

  auto attached = attach(shim.socket(), AttachMode::Live{}, Size{80, 24});
  ASSERT_TRUE(attached);
  auto first = attached->read();
  ASSERT_TRUE(first && *first && (*first)->get<ShimMsg::Attached>());

  hand_over(shim, ZELVO_SHIM_BIN, 1);
  // The client attached to the old program is let go; it may attach again.
  bool ended = false;
  for (int i = 0; i < 10000 && !ended; ++i) {
    auto next = attached->read(5s);
    ended = !next || !*next;
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(shim.wait(0ms));  // the same process, still running
  EXPECT_TRUE(contains(shim.log(), fmt::format(" INFO zelvo_shim::handoff: handing the session over "
                                               "to a new shim program id=t1 exe={}\n",
                                               ZELVO_SHIM_BIN)))
      << shim.log();
  EXPECT_TRUE(contains(shim.log(), fmt::format(" INFO zelvo_shim::handoff: took over the session "
                                               "from the previous shim program id=\"t1\" pid={} "
                                               "generation=1\n",
                                               pid)))
      << shim.log();
  EXPECT_FALSE(fs::exists(shim.runtime_dir() / "shims" / "t1.handoff"));

  hand_over(shim, ZELVO_SHIM_BIN, 2);
  auto info = info_of(shim);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, pid);
  EXPECT_TRUE(info->state.get<SessionState::Running>());
  EXPECT_TRUE(info->clients.empty());

  // History from before the hand-overs comes back at the same offsets, and
  // the command never stopped: its counter runs on without a gap or repeat.
  ASSERT_TRUE(eventually([&] { return info_of(shim)->end > info->end + 100; }));
  const Replay after = replay_of(shim, AttachMode::Scrollback{});
  EXPECT_EQ(after.attached.from, before.attached.from);
  const std::string stream = after.stream();
  ASSERT_GE(stream.size(), before.stream().size());
  EXPECT_EQ(stream.substr(0, before.stream().size()), before.stream());
  std::vector<long> n = counters(stream);
  ASSERT_GT(n.size(), 20u);
  EXPECT_EQ(n.front(), 1);
  for (size_t i = 1; i < n.size(); ++i) ASSERT_EQ(n[i], n[i - 1] + 1) << i;
}

// A successor whose command prints nothing more has published no record of
// its own yet: a subscriber still gets the stream where it is.
TEST(HandoffEndToEnd, QuietSuccessorRecordKeepsTheStreamPosition) {
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "echo ready; exec sleep 60"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(eventually([&] { return info_of(shim) && info_of(shim)->end > 0; }));
  const uint64_t end = info_of(shim)->end;

  hand_over(shim, ZELVO_SHIM_BIN, 1);
  auto client = Client::connect(shim.socket());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send(ShimRequest::Subscribe{}).ok());
  auto first = client->read();
  ASSERT_TRUE(first && *first);
  const auto* update = (**first).get<ShimMsg::Update>();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->info.end, end);
  EXPECT_EQ(update->info.end, info_of(shim)->end);
}

TEST(HandoffEndToEnd, FullScreenProgramComesBackWithARepaint) {
  ShimSetup setup;
  // Enough output first for a repaint to fit below the live offset.
  setup.command = {"/bin/sh", "-c",
                  "seq 1 2000; "
                  "printf '\\033[?1049h\\033[2J\\033[3;5HFULL-SCREEN-MARK\\033[7;1Hsecond'; "
                  "exec sleep 60"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  ASSERT_TRUE(eventually([&] { return info_of(shim) && info_of(shim)->alt_screen; }));
  const Replay before = replay_of(shim, AttachMode::Scrollback{});
  // The history up to the live offset, then the repaint as one more message
  // that ends there too.
  ASSERT_EQ(before.attached.from + before.stream().size(), before.attached.live_from);
  ASSERT_GE(before.outputs.size(), 2u);
  const ShimMsg::Output repaint = before.outputs.back();
  ASSERT_TRUE(text_of(repaint.data).starts_with("\x1b[?1049h"));
  ASSERT_TRUE(contains(text_of(repaint.data), "FULL-SCREEN-MARK"));
  ASSERT_EQ(repaint.offset + repaint.data.size(), before.attached.live_from);

  hand_over(shim, ZELVO_SHIM_BIN, 1);
  const Replay after = replay_of(shim, AttachMode::Scrollback{});
  EXPECT_TRUE(after.attached.info.alt_screen);
  ASSERT_FALSE(after.outputs.empty());
  EXPECT_EQ(after.outputs.back(), repaint);  // the same screen, redrawn the same way
}

TEST(HandoffEndToEnd, SpilledHistoryStaysReadable) {
  TempDir spill;
  ShimSetup setup;
  setup.command = {"/bin/sh", "-c", "seq 1 300000; exec sleep 60"};
  setup.extra_args = {"--scrollback", "65536", "--spill-dir", spill.path().string(),
                     "--spill-limit", std::to_string(64 << 20)};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\r\n";
  auto end = [&] {
    auto info = info_of(shim);
    return info ? info->end : 0;
  };
  ASSERT_TRUE(eventually_reaches(end, expected.size())) << shim.log();
  EXPECT_EQ(end(), expected.size());
  EXPECT_GT(info_of(shim)->start, 0u);

  hand_over(shim, ZELVO_SHIM_BIN, 1);
  const Replay raw = replay_of(shim, AttachMode::Raw{});
  EXPECT_EQ(raw.attached.from, 0u);
  std::string stream = raw.stream();
  EXPECT_EQ(stream.size(), expected.size());
  EXPECT_TRUE(stream == expected);
  // The successor spills on into the same directory.
  bool chunks = false;
  for (const auto& entry : fs::recursive_directory_iterator(spill.path())) {
    chunks |= entry.path().extension() == ".chunk";
  }
  EXPECT_TRUE(chunks);
}

TEST(HandoffEndToEnd, CandidateRemovedAfterTheProbeLeavesTheSessionServing) {
  ShimSetup setup;
  setup.command = {"cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  const uint32_t pid = info_of(shim)->pid;
  // Says yes to the probe and is gone by the time the exec comes.
  fs::path candidate = shim.base() / "candidate";
  {
    std::ofstream(candidate) << "#!/bin/sh\n"
                                "[ \"$1\" = --accepts-handoff ] && rm -f \"$0\" && exit 0\n"
                                "exit 1\n";
  }
  fs::permissions(candidate, fs::perms::owner_all);
  auto reply = shim.request(ShimRequest::Handoff{candidate.string()});
  ASSERT_TRUE(reply && reply->get<ShimMsg::Ok>()) << shim.log();
  const std::string warning = fmt::format(
      " WARN zelvo_shim::server: in-place update failed; keeping the session here: start {}: No "
      "such file or directory (os error 2)\n",
      candidate.string());
  ASSERT_TRUE(eventually([&] { return contains(shim.log(), warning); })) << shim.log();

  // Still serving: the same command, output flows, and the next hand-over
  // (which needs the terminal and the socket again) succeeds.
  EXPECT_EQ(generation_of(shim), 0u);
  ASSERT_TRUE(echoes_ping(shim));
  hand_over(shim, ZELVO_SHIM_BIN, 1);
  EXPECT_EQ(info_of(shim)->pid, pid);
}

TEST(HandoffEndToEnd, UnreadableStateKeepsTheCommandWithAFreshRecord) {
  TempDir base;
  const fs::path run = base.path() / "run";
  fs::create_directories(run / "shims");
  fs::permissions(run, fs::perms::owner_all);
  fs::permissions(run / "shims", fs::perms::owner_all);
  const fs::path socket_path = run / "shims" / "t1.sock";

  // What a predecessor leaves: a terminal with the command on it, the bound
  // socket and a state file, here one of an unknown format.
  auto pair = pty::open(Size{90, 20});
  ASSERT_TRUE(pair);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  int state = ::memfd_create("state", MFD_CLOEXEC);
  ASSERT_EQ(::write(state, "\x07", 1), 1);
  const fs::path log_path = base.path() / "shim.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

  // The successor must be the command's parent: a child starts the command
  // and then becomes the shim. Everything is prepared before the fork.
  const int master = pair->master.get(), sub = pair->subsidiary.get();
  std::vector<std::string> args{ZELVO_SHIM_BIN, "--id", "t1", "--runtime-dir", run.string(),
                                "--generation", "7", "--pty-fd", std::to_string(master),
                                "--listen-fd", std::to_string(listener), "--adopt-state",
                                std::to_string(state), "--pid", ""};
  char pid_text[16] = {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.back() = pid_text;
  argv.push_back(nullptr);
  std::string log_env = "ZELVO_LOG=info";
  char* envp[] = {log_env.data(), nullptr};
  const char* loop = "while :; do echo tick; sleep 0.05; done";

  pid_t shim_pid = ::fork();
  ASSERT_GE(shim_pid, 0);
  if (shim_pid == 0) {
    pid_t cmd = ::fork();
    if (cmd == 0) {
      ::setsid();
      ::ioctl(sub, TIOCSCTTY, 0);
      ::dup2(sub, 0), ::dup2(sub, 1), ::dup2(sub, 2);
      ::execl("/bin/sh", "sh", "-c", loop, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::to_chars(pid_text, pid_text + sizeof pid_text - 1, cmd);
    for (int fd : {master, listener, state}) ::fcntl(fd, F_SETFD, 0);
    ::dup2(log_fd, 2);
    ::execve(ZELVO_SHIM_BIN, argv.data(), envp);
    ::_exit(127);
  }
  pair->subsidiary.reset();
  ::close(listener);
  ::close(state);
  ::close(log_fd);
  auto log = [&] {
    std::ifstream in(log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto request_info = [&]() -> std::optional<SessionInfo> {
    auto reply = request(socket_path, ShimRequest::Info{});
    if (!reply || !reply->get<ShimMsg::Info>()) return std::nullopt;
    return reply->get<ShimMsg::Info>()->info;
  };

  EXPECT_TRUE(eventually([&] { return request_info() && request_info()->end > 20; })) << log();
  auto info = request_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "t1");
  EXPECT_FALSE(info->name);
  EXPECT_TRUE(info->command.empty());
  EXPECT_EQ(info->start, 0u);
  EXPECT_EQ(info->size, (Size{90, 20}));
  EXPECT_TRUE(info->state.get<SessionState::Running>());
  auto version = request(socket_path, ShimRequest::Version{});
  ASSERT_TRUE(version && version->get<ShimMsg::Version>());
  EXPECT_EQ(version->get<ShimMsg::Version>()->generation, 7u);
  EXPECT_TRUE(contains(log(), " ERROR zelvo_shim::handoff: couldn't read the handed-over state "
                              "(handoff format 7 (this program reads 1 and 2)); keeping the "
                              "session without its scrollback id=\"t1\"\n"))
      << log();
  EXPECT_TRUE(contains(log(), fmt::format(" INFO zelvo_shim::handoff: took over the session from "
                                          "the previous shim program id=\"t1\" pid={} "
                                          "generation=7\n",
                                          info->pid)))
      << log();
  EXPECT_FALSE(contains(log(), "session started"));

  ::kill(shim_pid, SIGKILL);
  ::kill(static_cast<pid_t>(info->pid), SIGKILL);
  int status = 0;
  ::waitpid(shim_pid, &status, 0);
}

TEST(HandoffEndToEnd, DescriptorOfMinusOneIsRefusedAtStartUp) {
  TempDir base;
  for (const char* option : {"--listen-fd", "--pty-fd", "--adopt-state"}) {
    std::vector<std::string> args{"--id", "t1", "--runtime-dir", (base.path() / "run").string(),
                                  "--pid", "1", "--listen-fd", "3", "--pty-fd", "4",
                                  "--adopt-state", "5"};
    auto at = std::find(args.begin(), args.end(), option);
    *(at + 1) = "-1";
    TestShim shim(base, args);
    EXPECT_EQ(shim.wait(10s), 1);
    EXPECT_TRUE(contains(shim.log(), fmt::format("zelvo-shim: {} names no descriptor\n", option)))
        << shim.log();
  }
}

TEST(HandoffEndToEnd, InputThatDoesNotDrainLeavesTheSessionServing) {
  Gate reads;
  ShimSetup setup;
  // Nothing reads the terminal until the gate opens.
  setup.command = {"/bin/sh", "-c", reads.wait() + "; exec cat >/dev/null"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  auto typist = attach(shim.socket(), AttachMode::Live{}, Size{80, 24});
  ASSERT_TRUE(typist && typist->read());
  std::string typed;
  while (typed.size() < (1 << 20)) typed += std::string(99, 'i') + "\n";
  ASSERT_TRUE(typist->send(ShimInput(ShimInput::Data{bytes_of(typed)})));
  // The terminal echoes what reaches it: once an echo comes back, the shim
  // has taken the input, and most of it still waits for the terminal.
  std::string echoed;
  while (echoed.find("iii") == std::string::npos) {
    auto next = typist->read();
    ASSERT_TRUE(next.ok() && *next) << shim.log();
    if (auto* out = (**next).get<ShimMsg::Output>()) echoed += text_of(out->data);
  }

  auto reply = shim.request(ShimRequest::Handoff{ZELVO_SHIM_BIN});
  ASSERT_TRUE(reply && reply->get<ShimMsg::Ok>()) << shim.log();
  EXPECT_TRUE(shim.log_shows(" WARN zelvo_shim::server: in-place update failed; keeping the "
                             "session here: input for the session is still being written\n"))
      << shim.log();
  EXPECT_EQ(generation_of(shim), 0u);

  // Once the command reads, the input drains and the next hand-over goes through.
  reads.open();
  hand_over(shim, ZELVO_SHIM_BIN, 1);
}

TEST(HandoffEndToEnd, PathWithANulByteIsRefusedAndTheSessionGoesOn) {
  ShimSetup setup;
  setup.command = {"cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  const uint32_t pid = info_of(shim)->pid;
  // Cut at the NUL byte, this would run /bin/true in the shim's place.
  const std::string exe("/bin/true\0x", 11);
  auto reply = shim.request(ShimRequest::Handoff{exe});
  ASSERT_TRUE(reply) << reply.error().to_string();
  auto* error = reply->get<ShimMsg::Error>();
  ASSERT_TRUE(error) << shim.log();
  EXPECT_EQ(error->message, "run " + exe + ": file name contained an unexpected NUL byte");

  // The same shim, with the same command, still serving.
  EXPECT_EQ(generation_of(shim), 0u);
  EXPECT_FALSE(contains(shim.log(), "handing the session over"));
  EXPECT_TRUE(echoes_ping(shim));
  EXPECT_EQ(info_of(shim)->pid, pid);
}

TEST(HandoffEndToEnd, SecondHandOverWhileOneIsInProgressIsRefused) {
  ShimSetup setup;
  setup.command = {"cat"};
  TestShim shim(setup);
  ASSERT_TRUE(shim.ready()) << shim.log();
  // A candidate whose probe waits at the gate; run for real, it is the shim.
  Gate probed;
  const fs::path started = shim.base() / "started";
  const fs::path candidate = shim.base() / "candidate";
  {
    std::ofstream(candidate) << fmt::format(
        "#!/bin/sh\n"
        "if [ \"$1\" = --accepts-handoff ]; then\n"
        "  : > '{}'; {}; exit 0\n"
        "fi\n"
        "exec '{}' \"$@\"\n",
        started.string(), probed.wait(), ZELVO_SHIM_BIN);
  }
  fs::permissions(candidate, fs::perms::owner_all);

  auto first = shim.connect();
  ASSERT_TRUE(first && first->send(ShimRequest::Handoff{candidate.string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  for (const std::string& exe : {candidate.string(), std::string(ZELVO_SHIM_BIN)}) {
    auto second = shim.request(ShimRequest::Handoff{exe});
    ASSERT_TRUE(second && second->get<ShimMsg::Error>()) << shim.log();
    EXPECT_EQ(second->get<ShimMsg::Error>()->message, "the session is already being handed over");
  }
  EXPECT_EQ(generation_of(shim), 0u);

  probed.open();
  auto ok = first->read();
  ASSERT_TRUE(ok && *ok && (*ok)->get<ShimMsg::Ok>()) << shim.log();
  ASSERT_TRUE(eventually([&] { return generation_of(shim) == 1u; })) << shim.log();
  // The successor takes hand-overs again.
  fs::remove(started);
  probed.open();
  hand_over(shim, candidate.string(), 2);
}
