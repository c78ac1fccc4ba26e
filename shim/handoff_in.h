// The adopting side of the in-place update. A predecessor program replaced
// its own image with this one and left three descriptors open: the
// terminal master, the listening socket and the unlinked state file. The
// session's command still runs on that terminal and is our child, since the
// process id stayed the same. `adopt` rebuilds the session from the state
// and starts its threads on the inherited terminal.
//
// The state is a convenience, not a condition: when it cannot be read the
// session is adopted all the same, with a fresh record and no history, and
// the command carries on. The main loop calls `adopt` once at start-up,
// before the server and the ticker run, after refusing descriptor numbers
// that name nothing (`refuse_missing_fds`).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "proto/error.h"
#include "shim/ring.h"
#include "shim/config.h"
#include "shim/handoff_state.h"
#include "shim/session.h"

namespace zelvo::handoff {

// The most output re-scanned after an adoption, however large the ring.
inline constexpr uint64_t kRescanLimit = 4 << 20;

// An error naming the option of the first of the listening socket, the
// terminal and the state file whose descriptor is negative: the command line
// accepts -1, but it names no descriptor a predecessor could have left us.
Status refuse_missing_fds(const AdoptArgs& args);

// Takes over `args.pty_fd` and `args.state_fd` (closed here on every path)
// and returns the running session with generation `args.generation`.
// `scrollback` is this program's ring capacity. The only error is that of
// `Session::start`; every problem with the state ends in the fallback.
Result<std::shared_ptr<session::Session>> adopt(std::string_view id, uint64_t scrollback,
                                                const AdoptArgs& args);

// The session state rebuilt from a decoded hand-over state: the ring under
// this program's capacity, the screen redrawn from its contents, the newest
// output re-scanned, only the "InitShell" and "Bootstrapped" hooks, and no
// clients. A spill that cannot be carried on is logged and left off.
session::Inner import_state(HandoffState state, uint64_t scrollback);

// Where the scanner picks the adopted output up again: the newest boundary
// (or the ring's start without one), but never more than kRescanLimit
// before the end.
uint64_t rescan_start(const ring::Ring& ring);

}  // namespace zelvo::handoff
