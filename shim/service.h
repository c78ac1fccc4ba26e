// The service around one session. `run` builds the runtime (two worker
// threads for the tasks, a blocking pool, and the calling thread for the main
// loop itself and the ticker) and drives `async_run` to its end: it prepares the runtime
// directory, creates or adopts the session, starts the socket server and the
// one-second ticker, and waits until the session is removed or its exit
// retention has passed. Called once by the entry point, on the main thread,
// with the parsed configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "proto/error.h"
#include "shim/config.h"

namespace zelvo {

namespace session {
class Session;
}

// What the server needs to hand the session over to a successor program.
// Built once by the main loop and never changed afterwards, so it is shared
// read-only.
struct HandoffCtx {
  std::string id;
  std::filesystem::path runtime_dir;
  ShimConfig::Seconds retention{0};
  uint64_t scrollback = 0;
  int32_t listen_fd = -1;  // the listening session socket
};

// The executors of the runtime: `io` runs every task on the worker threads;
// `blocking` is the pool for work that blocks a thread (reads of spilled
// output, the hand-over).
struct Runtime {
  asio::any_io_executor io;
  asio::thread_pool::executor_type blocking;
};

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
