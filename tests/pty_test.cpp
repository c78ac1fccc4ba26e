// The terminal and process layer under a session: how the command is chosen
// and started, and what the started command finds around itself.
#include "shim/pty.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "tests/support/readable.h"

using namespace zelvo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A private scratch directory, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zelvo-pty-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_script(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "#!/bin/sh\necho hi\n";
  ::chmod(p.c_str(), mode);
}

CreateOpts command(std::vector<std::string> argv) {
  CreateOpts o;
  o.command = std::move(argv);
  return o;
}

// Everything the command printed until the terminal's last holder closed it.
std::string read_all(int master) {
  std::string out;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ready = test_support::wait_readable(master, 100ms);
    if (!ready.ok()) break;
    if (!*ready) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the command and its children are gone
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Ran {
  std::string output;
  int status = 0;
};

// Plans and starts `opts` on a fresh terminal and collects what it printed.
Ran run(const CreateOpts& opts, const pty::EnvList& env = pty::current_environment()) {
  auto pair = pty::open(opts.size);
  EXPECT_TRUE(pair.ok());
  auto launch = pty::plan("s1", opts, env);
  EXPECT_TRUE(launch.ok()) << launch.error().to_string();
  auto pid = pty::spawn(*launch, pair->subsidiary.get());
  EXPECT_TRUE(pid.ok()) << pid.error().to_string();
  pair->subsidiary.reset();
  Ran r;
  r.output = read_all(pair->master.get());
  ::waitpid(static_cast<pid_t>(*pid), &r.status, 0);
  return r;
}

}  // namespace

TEST(PtyPlan, EnvironmentLaterSettingsWin) {
  pty::EnvList own = {{"TERM", "dumb"}, {"FOO", "shim"}, {"PATH", "/usr/bin:/bin"}, {"HOME", "/"}};
  CreateOpts opts = command({"env"});
  opts.env = {{"FOO", "a"}, {"COLORTERM", "mine"}, {"FOO", "b"}};
  auto launch = pty::plan("sess-7", opts, own);
  ASSERT_TRUE(launch.ok());
  const auto& env = launch->env;
  EXPECT_EQ(env.at("TERM"), "xterm-256color");  // fixed value replaces ours
  EXPECT_EQ(env.at("COLORTERM"), "mine");       // caller replaces the fixed value
  EXPECT_EQ(env.at("FOO"), "b");                // the caller's last pair wins
  EXPECT_EQ(env.at("ZELVO_SESSION_ID"), "sess-7");
  EXPECT_TRUE(env.contains("SHELL"));  // added when we have none
  EXPECT_EQ(launch->program, "/usr/bin/env");
  EXPECT_EQ(launch->argv, std::vector<std::string>{"env"});
}

TEST(PtyPlan, WorkingDirectoryRule) {
  TempDir tmp;
  fs::create_directory(tmp.path / "real");
  fs::create_directory_symlink(tmp.path / "real", tmp.path / "link");
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> cwd;
    std::string expected;
  } cases[] = {
      {"/home/nowhere", std::nullopt, "/home/nowhere"},  // HOME is not checked
      {"/home/nowhere", (tmp.path / "missing").string(), "/home/nowhere"},
      {std::nullopt, (tmp.path / "missing").string(), "/"},
      {"\xff\xfe", std::nullopt, "/"},  // HOME that is not text
      {"/", (tmp.path / "link").string(), (tmp.path / "link").string()},
      {"/", (tmp.path / "real").string(), (tmp.path / "real").string()},
  };
  for (const auto& c : cases) {
    pty::EnvList own = {{"PATH", "/bin"}};
    if (c.home) own.emplace_back("HOME", *c.home);
    CreateOpts opts = command({"sh"});
    opts.cwd = c.cwd;
    auto launch = pty::plan("s", opts, own);
    ASSERT_TRUE(launch.ok());
    EXPECT_EQ(launch->cwd, c.expected) << c.cwd.value_or("(none)");
  }
}

TEST(PtyPlan, ProgramChoice) {
  TempDir tmp;
  fs::create_directory(tmp.path / "bin");
  write_script(tmp.path / "bin" / "tool", 0755);
  write_script(tmp.path / "plain", 0644);
  write_script(tmp.path / "myshell", 0755);

  // Relative PATH entries count from the working directory.
  pty::EnvList own = {{"PATH", "/nonexistent:bin"}, {"HOME", tmp.path.string()}};
  auto found = pty::plan("s", command({"tool", "-x"}), own);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  EXPECT_EQ(found->program, (tmp.path / "bin" / "tool").string());
  EXPECT_EQ(found->argv, (std::vector<std::string>{"tool", "-x"}));

  auto dotted = pty::plan("s", command({"./bin/tool"}), own);
  ASSERT_TRUE(dotted.ok());
  EXPECT_EQ(dotted->program, (tmp.path / "./bin/tool").string());

  auto missing = pty::plan("s", command({"plain"}), own);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "spawn command: no program named \"plain\" was found in PATH");

  // Default shell: an executable SHELL among the caller's pairs, started as a login shell.
  CreateOpts shell;
  shell.env = {{"SHELL", (tmp.path / "myshell").string()}};
  auto login = pty::plan("s", shell, own);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->argv, std::vector<std::string>{"-myshell"});
  EXPECT_EQ(login->command, std::vector<std::string>{(tmp.path / "myshell").string()});

  // A SHELL that is not executable gives way to the password database's.
  shell.env = {{"SHELL", (tmp.path / "plain").string()}};
  auto fallback = pty::plan("s", shell, own);
  ASSERT_TRUE(fallback.ok());
  ASSERT_EQ(fallback->command.size(), 1u);
  EXPECT_NE(fallback->command[0], (tmp.path / "plain").string());
  EXPECT_EQ(fallback->argv[0], "-" + fs::path(fallback->command[0]).filename().string());
}

// Text that would reach the child cut at a NUL (or split at a "=" in a
// variable's name) is refused before anything runs, also where the cut
// string names something that exists.
TEST(PtyPlan, TextThatWouldBeCutIsRefused) {
  TempDir tmp;
  const std::string nul(1, '\0');
  const std::string dir_cut = tmp.path.string() + nul + "x";
  struct Case {
    std::string what;
    CreateOpts opts;
    pty::EnvList own;
    std::string error;  // empty: accepted
  };
  auto with = [](std::function<void(CreateOpts&)> set) {
    CreateOpts o = command({"true"});
    set(o);
    return o;
  };
  const pty::EnvList own = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/"}};
  const std::string head = "spawn command: ";
  const std::vector<Case> cases = {
      {"program found when cut", command({"true" + nul + "x"}), own,
       head + "argument 0 \"true\\0x\": nul byte found in provided data"},
      {"absolute program", command({"/bin/true" + nul}), own,
       head + "argument 0 \"/bin/true\\0\": nul byte found in provided data"},
      {"argument", command({"echo", "a", "b" + nul + "c"}), own,
       head + "argument 2 \"b\\0c\": nul byte found in provided data"},
      {"existing directory when cut", with([&](CreateOpts& o) { o.cwd = dir_cut; }), own,
       head + "working directory \"" + tmp.path.string() +
           "\\0x\": file name contained an unexpected NUL byte"},
      {"missing directory", with([&](CreateOpts& o) { o.cwd = "/nonexistent" + nul; }), own,
       head + "working directory \"/nonexistent\\0\": file name contained an unexpected NUL byte"},
      {"variable name", with([&](CreateOpts& o) { o.env = {{"A" + nul + "B", "v"}}; }), own,
       head + "environment variable \"A\\0B\": nul byte found in provided data"},
      {"variable value", with([&](CreateOpts& o) { o.env = {{"A", "v" + nul}}; }), own,
       head + "environment variable \"A\": nul byte found in provided data"},
      {"SHELL value", with([&](CreateOpts& o) { o.command.clear(); o.env = {{"SHELL", "/bin/sh" + nul + "x"}}; }),
       own, head + "environment variable \"SHELL\": nul byte found in provided data"},
      {"= in a name", with([&](CreateOpts& o) { o.env = {{"A=B", "v"}}; }), own,
       head + "environment variable \"A=B\": '=' found in variable name"},
      {"our own value", command({"true"}), {{"PATH", "/bin"}, {"X", "a" + nul}},
       head + "environment variable \"X\": nul byte found in provided data"},
      {"= in a value", with([&](CreateOpts& o) { o.env = {{"A", "b=c"}}; }), own, ""},
      {"empty and non-ASCII arguments", command({"echo", "", "caf\xC3\xA9"}), own, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto launch = pty::plan("s", c.opts, c.own);
    if (c.error.empty()) {
      EXPECT_TRUE(launch.ok()) << launch.error().to_string();
    } else {
      ASSERT_FALSE(launch.ok());
      EXPECT_EQ(launch.error().to_string(), c.error);
    }
  }
}

// A shell whose path is not UTF-8 runs from its real bytes; only the record
// shows it as text.
TEST(PtyPlan, ShellPathThatIsNotUtf8RunsByItsBytesAndIsRecordedLossily) {
  TempDir tmp;
  const fs::path shell = tmp.path / "sh\xFF\xC3";
  fs::create_symlink("/bin/sh", shell);
  CreateOpts opts;
  auto launch = pty::plan("s", opts, {{"SHELL", shell.string()}, {"HOME", "/"}});
  ASSERT_TRUE(launch.ok()) << launch.error().to_string();
  EXPECT_EQ(launch->program, shell.string());
  EXPECT_EQ(launch->argv, std::vector<std::string>{"-sh\xFF\xC3"});
  EXPECT_EQ(launch->env.at("SHELL"), shell.string());
  EXPECT_EQ(launch->command,
            std::vector<std::string>{tmp.path.string() + "/sh\xEF\xBF\xBD\xEF\xBF\xBD"});
}

// The kernel keeps 15 bytes of a program's name, here cutting the eighth
// two-byte character in half: the name is still shown.
TEST(PtyForeground, NameCutInsideACharacterIsShownLossily) {
  TempDir tmp;
  std::string name;
  for (int i = 0; i < 9; ++i) name += "\xC3\xA9";  // é
  fs::create_symlink("/bin/sleep", tmp.path / name);
  auto pair = pty::open(Size{80, 24});
  ASSERT_TRUE(pair.ok());
  pty::Launch launch;
  launch.program = (tmp.path / name).string();
  launch.argv = {name, "30"};
  launch.cwd = "/";
  auto pid = pty::spawn(launch, pair->subsidiary.get());
  ASSERT_TRUE(pid.ok()) << pid.error().to_string();
  pair->subsidiary.reset();
  // Asked with another pid, the command itself counts as the foreground.
  auto shown = pty::foreground_program(pair->master.get(), 0);
  auto own = pty::foreground_program(pair->master.get(), *pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(*shown, name.substr(0, 14) + "\xEF\xBF\xBD");
  EXPECT_FALSE(own.has_value());
}

TEST(PtySpawn, CommandRunsOnTheTerminalAsSessionLeader) {
  // /proc/self/stat of the command itself: pid (1), session (6), tty (7).
  Ran r = run(command({"cat", "/proc/self/stat"}));
  ASSERT_TRUE(WIFEXITED(r.status));
  std::istringstream in(r.output.substr(r.output.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  in >> state >> ppid >> pgrp >> session >> tty;
  long pid = std::stol(r.output);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(tty, 0);
}

TEST(PtySpawn, ChildStartsWithCleanSignalsAndDescriptors) {
  // What the shim's own set-up could leak into the command.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_int {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGINT, &ign, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose

  Ran status = run(command({"grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"}));
  Ran fds = run(command({"ls", "/proc/self/fd"}));
  // With SIGPIPE ignored `yes` would fail with EPIPE and exit 1 instead of dying of the signal.
  Ran pipe = run(command({"sh", "-c", "(yes; echo \"yes=$?\" >&2) | head -1"}));

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  EXPECT_NE(status.output.find("SigBlk:\t0000000000000000"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("SigIgn:\t0000000000000000"), std::string::npos) << status.output;
  // ls sees its standard streams and the directory it is listing, nothing else.
  std::istringstream listed(fds.output);
  std::vector<int> open_fds;
  for (int fd; listed >> fd;) open_fds.push_back(fd);
  EXPECT_EQ(open_fds, (std::vector<int>{0, 1, 2, 3})) << fds.output;
  EXPECT_NE(pipe.output.find("yes=141"), std::string::npos) << pipe.output;
  EXPECT_EQ(pipe.output.find("Broken pipe"), std::string::npos) << pipe.output;
}

TEST(PtySpawn, EnvironmentAndDirectoryReachTheCommand) {
  TempDir tmp;
  CreateOpts opts = command({"sh", "-c", "pwd; echo \"$TERM $COLORTERM $ZELVO_SESSION_ID\""});
  opts.cwd = tmp.path.string();
  opts.env = {{"TERM", "vt100"}};
  Ran r = run(opts);
  EXPECT_EQ(r.output, tmp.path.string() + "\r\nvt100 truecolor s1\r\n");
}

TEST(PtySpawn, FailuresCarryTheirReason) {
  auto pair = pty::open(Size{80, 24});
  ASSERT_TRUE(pair.ok());
  pty::Launch launch;
  launch.program = "/nonexistent/program";
  launch.argv = {"program"};
  launch.cwd = "/";
  auto r = pty::spawn(launch, pair->subsidiary.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "spawn command: execute \"/nonexistent/program\": No such file or directory (os error 2)");

  launch.program = "/bin/true";
  launch.cwd = "/nonexistent/dir";
  r = pty::spawn(launch, pair->subsidiary.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "spawn command: change to directory \"/nonexistent/dir\": No such file or directory (os "
            "error 2)");
  // Failed children are reaped by spawn itself.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(PtyOpen, ZeroSizeOpensOneByOne) {
  auto pair = pty::open(Size{0, 0});
  ASSERT_TRUE(pair.ok());
  EXPECT_GE(pair->master.get(), 3);
  EXPECT_GE(pair->subsidiary.get(), 3);
  EXPECT_EQ(::fcntl(pair->master.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  winsize ws{};
  ASSERT_EQ(::ioctl(pair->master.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_row, 1);
  EXPECT_EQ(ws.ws_col, 1);
}

TEST(PtyWait, QuietDescriptorTimesOutAndHighNumbersWork) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A number above what select could hold.
  int high = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  auto quiet = test_support::wait_readable(high, 20ms);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  auto ready = test_support::wait_readable(high, 1000ms);
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
  ::close(high);
  ::close(fds[0]);
  ::close(fds[1]);
  auto closed = test_support::wait_readable(high, 10ms);
  EXPECT_FALSE(closed.ok());
}

TEST(PtyProcessRef, ReapedProcessIsNeverSignalled) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  auto ref = pty::ProcessRef::open(static_cast<uint32_t>(pid));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto s = ref.signal(SIGTERM);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_error(), ESRCH);
}
