// The executors of the runtime that `run` builds: the server's connections
// run on `io` and put work that blocks a thread on `blocking`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace zelvo {

// `io` runs every task on the worker threads; `blocking` is the pool for
// work that blocks a thread (reads of spilled output, the hand-over).
struct Runtime {
  asio::any_io_executor io;
  asio::thread_pool::executor_type blocking;
};

}  // namespace zelvo
