// The in-place update of the running session to a newer program. For now
// only the candidate's probe: before anything is handed over, the candidate
// program must say that it reads the state format this program writes.
#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/error.h"

namespace zelvo::handoff {

// The hand-over state format this program writes.
inline constexpr uint32_t HANDOFF_FORMAT = 2;

// Runs `exe --accepts-handoff <HANDOFF_FORMAT>` with its standard streams on
// the null device and our environment and working directory, and waits for
// it without a time limit and without blocking a thread. Success only for a
// normal exit with status 0. Errors: "run <exe>: <cause>" when it cannot be
// started or waited for; "<exe> can't take over a session from this shim
// (handoff format 2)" for any other end.
asio::awaitable<Status> check_exe(std::string exe);

}  // namespace zelvo::handoff
