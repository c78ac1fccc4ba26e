// The server of the session socket. `serve` accepts connections, admits only
// peers running as our own user, and gives each admitted connection a task
// of its own on its own strand, which reads exactly one request and serves
// it: one reply for most requests, a stream of records for Subscribe, the
// attached-client protocol for Attach. Nothing is shared between
// connections but the session handle, the shutdown notification and the
// hand-over context; there is no limit on connections and no time-out.
//
// The main loop starts `serve` once as a detached task on the runtime's
// worker threads; it runs until the runtime stops.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "proto/error.h"
#include "proto/frame.h"
#include "shim/handoff_out.h"
#include "shim/runtime.h"
#include "shim/session.h"
#include "shim/sync.h"

namespace zelvo::server {

// The most data bytes one replayed Output message carries.
inline constexpr size_t kReplayChunk = 65536;
// Values an attached client's input may queue ahead of the session.
inline constexpr size_t kInputQueueLen = 64;
// Typed bytes those values may hold together, so that a client's paste
// waits in the kernel's socket buffers rather than in a connection's queue.
// A bound of each connection, apart from the session's own backlog
// (`session::kInputBacklog`).
inline constexpr size_t kInputQueueBytes = 1 << 20;

// One step of stopping the command: a signal, then up to `wait` for its
// exit to be published.
struct StopStep {
  int signal;
  std::chrono::milliseconds wait;
};
// How Remove stops the command: a hang-up first, a kill only for a command
// that outlives it.
inline constexpr StopStep kRemoveSteps[] = {{SIGHUP, std::chrono::seconds(3)},
                                            {SIGKILL, std::chrono::seconds(2)}};

// What every connection shares; each connection holds its own copy.
struct Shared {
  std::shared_ptr<session::Session> session;
  // Signalled once a Remove has been answered; the main loop waits on it.
  std::shared_ptr<sync::Notify> shutdown;
  std::shared_ptr<const handoff::HandoffCtx> handoff;
  Runtime runtime;
  // Set from a hand-over request's probe until its hand-over has failed (a
  // successful one never returns): one at a time, a second is refused.
  std::shared_ptr<std::atomic<bool>> handing_over = std::make_shared<std::atomic<bool>>(false);
  // The schedule Remove follows; only tests shorten it.
  std::span<const StopStep> remove_steps = kRemoveSteps;
};

// Accepts connections on `listener` (non-blocking, registered with the
// runtime) forever.
asio::awaitable<void> serve(asio::local::stream_protocol::acceptor listener, Shared shared);

// Serves one admitted connection from its first byte to its close. An error
// is what ended the connection abnormally; the caller logs it.
asio::awaitable<Status> handle(std::shared_ptr<frame::Socket> socket, Shared shared);

// Writes `message` as one frame. Not a coroutine: the message is encoded
// before this returns. Callers build messages as named values before they
// await this: g++ 12 destroys a braced aggregate temporary inside a co_await
// expression twice.
asio::awaitable<Status> send_msg(frame::Socket& socket, const ShimMsg& message);

// Waits until a published record shows the command's exit: true; false when
// the channel closes first.
asio::awaitable<bool> exit_published(sync::WatchReceiver<SessionInfo>& records);

// Stops the session's command by `steps` (`kRemoveSteps`: SIGHUP and up to
// 3 s for its exit to be published, then SIGKILL and up to 2 s more).
// Returns when the exit was published or every wait ran out; sends nothing
// once the command has exited.
asio::awaitable<void> remove(std::shared_ptr<session::Session> session,
                             std::span<const StopStep> steps);

// Serves an attached client after `Session::attach`: the replay, then the
// live loop; the client is detached from the session however it ends. The
// socket is shared with the client's input reader, which may outlive this
// call by a little.
asio::awaitable<Status> serve_attached(std::shared_ptr<frame::Socket> socket,
                                       std::shared_ptr<session::Session> session,
                                       session::Attachment attachment, Runtime runtime);

}  // namespace zelvo::server
