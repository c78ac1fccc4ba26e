// Runs the real program and looks at its exit status and output.
#include "shim/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/log_lines.h"
#include "tests/support/wait.h"

extern char** environ;

using namespace zelvo;

namespace {

using Args = std::vector<std::string>;

// Holds what run_shim collected: the child's stdout and stderr text plus how it ended.
struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if any
  std::string out, err;
};

// The environment of this process with ZELVO_LOG replaced (nullopt: removed).
std::vector<std::string> environment(const std::optional<std::string>& zelvo_log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZELVO_LOG=", 10) != 0) env.emplace_back(*e);
  }
  if (zelvo_log) env.push_back("ZELVO_LOG=" + *zelvo_log);
  return env;
}

// Builds a null-terminated argv or envp array pointing into `strings`. The strings must not change
// or go away until the spawn has used the array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program with `args`, standard output and error on the given
// descriptors and SIGPIPE at its default, whatever this process does with it.
pid_t spawn(Args args, const std::optional<std::string>& zelvo_log, int out_fd, int err_fd,
            posix_spawn_file_actions_t* extra = nullptr) {
  // A caller that passes `extra` keeps ownership of it and destroys it; the two dup2 actions are
  // added after the caller's own actions.
  posix_spawn_file_actions_t own;
  posix_spawn_file_actions_t* fa = extra;
  if (!fa) {
    posix_spawn_file_actions_init(&own);
    fa = &own;
  }
  // The pipes are O_CLOEXEC, so the originals close at exec, but the copies placed on descriptors
  // 1 and 2 stay open in the child.
  posix_spawn_file_actions_adddup2(fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // The binary path also becomes argv[0], so the program's own arguments begin at index 1.
  args.insert(args.begin(), ZELVO_SHIM_BIN);
  auto argv = pointers(args);
  auto env = environment(zelvo_log);
  auto envp = pointers(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, ZELVO_SHIM_BIN, fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (!extra) posix_spawn_file_actions_destroy(&own);
  // posix_spawn returns the error number rather than setting errno, hence strerror(rc).
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return pid;
}

void wait_for(pid_t pid, Outcome& o) {
  int ws = 0;
  // waitpid is retried only when a signal interrupts it.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) o.signal = WTERMSIG(ws);
}

// The parent closes its write ends, so each read end reaches end of file once the child and its
// inheritors exit. Both pipes are read through poll, so a child that fills one pipe cannot block
// while the test waits on the other. The 10-second poll timeout ends the loop if the child stops
// producing output without exiting.
Outcome run_shim(const Args& args, const std::optional<std::string>& zelvo_log = std::nullopt) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = spawn(args, zelvo_log, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_ends = 2;
  while (open_ends > 0 && ::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // A read of 0 or an error closes that end and drops it from poll by setting its fd to -1.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Waiting comes after draining; waiting first could leave a child blocked on a full pipe.
  wait_for(pid, o);
  return o;
}


}  // namespace

TEST(Entry, NoArgumentsFailsWithLogAndMessage) {
  Outcome o = run_shim({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The log line comes first, then the plain message.
  EXPECT_EQ(test_support::mask_timestamps(o.err),
            "<time> ERROR zelvo_shim: shim failed: --id is required\n"
            "zelvo-shim: --id is required\n");
}

TEST(Entry, FatalErrorLogFollowsTheFilter) {
  struct Case {
    std::optional<std::string> zelvo_log;
    bool logged;
  };
  // The log line appears unless the filter is empty or turns off error-level records of the
  // zelvo_shim target. An unrecognised level such as "nope" still logs. The plain message always
  // comes last.
  const Case cases[] = {
      {std::nullopt, true},          {"", false},          {",", false},
      {"off", false},                {"zelvo_shim=warn", true}, {"zelvo_shim=nope", true},
      {"zelvo_shim::server", false}, {"error,zelvo_shim=off", false},
  };
  const std::string last = "zelvo-shim: unknown argument --verbose\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zelvo_log ? "ZELVO_LOG=\"" + *c.zelvo_log + "\"" : "ZELVO_LOG unset");
    Outcome o = run_shim({"--verbose"}, c.zelvo_log);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(test_support::mask_timestamps(o.err),
              (c.logged ? "<time> ERROR zelvo_shim: shim failed: unknown argument --verbose\n"
                        : "") +
                  last);
  }
}

TEST(Entry, ErrorsOfTheServiceTakeTheFatalPath) {
  // A runtime directory under /dev/null cannot exist, so the service fails. With ZELVO_LOG empty,
  // stderr starts directly with the plain message.
  Outcome o = run_shim({"--id", "a", "--runtime-dir", "/dev/null/zelvo"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("zelvo-shim: ")) << o.err;
}

TEST(Entry, HandoffProbe) {
  struct Case {
    Args args;
    int status;
  };
  // Status 0 answers versions 1 and 2, also written with plus or leading zeros, and any arguments
  // after the value are ignored. Any other value, or no value, gives 1. No row prints anything.
  const Case cases[] = {
      {{"--accepts-handoff"}, 1},
      {{"--accepts-handoff", "2", "a", "b"}, 0},
      {{"--accepts-handoff", "1"}, 0},
      {{"--accepts-handoff", "+1"}, 0},
      {{"--accepts-handoff", "01"}, 0},
      {{"--accepts-handoff", "2"}, 0},
      {{"--accepts-handoff", "0"}, 1},
      {{"--accepts-handoff", "3"}, 1},
      {{"--accepts-handoff", "-1"}, 1},
      {{"--accepts-handoff", ""}, 1},
      {{"--accepts-handoff", "two"}, 1},
      {{"--accepts-handoff", "4294967298"}, 1},  // 2 beyond the 32-bit range
      {{"--accepts-handoff", "--id"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Outcome o = run_shim(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  // Anywhere but first it is an unknown argument.
  Outcome o = run_shim({"--id", "a", "--accepts-handoff", "2"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "zelvo-shim: unknown argument --accepts-handoff\n");
}

TEST(Entry, RefusesArgumentsThatAreNotUtf8) {
  // Arguments are counted from 1 after the program name, so "a\xff" is argument 2. The invalid
  // byte is shown as an escape.
  Outcome o = run_shim({"--id", "a\xff"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "zelvo-shim: argument 2 is not valid UTF-8: \"a\\xff\"\n");
  // Checked before the probe is answered.
  o = run_shim({"--accepts-handoff", "2\xc3"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "zelvo-shim: argument 2 is not valid UTF-8: \"2\\xc3\"\n");
}

TEST(Entry, SurvivesAClosedStderrPeer) {
  // Without SIGPIPE ignored the failed write to stderr would kill it.
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(err[0]);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The read end is closed before the spawn, and spawn puts SIGPIPE back to its default. Surviving
  // therefore depends on the program setting SIGPIPE aside itself.
  pid_t pid = spawn({"--bogus"}, std::nullopt, null, err[1]);
  ::close(err[1]);
  ::close(null);
  Outcome o;
  wait_for(pid, o);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.status, 1);
}

// Every value after --pty-fd, --listen-fd or --adopt-state that parses as int32_t is collected in
// argument order, whatever else appears. Unparsable values are skipped, and a flag at the end
// without a value is ignored.
TEST(HandedOverFds, PairsAnywhere) {
  struct Case {
    Args args;
    std::vector<int32_t> fds;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--pty-fd", "9"}, {9}},
      {{"--bogus", "--pty-fd", "9", "--id"}, {9}},
      {{"--listen-fd", "+04", "--adopt-state", "-2", "--pty-fd", "0"}, {4, -2, 0}},
      {{"--pty-fd", "x", "--listen-fd", "2147483648", "--adopt-state", ""}, {}},
      // An argument can belong to two pairs.
      {{"--pty-fd", "--adopt-state", "7"}, {7}},
      {{"--pty-fd", "5", "--pty-fd", "5"}, {5, 5}},
      {{"--pid", "5", "--generation", "6", "--pty-fd"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    EXPECT_EQ(handed_over_fds(c.args), c.fds);
  }
}

// Holds the program inside its fatal path: its stderr is a pipe filled to the
// brim, so the first line it writes blocks until the test drains the pipe.
// Meanwhile /proc shows which descriptors it kept.
TEST(Entry, KeepsHandedOverDescriptorsAndFillsClosedStandardStreams) {
  // Non-blocking writes of 4096 bytes, then of single bytes, fill the pipe to the last byte.
  // Blocking mode is then restored so the child's first write blocks.
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
  std::string chunk(4096, 'x');
  while (::write(err[1], chunk.data(), chunk.size()) > 0) {
  }
  while (::write(err[1], "x", 1) > 0) {
  }
  ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0);

  // Descriptors 9 and 10 are both /dev/null, and descriptor 0 is closed so the program starts with
  // stdin closed.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null, 9);
  posix_spawn_file_actions_adddup2(&fa, null, 10);
  posix_spawn_file_actions_addclose(&fa, 0);
  // "--pty-fd 9" names a descriptor to keep. "--listen-fd x" is unparsable, so 10 is not kept and
  // its parse error becomes the fatal message.
  pid_t pid = spawn({"--listen-fd", "x", "--pty-fd", "9", "--rejected"}, std::nullopt, null,
                    err[1], &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  ::close(null);

  auto proc_fd = [pid](int fd) { return fmt::format("/proc/{}/fd/{}", pid, fd); };
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  // Descriptor 10 goes away once the inherited ones are closed.
  EXPECT_TRUE(
      test_support::eventually([&] { return !exists(proc_fd(10)); }, std::chrono::seconds(20)));
  EXPECT_TRUE(exists(proc_fd(9)));
  char target[64] = {};
  // Not ASSERT: the child must still be released below.
  EXPECT_GT(::readlink(proc_fd(0).c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");

  Outcome o;
  // The drain thread frees the blocked write while waitpid runs on this thread.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(err[0], buf, sizeof buf)) > 0) o.err.append(buf, static_cast<size_t>(n));
  });
  wait_for(pid, o);
  drain.join();
  ::close(err[0]);
  EXPECT_EQ(o.status, 1);
  // ends_with is used because stderr begins with the bytes that filled the pipe.
  EXPECT_TRUE(o.err.ends_with("zelvo-shim: --listen-fd: invalid digit found in string\n"));
}
