#include "shim/handoff_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "proto/as_value.h"
#include "proto/text.h"
#include "shim/config.h"

extern char** environ;

namespace zelvo::handoff {

namespace {

// How often a kernel without pidfds is asked whether the candidate is done.
constexpr auto kReapPoll = std::chrono::milliseconds(20);

// Starts the probe; its pid, or the errno of the failure.
Result<pid_t> start_probe(const std::string& exe) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
  }
  // The shim ignores SIGPIPE and its threads may block signals; neither
  // belongs to the candidate.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string format = std::to_string(kHandoffFormat);
  std::string probe(option::kAcceptsHandoff);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), probe.data(), format.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return Error::os(rc);
  return pid;
}

// Reaps `pid` if it has ended: its wait status, nothing while it runs.
Result<std::optional<int>> try_reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::last_os();
  if (r == 0) return std::optional<int>();
  return std::optional<int>(status);
}

// Waits for our child `pid` to end and reaps it; its wait status. A pidfd
// becomes readable when the process ends, so the wait costs no thread.
asio::awaitable<Result<int>> wait_child(pid_t pid) {
  auto executor = co_await asio::this_coro::executor;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {  // close-on-exec from the start
    asio::posix::stream_descriptor ended(executor, pidfd);
    auto [ec] = co_await ended.async_wait(asio::posix::stream_descriptor::wait_read, kAsValue);
    (void)ec;  // a failed wait falls back to polling below
  }
  asio::steady_timer pause(executor);
  for (;;) {
    auto reaped = try_reap(pid);
    if (!reaped) co_return std::move(reaped).error();
    if (*reaped) co_return **reaped;
    pause.expires_after(kReapPoll);
    co_await pause.async_wait(kAsValue);
  }
}

}  // namespace

asio::awaitable<Status> check_exe(std::string exe) {
  if (Status usable = check_c_string(exe, kErrNulInPath); !usable) co_return std::move(usable).error().context("run " + exe);
  auto pid = start_probe(exe);
  if (!pid) co_return std::move(pid).error().context("run " + exe);
  auto status = co_await wait_child(*pid);
  if (!status) co_return std::move(status).error().context("run " + exe);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) co_return ok_status();
  co_return Error(fmt::format("{} can't take over a session from this shim (handoff format {})",
                              exe, kHandoffFormat));
}

}  // namespace zelvo::handoff
