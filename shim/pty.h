// The pseudo-terminal and the session command's process, in plain system
// calls. `open` makes a terminal pair; `plan` works out how the command is to
// run (program, argument zero, working directory, environment); `spawn` starts
// it as the leader of a new session whose controlling terminal and standard
// streams are the subsidiary side. The caller owns every descriptor returned
// and must reap the child itself (waitpid); `spawn` only reaps a child whose
// set-up or exec failed. `ProcessRef` signals the command without ever
// reaching a process that merely inherited its recycled pid.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/error.h"
#include "proto/types.h"
#include "shim/fd.h"

namespace zelvo::pty {

// Both sides are close-on-exec and numbered 3 or above.
struct Pair {
  Fd master;
  Fd subsidiary;
};

// Opens a pair at `size`, each dimension raised to 1 when it is 0.
// Errors carry the context "openpty".
Result<Pair> open(Size size);

// An environment as NAME, value pairs in the order given.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The shim's own environment, in the order the process holds it.
EnvList current_environment();

// How the session's command is to be started.
struct Launch {
  std::string program;            // path handed to exec
  std::vector<std::string> argv;  // argument zero first
  std::string cwd;                // valid UTF-8: the record shows it as it is
  std::map<std::string, std::string> env;  // later settings already applied
  std::vector<std::string> command;        // the session record's command list
};

// Chooses program, arguments, working directory and environment for session
// `id` from `opts` and the shim's environment `own_env`. The program,
// arguments and directory keep their real bytes; `command` is valid UTF-8
// (a shell path that is not becomes text with U+FFFD in it). Fails (context
// "spawn command") when a program name is not found in PATH, and when an
// argument, the directory or an environment entry holds a NUL byte, or a
// variable name holds "=", so that nothing runs from a cut string.
Result<Launch> plan(std::string_view id, const CreateOpts& opts, const EnvList& own_env);

// Starts `launch` on the terminal whose subsidiary side is `subsidiary` and
// returns the child's pid. In the child every signal disposition the shim may
// have changed is reset (SIGPIPE included: an ignored disposition would
// survive exec and break pipelines), the signal mask is emptied and every
// descriptor except the standard streams is closed. A failure in the child
// before or at exec comes back here with its errno. Errors carry the context
// "spawn command".
Result<uint32_t> spawn(const Launch& launch, int subsidiary);

// A copy of `fd`, close-on-exec, at the lowest free number from 3 up.
// Errors carry the context "dup".
Result<Fd> dup_cloexec(int fd);

// Sets the terminal's window size; the result is ignored by every caller.
void set_window_size(int master, Size size);

// The name of the program in the terminal's foreground, when that is not
// the session's command `pid` itself: "/proc/<pgrp>/comm" without trailing
// white space, as valid UTF-8 (invalid bytes become U+FFFD). Absent on any
// failure.
std::optional<std::string> foreground_program(int master, uint32_t pid);

// A reference to one process that survives its reaping: signals go through
// a pidfd, so once the process has been reaped they fail with ESRCH instead
// of reaching whoever got the pid next. Must be opened while the process is
// known not to be reaped (before its waiter starts). Without pidfd support
// in the kernel it falls back to the plain pid.
class ProcessRef {
 public:
  static ProcessRef open(uint32_t pid);
  uint32_t pid() const { return pid_; }
  // Errors are the system's, without a context.
  Status signal(int sig) const;

 private:
  uint32_t pid_ = 0;
  Fd pidfd_;
};

}  // namespace zelvo::pty
