#include "shim/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "proto/text.h"
#include "shim/log.h"

extern char** environ;

namespace zelvo::pty {

namespace {

constexpr const char* kSpawnContext = "spawn command";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The real user's shell from the password database, if it names one.
std::optional<std::string> password_shell() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  if (!found->pw_shell || found->pw_shell[0] == '\0') return {};
  return std::string(found->pw_shell);
}

std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [k, v] : env) {
    if (k == name) value = v;
  }
  return value;
}

// True when the path's first component is "." or "..".
bool relative_to_cwd(std::string_view program) {
  return program == "." || program == ".." || program.starts_with("./") ||
         program.starts_with("../");
}

// Looks `name` up in the PATH of the command's environment; relative PATH
// entries (an empty one means ".") count from the command's working directory,
// as they will once it runs there.
Result<std::string> search_path(const std::string& name, const std::map<std::string, std::string>& env,
                                const std::string& cwd) {
  auto path = env.find("PATH");
  if (path != env.end() && !name.empty()) {
    std::string_view rest = path->second;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      std::filesystem::path dir = entry.empty() ? std::filesystem::path(".") : std::filesystem::path(entry);
      if (dir.is_relative()) dir = std::filesystem::path(cwd) / dir;
      std::string candidate = (dir / name).string();
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return Error(fmt::format("no program named \"{}\" was found in PATH", name)).context(kSpawnContext);
}

// Refuses text of the caller's that would reach the child cut short: the
// C string of an argument, a directory or an environment entry ends at its
// first NUL byte, and an entry "NAME=VALUE" would split a name holding "="
// at the wrong place. Either way the child would run something else.
Status check_inputs(const CreateOpts& opts, const EnvList& own_env) {
  auto refuse = [](Status failed, std::string what) {
    return std::move(failed).error().context(std::move(what)).context(kSpawnContext);
  };
  for (size_t i = 0; i < opts.command.size(); ++i) {
    if (auto whole = check_c_string(opts.command[i]); !whole) {
      return refuse(std::move(whole), fmt::format("argument {} {}", i, log::quote(opts.command[i])));
    }
  }
  if (opts.cwd) {
    if (auto whole = check_c_string(*opts.cwd, kErrNulInPath); !whole) {
      return refuse(std::move(whole), "working directory " + log::quote(*opts.cwd));
    }
  }
  auto check_variable = [&](const std::string& name, const std::string& value) -> Status {
    Status whole = check_c_string(name);
    if (whole) whole = check_c_string(value);
    if (whole && name.find('=') != std::string::npos) {
      whole = Error("'=' found in variable name", Error::Kind::InvalidData);
    }
    if (!whole) return refuse(std::move(whole), "environment variable " + log::quote(name));
    return ok_status();
  };
  for (const auto& [name, value] : own_env) {
    if (auto ok = check_variable(name, value); !ok) return ok;
  }
  for (const auto& [name, value] : opts.env) {
    if (auto ok = check_variable(name, value); !ok) return ok;
  }
  return ok_status();
}

// What the child reports through its status pipe when a step fails.
struct ChildFailure {
  int32_t step;
  int32_t err;
};
enum ChildStep : int32_t { kSetsid, kControllingTty, kStdio, kChdir, kExec };

[[noreturn]] void child_fail(int pipe_fd, ChildStep step) {
  ChildFailure f{step, errno};
  // One write below PIPE_BUF bytes is atomic; nothing more can be done if it fails.
  ssize_t n = ::write(pipe_fd, &f, sizeof f);
  (void)n;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void run_child(int subsidiary, int pipe_fd, const char* program, char* const* argv,
                            char* const* envp, const char* cwd, unsigned max_fd) {
  // Dispositions the shim may have changed; an ignored one would survive exec.
  static constexpr int kResetSignals[] = {SIGCHLD, SIGHUP,  SIGINT, SIGQUIT,
                                          SIGTERM, SIGALRM, SIGPIPE};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kResetSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0) child_fail(pipe_fd, kSetsid);
  if (::ioctl(subsidiary, TIOCSCTTY, 0) < 0) child_fail(pipe_fd, kControllingTty);
  // The subsidiary is numbered 3 or above, so dup2 never meets itself and
  // always clears close-on-exec on the standard streams.
  for (int std_fd = 0; std_fd <= 2; ++std_fd) {
    if (::dup2(subsidiary, std_fd) < 0) child_fail(pipe_fd, kStdio);
  }
  if (::chdir(cwd) < 0) child_fail(pipe_fd, kChdir);

  // Everything else goes, except the status pipe, which exec closes itself.
  if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(pipe_fd - 1), 0u) < 0 ||
      ::syscall(SYS_close_range, static_cast<unsigned>(pipe_fd + 1), ~0u, 0u) < 0) {
    for (unsigned fd = 3; fd < max_fd; ++fd) {
      if (static_cast<int>(fd) != pipe_fd) ::close(static_cast<int>(fd));
    }
  }
  ::execve(program, argv, envp);
  child_fail(pipe_fd, kExec);
}

Error child_error(const ChildFailure& f, const Launch& launch) {
  Error e = Error::os(f.err);
  switch (f.step) {
    case kSetsid: e.context("start a new session"); break;
    case kControllingTty: e.context("make the terminal the controlling terminal"); break;
    case kStdio: e.context("connect the standard streams to the terminal"); break;
    case kChdir: e.context(fmt::format("change to directory \"{}\"", launch.cwd)); break;
    default: e.context(fmt::format("execute \"{}\"", launch.program)); break;
  }
  return std::move(e).context(kSpawnContext);
}

}  // namespace

Result<Pair> open(Size size) {
  winsize ws{};
  ws.ws_row = size.rows == 0 ? 1 : size.rows;
  ws.ws_col = size.cols == 0 ? 1 : size.cols;
  int master = -1;
  int subsidiary = -1;
  if (::openpty(&master, &subsidiary, nullptr, nullptr, &ws) < 0) {
    return Error::last_os().context("openpty");
  }
  Fd raw_master(master);
  Fd raw_subsidiary(subsidiary);
  // openpty's descriptors are inheritable and may sit on 0-2 when the shim's
  // standard streams are closed; move both up and out of reach of exec.
  auto m = dup_cloexec(raw_master.get());
  if (!m) return std::move(m).error().context("openpty");
  auto s = dup_cloexec(raw_subsidiary.get());
  if (!s) return std::move(s).error().context("openpty");
  return Pair{std::move(*m), std::move(*s)};
}

EnvList current_environment() {
  EnvList env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Result<Launch> plan(std::string_view id, const CreateOpts& opts, const EnvList& own_env) {
  // Before anything looks at them: a directory test or a PATH search on a
  // cut string would answer for another file.
  if (auto whole = check_inputs(opts, own_env); !whole) return std::move(whole).error();
  Launch launch;

  // Working directory: the requested one when it exists, else HOME, else "/".
  // HOME itself is not checked: a missing one fails the start with its reason.
  auto home = lookup(own_env, "HOME");
  launch.cwd = home && valid_utf8(*home) ? *home : "/";
  if (opts.cwd) {
    std::error_code ec;
    if (std::filesystem::is_directory(*opts.cwd, ec)) launch.cwd = *opts.cwd;
  }

  // Environment: ours (with a SHELL), then the fixed three, then the caller's.
  for (const auto& [k, v] : own_env) launch.env[k] = v;
  if (!launch.env.contains("SHELL")) launch.env["SHELL"] = password_shell().value_or("/bin/sh");
  launch.env["TERM"] = "xterm-256color";
  launch.env["COLORTERM"] = "truecolor";
  launch.env["ZELVO_SESSION_ID"] = std::string(id);
  for (const auto& [k, v] : opts.env) launch.env[k] = v;

  if (opts.command.empty()) {
    std::string shell;
    auto env_shell = launch.env.find("SHELL");
    if (env_shell != launch.env.end() && is_executable_file(env_shell->second)) {
      shell = env_shell->second;
    } else {
      shell = password_shell().value_or("/bin/sh");
    }
    std::string_view base = shell;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    launch.argv.push_back("-" + std::string(base));
    // The shell runs from its real bytes; the record shows it as text.
    launch.command.push_back(utf8_lossy(shell));
    // The test above ran against our working directory; keep meaning that
    // file after the child has changed to its own.
    launch.program = std::filesystem::absolute(shell).string();
  } else {
    const std::string& name = opts.command.front();
    if (!name.empty() && name.front() == '/') {
      launch.program = name;
    } else if (relative_to_cwd(name)) {
      launch.program = (std::filesystem::path(launch.cwd) / name).string();
    } else {
      auto found = search_path(name, launch.env, launch.cwd);
      if (!found) return std::move(found).error();
      launch.program = std::move(*found);
    }
    launch.argv = opts.command;
    launch.command = opts.command;
  }
  return launch;
}

Result<uint32_t> spawn(const Launch& launch, int subsidiary) {
  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(launch.env.size());
  for (const auto& [k, v] : launch.env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  rlimit lim{};
  unsigned max_fd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur, 1u << 20))
                        : 65536u;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) return Error::last_os().context(kSpawnContext);
  Fd status_read(pipe_fds[0]);
  Fd status_write_low(pipe_fds[1]);
  // Keep the child's end above the standard streams it is about to replace.
  auto status_write = dup_cloexec(status_write_low.get());
  if (!status_write) return std::move(status_write).error().context(kSpawnContext);
  status_write_low.reset();

  pid_t pid = ::fork();
  if (pid < 0) return Error::last_os().context(kSpawnContext);
  if (pid == 0) {
    run_child(subsidiary, status_write->get(), launch.program.c_str(), argv.data(), envp.data(),
              launch.cwd.c_str(), max_fd);
  }
  status_write->reset();

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(status_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return static_cast<uint32_t>(pid);  // exec closed the pipe: running

  // The child failed before running the command; it is ours to reap.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return Error("the child ended before it ran the command").context(kSpawnContext);
  return child_error(failure, launch);
}

Result<Fd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Error::last_os().context("dup");
  return Fd(copy);
}

void set_window_size(int master, Size size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(master, TIOCSWINSZ, &ws);
}

std::optional<std::string> foreground_program(int master, uint32_t pid) {
  pid_t group = ::tcgetpgrp(master);
  if (group <= 0 || static_cast<uint32_t>(group) == pid) return {};
  // Opened close-on-exec (a stream would not be): an in-place update may exec
  // from another thread while the name is being read.
  Fd comm(::open(fmt::format("/proc/{}/comm", group).c_str(), O_RDONLY | O_CLOEXEC));
  if (!comm) return {};
  // The kernel's name is at most 15 bytes and a newline; room for more.
  char buf[64];
  size_t len = 0;
  while (len < sizeof buf) {
    ssize_t n = ::read(comm.get(), buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  while (len > 0 && std::isspace(static_cast<unsigned char>(buf[len - 1]))) --len;
  // The kernel keeps at most 15 bytes of the name and may cut a character in
  // two: the name is shown lossily rather than taken for no program at all.
  return utf8_lossy(std::string_view(buf, len));
}

ProcessRef ProcessRef::open(uint32_t pid) {
  ProcessRef ref;
  ref.pid_ = pid;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) ref.pidfd_.reset(static_cast<int>(fd));  // pidfds are close-on-exec
  return ref;
}

Status ProcessRef::signal(int sig) const {
  long r = pidfd_ ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0u)
                  : ::kill(static_cast<pid_t>(pid_), sig);
  if (r < 0) return Error::last_os();
  return ok_status();
}

}  // namespace zelvo::pty
