// The in-place update of the running session to a newer program: the
// candidate's probe. Before anything is handed over, the candidate program
// must say that it reads the state format this program writes. The state
// format is in handoff_state.h, the handing side in handoff_out.h and the
// adopting side in handoff_in.h.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/error.h"
#include "shim/handoff_state.h"

namespace zelvo::handoff {

// Runs `exe --accepts-handoff <kHandoffFormat>` with its standard streams on
// the null device and our environment and working directory, and waits for
// it without a time limit and without blocking a thread. Success only for a
// normal exit with status 0. Errors: "run <exe>: <cause>" when it cannot be
// started or waited for (a path holding a NUL byte cannot be started);
// "<exe> can't take over a session from this shim (handoff format 2)" for
// any other end.
asio::awaitable<Status> check_exe(std::string exe);

}  // namespace zelvo::handoff
