// The in-place update inside one process: a session exported from one
// Session and adopted by another on the same terminal and command, the
// fallback when the state cannot be read, the re-scan window, and the
// failures of the handing side that leave the session serving. The exec
// itself and the successor program are covered end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "proto/clock.h"
#include "proto/paths.h"
#include "shim/entry.h"
#include "shim/handoff_in.h"
#include "shim/handoff_out.h"
#include "shim/handoff_state.h"
#include "shim/log.h"
#include "shim/pty.h"
#include "tests/support/client.h"
#include "tests/support/gate.h"
#include "tests/support/live_session.h"
#include "tests/support/parked_write.h"
#include "tests/support/written_state.h"

using namespace zelvo;
using namespace zelvo::handoff;
using namespace std::chrono_literals;
using session::Session;
using namespace zelvo::test_support;
namespace fs = std::filesystem;

namespace {


bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Whether a state file made by `state_file` is still open; its number may
// well have been taken by another descriptor since.
bool state_file_open() {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().starts_with("/memfd:state")) return true;
  }
  return false;
}

// An unlinked file holding `content`, its offset left at the end as the
// handing side leaves it.
int state_file(const Bytes& content) {
  int fd = ::memfd_create("state", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, content).ok());
  return fd;
}

// A command on a terminal of its own, our child, with nothing reading it:
// what a successor finds after the exec.
struct Command {
  Fd master;
  uint32_t pid = 0;
};

Command start_command(std::vector<std::string> argv, Size size = {100, 30}) {
  auto pair = pty::open(size);
  EXPECT_TRUE(pair.ok());
  CreateOpts opts;
  opts.command = std::move(argv);
  auto launch = pty::plan("s1", opts, pty::current_environment());
  EXPECT_TRUE(launch.ok());
  auto pid = pty::spawn(*launch, pair->subsidiary.get());
  EXPECT_TRUE(pid.ok());
  return {std::move(pair->master), *pid};
}

// Log lines written while `body` runs, time stamps cut off.
template <class F>
std::string logged(F body) {
  log::install(std::nullopt);
  ::testing::internal::CaptureStderr();
  body();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(at, nl - at);
    size_t level = line.find("Z ");
    out += (level == std::string::npos ? line : line.substr(level + 2)) + "\n";
    at = nl + 1;
  }
  return out;
}

// A state that decodes, but whose output would end beyond 2^63, with the
// offsets of the rest of the state as high.
Bytes state_ending_beyond_2_63() {
  constexpr uint64_t kEdge = ring::kMaxImportEnd;
  HandoffState s;
  s.info.id = "s1";
  s.ring = {kEdge - 3, bytes_of("0123"), {kEdge - 3}, {}};
  s.pending_header = StreamBytes(kEdge - 1, bytes_of("p"));
  s.headers = {{kEdge - 3, kEdge - 2, 1, bytes_of("h")}};
  s.screen = {30, 100, false, bytes_of("high")};
  auto encoded = encode(s);
  EXPECT_TRUE(encoded.ok());
  return encoded.ok() ? *encoded : Bytes{};
}

}  // namespace

// ---- adopting

TEST(HandoffAdopt, ExportedSessionComesBackWhole) {
  TempDir tmp;
  CreateOpts opts;
  opts.command = {"cat"};
  opts.size = Size{100, 30};
  auto spawned = Session::spawn("s1", opts, 65536, SpillConfig{tmp.path(), 64 << 20});
  ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
  std::shared_ptr<Session> a = *spawned;
  ASSERT_TRUE(Session::Locked(*a)->spill);

  // Old output goes to the spill; then the shell's set-up, one finished
  // command block, a prompt waiting for its command, a full-screen program
  // and, last, a hook sequence cut in two by the hand-over.
  std::string line(1023, 'x');
  line += '\n';
  std::string filler;
  for (int i = 0; i < 64; ++i) filler += line;
  std::string old_output;
  for (int i = 0; i < 40; ++i) {  // 2.5 MiB
    feed(*a, filler);
    old_output += filler;
  }
  const std::string open_hook = shell_hook("Bootstrapped");
  const size_t cut = open_hook.size() / 2;
  feed(*a, shell_hook("InitShell") + shell_hook("Bootstrapped") + "\x1b]2;title\x07");
  feed(*a, shell_hook("Precmd") + "$ ls" + shell_hook("Preexec") + "a b\r\n" +
               shell_hook("Precmd") + "$ ");
  feed(*a, "\x1b[?1049h\x1b[2J\x1b[5;5HFULL SCREEN");
  uint64_t open_at = a->info().end;
  feed(*a, open_hook.substr(0, cut));

  auto spill = Session::Locked(*a)->spill;
  ASSERT_TRUE(eventually([&] {
    auto pieces = spill->pieces(UINT64_MAX);
    return std::count_if(pieces.begin(), pieces.end(),
                         [](const spill::Piece& p) { return p.get<spill::Piece::Disk>(); }) == 2;
  }));

  ASSERT_TRUE(a->reader_ctl().pause(2000ms));  // stays parked: the new session reads from now on
  HandoffState exported;
  {
    Session::Locked l(*a);
    // A predecessor may hold hooks this program drops, and clients.
    l->hooks.push_back({"initshell", 5, bytes_of("lower")});
    l->hooks.push_back({"Other", 6, bytes_of("other")});
    l->info.clients.push_back({"c", "term", false});
    l->next_client_id = 9;
    exported = written_state(l);
  }
  auto file = encode(exported);
  ASSERT_TRUE(file.ok());

  int master = pty::dup_cloexec(a->master_fd())->release();
  set_close_on_exec(master, false);  // as the exec leaves it
  int state = state_file(*file);
  std::shared_ptr<Session> b;
  std::string log_text = logged([&] {
    auto adopted = adopt("s1", 65536, AdoptArgs{a->pid(), 5, master, -1, state});
    ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
    b = *adopted;
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(log_text, " INFO zelvo_shim::handoff: took over the session from the previous shim "
                      "program id=\"s1\" pid=" + std::to_string(a->pid()) + " generation=5\n");
  EXPECT_TRUE(cloexec(b->master_fd()));
  EXPECT_FALSE(state_file_open());
  EXPECT_EQ(b->generation(), 5u);
  EXPECT_EQ(b->pid(), a->pid());

  {
    Session::Locked la(*a);
    Session::Locked lb(*b);
    // The adopted session exports what the old one did, but for the hooks
    // this program drops and the clients, which stayed with the old program;
    // whatever the import forgets shows here.
    HandoffState expected = exported;
    expected.hooks.resize(2);
    expected.info.clients.clear();
    EXPECT_EQ(written_state(lb), expected);
    ASSERT_EQ(lb->hooks.size(), 2u);
    EXPECT_EQ(lb->hooks[0].name, "InitShell");
    EXPECT_EQ(lb->headers.size(), 1u);
    EXPECT_TRUE(lb->pending_header);
    EXPECT_EQ(lb->next_client_id, 9u);
    EXPECT_EQ(lb->info.title, "title");
    EXPECT_TRUE(lb->clients.empty());
    // The full-screen program is back on the alternate screen.
    EXPECT_TRUE(lb->screen.alternate_screen());
    EXPECT_EQ(lb->screen.rows(), 30);
    EXPECT_EQ(lb->screen.cols(), 100);
    EXPECT_NE(text_of(lb->screen.state_formatted()).find("FULL SCREEN"), std::string::npos);
    // The spill carries on with the same chunks and key.
    ASSERT_TRUE(lb->spill);
    EXPECT_NE(lb->spill, la->spill);
    EXPECT_EQ(lb->spill->pieces(UINT64_MAX), la->spill->pieces(UINT64_MAX));
    auto first = lb->spill->read(lb->spill->pieces(UINT64_MAX).front(), UINT64_MAX);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset(), 0u);
    EXPECT_EQ(text_of(first->copy()), old_output.substr(0, first->size()));
  }

  // The scanner picks up where the old one stopped: the second half of the
  // hook completes the one begun before the hand-over.
  feed(*b, open_hook.substr(cut));
  {
    Session::Locked lb(*b);
    ASSERT_EQ(lb->hooks.size(), 2u);
    EXPECT_EQ(lb->hooks[1].offset, open_at);
    EXPECT_EQ(text_of(lb->hooks[1].bytes), open_hook);
  }

  // The new reader takes the command's output, at the following offsets.
  uint64_t end = b->info().end;
  ASSERT_EQ(::write(b->master_fd(), "ping\n", 5), 5);
  EXPECT_TRUE(eventually([&] { return ring_text(*b, end) == "ping\r\nping\r\n"; }));
  EXPECT_EQ(b->info().end, end + 12);

  stop_session(*b);
  Session::Locked(*b)->spill->destroy();
  Session::Locked(*a)->spill->destroy();
  a->reader_ctl().resume();
}

TEST(HandoffAdopt, UnreadableStateFallsBackToAFreshRecord) {
  struct Case {
    const char* what;
    std::optional<Bytes> state;  // absent: a descriptor that is not open
    Size terminal;
    std::string cause;
    Size size;
  } cases[] = {
      {"empty file", Bytes{}, {100, 30},
       "decode the format: Hit the end of buffer, expected more data", {100, 30}},
      {"unknown format", Bytes{0x03}, {0, 30},
       "handoff format 3 (this program reads 1 and 2)", {80, 24}},
      {"cut short", Bytes{0x02, 0x02}, {120, 0}, "decode: Hit the end of buffer, expected more data",
       {80, 24}},
      {"not open", std::nullopt, {90, 20}, "Bad file descriptor (os error 9)", {90, 20}},
      {"output beyond 2^63", state_ending_beyond_2_63(), {90, 20},
       "the state's output ends beyond 2^63 bytes", {90, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd = start_command({"sleep", "30"});
    winsize ws{c.terminal.rows, c.terminal.cols, 0, 0};
    ASSERT_EQ(::ioctl(cmd.master.get(), TIOCSWINSZ, &ws), 0);
    int state = c.state ? state_file(*c.state) : 1000;
    ASSERT_TRUE(c.state || !is_open(state));

    uint64_t before = now_ms();
    std::shared_ptr<Session> s;
    std::string log_text = logged([&] {
      auto adopted = adopt("s1", 65536, AdoptArgs{cmd.pid, 3, cmd.master.release(), 7, state});
      ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
      s = *adopted;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(log_text,
              "ERROR zelvo_shim::handoff: couldn't read the handed-over state (" + c.cause +
                  "); keeping the session without its scrollback id=\"s1\"\n"
                  " INFO zelvo_shim::handoff: took over the session from the previous shim "
                  "program id=\"s1\" pid=" + std::to_string(cmd.pid) + " generation=3\n");
    EXPECT_FALSE(state_file_open());

    SessionInfo info = s->info();
    EXPECT_EQ(info.id, "s1");
    EXPECT_FALSE(info.name);
    EXPECT_EQ(info.title, "");
    EXPECT_FALSE(info.cwd);
    EXPECT_TRUE(info.command.empty());
    EXPECT_EQ(info.pid, cmd.pid);
    EXPECT_TRUE(info.state.get<SessionState::Running>());
    EXPECT_GE(info.created_ms, before);
    EXPECT_EQ(info.last_output_ms, info.created_ms);
    EXPECT_EQ(info.last_input_ms, info.created_ms);
    EXPECT_EQ(info.size, c.size);
    EXPECT_TRUE(info.meta.empty());
    EXPECT_EQ(info.start, 0u);
    EXPECT_EQ(info.end, 0u);
    EXPECT_EQ(s->generation(), 3u);
    {
      Session::Locked l(*s);
      EXPECT_EQ(l->ring.capacity(), 65536u);
      EXPECT_EQ(l->screen.rows(), c.size.rows);
      EXPECT_EQ(l->screen.cols(), c.size.cols);
      EXPECT_TRUE(l->hooks.empty());
      EXPECT_TRUE(l->headers.empty());
      EXPECT_FALSE(l->pending_header);
      EXPECT_EQ(l->next_client_id, 1u);
      EXPECT_FALSE(l->spill);
    }
    stop_session(*s);
  }
}

TEST(HandoffAdopt, FormatOneStateIsImportedWithoutASpill) {
  TempDir tmp;
  Command cmd = start_command({"sleep", "30"});
  HandoffStateV1 v1;
  v1.format = 1;
  v1.info.id = "s1";
  v1.info.name = "old";
  v1.info.pid = cmd.pid;
  v1.ring = {500, bytes_of("before"), {500}, {}};
  v1.hooks = {{"InitShell", 500, bytes_of("i")}};
  v1.screen = {30, 100, false, bytes_of("hello")};
  v1.next_client_id = 4;
  auto file = to_bytes(v1);
  ASSERT_TRUE(file.ok());

  auto adopted = adopt("s1", 65536, AdoptArgs{cmd.pid, 1, cmd.master.release(), 7,
                                              state_file(*file)});
  ASSERT_TRUE(adopted.ok());
  std::shared_ptr<Session> s = *adopted;
  {
    Session::Locked l(*s);
    EXPECT_EQ(l->info.name, "old");
    EXPECT_EQ(l->ring.start(), 500u);
    EXPECT_EQ(text_of(*l->ring.slice(500, 506)), "before");
    EXPECT_EQ(l->hooks, v1.hooks);
    EXPECT_EQ(l->next_client_id, 4u);
    EXPECT_FALSE(l->screen.alternate_screen());
    EXPECT_NE(text_of(l->screen.state_formatted()).find("hello"), std::string::npos);
    EXPECT_FALSE(l->spill);
  }
  // Still no spill once output leaves the ring.
  std::string big(70000, 'y');
  feed(*s, big);
  EXPECT_FALSE(Session::Locked(*s)->spill);
  stop_session(*s);
}

TEST(HandoffImport, SmallerScrollbackKeepsTheNewestOutput) {
  HandoffState state;
  state.ring.start = 1000;
  state.ring.data = Bytes(100000, 'z');
  state.ring.boundaries = {1000, 50000, 90000};
  session::Inner inner = import_state(std::move(state), 65536);
  EXPECT_EQ(inner.ring.start(), 101000u - 65536);
  EXPECT_EQ(inner.ring.end(), 101000u);
  EXPECT_EQ(inner.ring.boundaries(), (std::deque<uint64_t>{50000, 90000}));
}

TEST(HandoffImport, RescanStartsAtTheNewestBoundaryWithinFourMiB) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t start;
    uint64_t end;
    std::vector<uint64_t> boundaries;
    uint64_t rescan;
  } cases[] = {
      {1 * MiB, 10 * MiB, {2 * MiB, 9 * MiB}, 9 * MiB},
      {1 * MiB, 10 * MiB, {3 * MiB}, 6 * MiB},
      {7 * MiB, 10 * MiB, {}, 7 * MiB},
      {1 * MiB, 10 * MiB, {}, 6 * MiB},
      {0, 3 * MiB, {}, 0},
      {0, 3 * MiB, {3 * MiB}, 3 * MiB},  // a boundary at the very end: nothing to read
      {0, 0, {}, 0},
  };
  for (const auto& c : cases) {
    ring::RingState state{c.start, Bytes(c.end - c.start, 'a'), c.boundaries, {}};
    auto ring = ring::Ring::import_state(std::move(state), 16 * MiB);
    EXPECT_EQ(rescan_start(ring), c.rescan) << c.start << ".." << c.end;
  }
}

TEST(HandoffAdopt, DescriptorsThatNameNothingAreRefused) {
  AdoptArgs args{1, 1, 5, 6, 7};
  EXPECT_TRUE(refuse_missing_fds(args).ok());
  args.state_fd = -1;
  EXPECT_EQ(refuse_missing_fds(args).error().to_string(), "--adopt-state names no descriptor");
  args.pty_fd = -1;
  EXPECT_EQ(refuse_missing_fds(args).error().to_string(), "--pty-fd names no descriptor");
  args.listen_fd = -1;
  EXPECT_EQ(refuse_missing_fds(args).error().to_string(), "--listen-fd names no descriptor");
}

// ---- handing over, up to the exec

// What the handing side writes is what the successor's parser and its
// descriptor keeping read back: the same values, the generation one on.
TEST(HandoffOut, SuccessorArgumentsParseBackIntoTheSameSession) {
  struct Case {
    HandoffCtx ctx;
    uint32_t pid, generation;
    int pty_fd, state_fd;
    uint32_t next_generation;
  };
  const Case cases[] = {
      {{"s1", "/run/user/1000/zelvo", ShimConfig::Seconds(600), 16 << 20, 4}, 4242, 3, 5, 9, 4},
      // Edge values: the least scrollback, no retention, a fresh session, a
      // runtime directory that looks like an option and holds a blank.
      {{"Z", "--id x", ShimConfig::Seconds(0), ShimConfig::kMinScrollback, 0}, 1, 0, 0, 2, 1},
      // The largest of each; the generation wraps to 0.
      {{"a0", "/r\xc3\xa9/", ShimConfig::Seconds(UINT64_MAX), UINT64_MAX, INT32_MAX},
       UINT32_MAX, UINT32_MAX, INT32_MAX, INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctx.runtime_dir.string());
    auto argv = successor_argv("/usr/bin/zelvo-shim", c.ctx, c.pid, c.generation, c.pty_fd,
                               c.state_fd);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "/usr/bin/zelvo-shim");
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    auto config = ShimConfig::from_args(args);
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    ShimConfig want;
    want.id = c.ctx.id;
    want.runtime_dir = c.ctx.runtime_dir;
    want.scrollback = c.ctx.scrollback;
    want.retention = c.ctx.retention;
    want.adopt_args = AdoptArgs{c.pid, c.next_generation, c.pty_fd, c.ctx.listen_fd, c.state_fd};
    EXPECT_EQ(*config, want);
    EXPECT_EQ(handed_over_fds(args), (std::vector<int32_t>{c.pty_fd, c.ctx.listen_fd, c.state_fd}));
  }
}

class HandOffFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths::shims_dir(tmp.path()));
    s = spawn_session({"cat"}, {}, 65536);
    ASSERT_TRUE(s);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd, 0);
    ctx = std::make_shared<HandoffCtx>(
        HandoffCtx{"s1", tmp.path(), ShimConfig::Seconds(600), 65536, listen_fd});
    feed(*s, "history");
  }
  void TearDown() override {
    if (s) stop_session(*s);
    ::close(listen_fd);
  }

  std::string hand_off_error(const std::string& exe) {
    return hand_off(s, ctx, exe).to_string();
  }

  // The session serves as before: the lock is free, nothing was lost, and
  // the reader takes output again.
  void expect_serving() {
    EXPECT_TRUE(s->is_running());
    EXPECT_EQ(s->info().start, 0u);
    ASSERT_EQ(::write(s->master_fd(), "go\n", 3), 3);
    EXPECT_TRUE(eventually([&] { return ring_text(*s, 0) == "historygo\r\ngo\r\n"; }))
        << ring_text(*s, 0);
    EXPECT_FALSE(fs::exists(state_file_path(tmp.path(), "s1")));
  }

  TempDir tmp;
  std::shared_ptr<Session> s;
  int listen_fd = -1;
  std::shared_ptr<const HandoffCtx> ctx;
};

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                           fs::directory_iterator{}));
}

TEST_F(HandOffFailure, ProgramThatCannotStart) {
  set_close_on_exec(listen_fd, false);  // an adopted session's socket is inheritable
  size_t fds_before = open_descriptors();
  std::string err;
  std::string log_text = logged([&] { err = hand_off_error("/nonexistent/zelvo-shim"); });
  EXPECT_EQ(err, "start /nonexistent/zelvo-shim: No such file or directory (os error 2)");
  EXPECT_EQ(log_text, " INFO zelvo_shim::handoff: handing the session over to a new shim program "
                      "id=s1 exe=/nonexistent/zelvo-shim\n");
  EXPECT_TRUE(cloexec(s->master_fd()));
  EXPECT_TRUE(cloexec(listen_fd));
  EXPECT_EQ(open_descriptors(), fds_before);  // the state file is closed
  expect_serving();
}

TEST_F(HandOffFailure, StateFileThatCannotBeCreated) {
  fs::path path = state_file_path(tmp.path(), "s1");
  EXPECT_EQ(path, tmp.path() / "shims" / "s1.handoff");
  fs::create_directory(path);  // cannot be removed by unlink
  EXPECT_EQ(hand_off_error("/bin/true"), "create " + path.string() + ": File exists (os error 17)");
  fs::remove(path);
  expect_serving();
}

TEST_F(HandOffFailure, FileLeftByAnEarlierAttemptIsReplaced) {
  fs::path path = state_file_path(tmp.path(), "s1");
  { std::ofstream(path) << "stale"; }
  // Only the exec fails; the state file was made and unlinked again.
  EXPECT_EQ(hand_off_error("/nonexistent"), "start /nonexistent: No such file or directory (os error 2)");
  expect_serving();
}

TEST_F(HandOffFailure, StateThatCannotBeWritten) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &before);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string err = hand_off_error("/bin/true");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(err, "write the session's state: File too large (os error 27)");
  expect_serving();
}

TEST_F(HandOffFailure, StateThatCannotBeEncoded) {
  auto spill = spill::Spill::create(SpillConfig{tmp.path() / "\xff", 1 << 20}, "s1");
  ASSERT_TRUE(spill.ok());
  Session::Locked(*s)->spill = *spill;
  EXPECT_EQ(hand_off_error("/bin/true"), "encode the session's state: Serde Serialization Error");
  (*spill)->destroy();
  Session::Locked(*s)->spill.reset();
  expect_serving();
}

TEST_F(HandOffFailure, ReaderThatHasEnded) {
  // The command's exit ends the reader along with the terminal's output.
  stop_session(*s);
  EXPECT_EQ(hand_off_error("/bin/true"), "the session's output reader didn't stop");
  EXPECT_FALSE(fs::exists(state_file_path(tmp.path(), "s1")));
  s.reset();
}

TEST_F(HandOffFailure, ExceptionWhileEncodingLeavesTheSessionServing) {
  // What a failed allocation while copying a large ring would throw.
  EncodeStep throwing = [](const Session::Locked&) -> Result<EncodedState> {
    throw std::bad_alloc();
  };
  EXPECT_THROW(hand_off(s, ctx, "/bin/true", throwing), std::bad_alloc);
  expect_serving();
}

// The successor carries on from the spill's index as exported, so the
// writer here must not delete a chunk file listed there, also when it
// finishes a chunk after the copy; once the hand-over has failed, the spill
// goes on here within its limit.
TEST_F(HandOffFailure, SpillKeepsEveryListedFileUntilTheHandOverFails) {
  constexpr uint64_t M = spill::kSpillChunkLen;
  auto created = spill::Spill::create(SpillConfig{tmp.path() / "spill", M}, "s1");
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  // Static, as the encode step below is a plain function.
  static std::shared_ptr<spill::Spill> spill;
  spill = *created;
  Session::Locked(*s)->spill = spill;
  auto listed = [] {
    std::vector<std::pair<uint64_t, bool>> out;  // (offset, on disk)
    for (const auto& p : spill->pieces(UINT64_MAX)) {
      out.emplace_back(p.offset(), p.get<spill::Piece::Disk>() != nullptr);
    }
    return out;
  };
  using Listing = std::vector<std::pair<uint64_t, bool>>;
  spill->append(0, Bytes(M, 'a'));
  ASSERT_TRUE(eventually([&] { return listed() == Listing{{0, true}}; }));
  static std::optional<ParkedWrite> parked;
  parked.emplace(spill->dir() / fmt::format("{:020}.tmp", M));
  spill->append(M, Bytes(M, 'b'));
  ASSERT_TRUE(parked->wait_for_writer());

  static bool listed_file_kept = false;
  EncodeStep finish_a_chunk_after_the_copy = [](const Session::Locked& l) {
    auto encoded = encode_state(l);
    EXPECT_EQ(written_state(l).spill->chunks,
              (std::vector<std::pair<uint64_t, uint64_t>>{{0, spill::kSpillChunkLen}}));
    EXPECT_TRUE(parked->drain());
    EXPECT_TRUE(eventually([] {
      auto pieces = spill->pieces(UINT64_MAX);
      return !pieces.empty() && pieces.back().get<spill::Piece::Disk>();
    }));
    listed_file_kept = fs::exists(spill->dir() / fmt::format("{:020}.chunk", 0));
    return encoded;
  };
  EXPECT_EQ(hand_off(s, ctx, "/nonexistent", finish_a_chunk_after_the_copy).to_string(),
            "start /nonexistent: No such file or directory (os error 2)");
  EXPECT_TRUE(listed_file_kept);
  EXPECT_TRUE(eventually([&] { return listed() == Listing{{M, true}}; }));
  EXPECT_FALSE(fs::exists(spill->dir() / fmt::format("{:020}.chunk", 0)));
  spill->append(2 * M, Bytes(M, 'c'));
  EXPECT_TRUE(eventually([&] { return listed() == Listing{{2 * M, true}}; }));

  spill->destroy();
  Session::Locked(*s)->spill.reset();
  parked.reset();
  spill.reset();
  expect_serving();
}

TEST_F(HandOffFailure, PathWithANulByteIsRefusedBeforeAnythingIsPaused) {
  const std::string exe("/bin/true\0x", 11);
  EXPECT_EQ(hand_off_error(exe), "start " + exe + ": file name contained an unexpected NUL byte");
  // No pause was left behind: one pause and one resume let the reader run.
  ASSERT_TRUE(s->reader_ctl().pause(10s));
  s->reader_ctl().resume();
  expect_serving();
}

// The state as written holds the session as it stands, the ring's bytes
// included, and is exactly what the encoder makes of the state it decodes
// to: the ring's bytes, written from where they lie, land where the field
// list puts them.
TEST(HandoffOut, WrittenStateIsTheSessionAsItStands) {
  auto s = spawn_session({"sleep", "30"}, {}, 65536);
  ASSERT_TRUE(s);
  auto same = [&](const char* what) {
    SCOPED_TRACE(what);
    Session::Locked l(*s);
    auto encoded = encode_state(l);
    ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
    const Bytes written = written_bytes(*encoded);
    auto back = decode(written);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->format, kHandoffFormat);
    EXPECT_EQ(back->info, l->info);
    EXPECT_EQ(back->ring.start, l->ring.start());
    EXPECT_TRUE(back->ring.data == *l->ring.slice(l->ring.start(), l->ring.end()));
    EXPECT_EQ(back->ring.boundaries,
              std::vector<uint64_t>(l->ring.boundaries().begin(), l->ring.boundaries().end()));
    EXPECT_EQ(back->ring.times,
              std::vector<ring::TimeMark>(l->ring.times().begin(), l->ring.times().end()));
    EXPECT_EQ(back->hooks, l->hooks);
    EXPECT_EQ(back->pending_header, l->pending_header);
    EXPECT_EQ(back->headers,
              std::vector<session::BlockHeader>(l->headers.begin(), l->headers.end()));
    EXPECT_TRUE(back->screen.contents == l->screen.state_formatted());
    EXPECT_EQ(back->next_client_id, l->next_client_id);
    EXPECT_FALSE(back->spill);
    auto reencoded = encode(*back);
    ASSERT_TRUE(reencoded.ok());
    EXPECT_TRUE(*reencoded == written);
  };
  same("empty ring");
  feed(*s, shell_hook("InitShell") + "\x1b]2;title\x07" + shell_hook("Precmd") + "$ ls" +
               shell_hook("Preexec") + "a b\r\n" + shell_hook("Precmd") + "$ ");
  same("a little output");
  // Past the capacity the ring's bytes wrap around its storage (two runs),
  // and the byte count needs three varint bytes.
  std::string line(99, 'w');
  line += '\n';
  for (int i = 0; i < 1000; ++i) feed(*s, line);
  ASSERT_EQ(s->info().end - s->info().start, 65536u);
  same("a wrapped ring");
  stop_session(*s);
}

// The screen's size in the state is that of the grid its contents are drawn
// for: the model keeps at most 1024 rows and columns, and a larger terminal
// is drawn in its top left corner. The successor redraws it the same.
TEST(HandoffOut, ScreenSizeIsTheGridTheContentsAreDrawnFor) {
  struct Case {
    Size terminal;
    uint16_t rows;
    uint16_t cols;
  } cases[] = {
      {{100, 30}, 30, 100},
      {{1024, 1024}, 1024, 1024},
      {{2000, 40}, 40, 1024},
      {{300, 1100}, 1024, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.terminal.cols, c.terminal.rows));
    CreateOpts opts;
    opts.size = c.terminal;
    auto s = spawn_session({"sleep", "30"}, opts, 65536);
    ASSERT_TRUE(s);
    feed(*s, "\x1b[?1049htop left\x1b[9999;9999Hx");
    HandoffState state;
    {
      Session::Locked l(*s);
      EXPECT_EQ(l->info.size, c.terminal);
      state = written_state(l);
    }
    EXPECT_EQ(state.screen.rows, c.rows);
    EXPECT_EQ(state.screen.cols, c.cols);
    EXPECT_TRUE(state.screen.alt_screen);
    session::Inner adopted = import_state(state, 65536);
    EXPECT_EQ(adopted.screen.state_formatted(), state.screen.contents);
    EXPECT_EQ(adopted.screen.alternate_screen(), true);
    stop_session(*s);
  }
}

TEST(HandOffDrain, InputNotTakenInTimeFailsTheHandOverAndIsWrittenLater) {
  TempDir tmp;
  fs::create_directories(paths::shims_dir(tmp.path()));
  // Nothing reads the terminal until the gate opens.
  Gate reads;
  auto s = spawn_session({"/bin/sh", "-c", reads.wait() + "; exec cat >/dev/null"}, {}, 65536);
  ASSERT_TRUE(s);
  auto ctx = std::make_shared<HandoffCtx>(
      HandoffCtx{"t1", tmp.path(), ShimConfig::Seconds(600), 65536, -1});
  auto client = s->attach(ClientDesc{"c", "test", false}, AttachMode::Live{}, std::nullopt);
  std::string typed;
  while (typed.size() < (1 << 20)) typed += std::string(99, 'i') + "\n";
  s->input(client.client_id, bytes_of(typed));
  ASSERT_GT(s->pending_input(), 0u);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(hand_off(s, ctx, "/nonexistent").to_string(),
            "input for the session is still being written");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_GT(s->pending_input(), 0u);
  EXPECT_FALSE(fs::exists(state_file_path(tmp.path(), "t1")));

  // Once the command reads, the input is written and a hand-over gets as
  // far as the exec.
  reads.open();
  EXPECT_TRUE(eventually([&] { return s->pending_input() == 0; }, 10s));
  EXPECT_EQ(hand_off(s, ctx, "/nonexistent").to_string(),
            "start /nonexistent: No such file or directory (os error 2)");
  s->detach(client.client_id);
  stop_session(*s);
}
