// The service around one session. `run` builds the runtime (two worker
// threads for the tasks, a blocking pool, and the calling thread for the main
// loop itself and the ticker) and drives `async_run` to its end: it prepares the runtime
// directory, creates or adopts the session, starts the socket server and the
// one-second ticker, and waits until the session is removed or its exit
// retention has passed. Called once by the entry point, on the main thread,
// with the parsed configuration.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "proto/error.h"
#include "shim/config.h"
#include "shim/runtime.h"

namespace zelvo {

namespace session {
class Session;
}

// Success once the session has been removed or its retention has passed;
// an error when start-up fails.
Status run(ShimConfig config);

// The main loop; `run` runs it on the calling thread.
asio::awaitable<Status> async_run(ShimConfig config, Runtime runtime);

// Refreshes the session at once and then once a second on a fixed schedule;
// calls that fall behind are made back to back until it has caught up. Never
// ends by itself.
asio::awaitable<void> tick(std::shared_ptr<session::Session> session);

}  // namespace zelvo
