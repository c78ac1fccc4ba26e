#include "shim/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "proto/build_id.h"
#include "proto/paths.h"
#include "shim/fd.h"
#include "shim/handoff_probe.h"
#include "shim/handoff_out.h"
#include "shim/log.h"

namespace zelvo::server {

namespace {

using namespace std::chrono_literals;
using Listener = asio::local::stream_protocol::acceptor;

// The pause after a failed accept, so that a persistent failure (out of
// descriptors) does not spin.
constexpr auto kAcceptPause = 50ms;
// The most a subscriber's stop signal is read for before its socket closes.
constexpr size_t kMaxDiscard = 64 << 10;

// The next pending connection: close-on-exec and non-blocking from the
// start (nothing but the master, the listening socket and the state file may
// outlive an in-place update), or an invalid Fd when none is pending after
// all.
Result<Fd> accept_one(int listen_fd) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fd();
    return Error::last_os();
  }
}

// The peer's credentials, or the reason they could not be read, in the
// form the rejection line shows.
struct Peer {
  bool ours = false;
  std::string described;
};

Peer check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    return {false, fmt::format("Err(Os {{ code: {}, message: {} }})", err,
                               log::quote(std::strerror(err)))};
  }
  return {cred.uid == paths::uid(),
          fmt::format("Ok(UCred {{ pid: Some({}), uid: {}, gid: {} }})", cred.pid, cred.uid,
                      cred.gid)};
}

// The next pending connection, admitted and registered on a strand of its
// own, so that its input reader and its writes never run at the same time.
// Nothing when none was pending after all or the peer was turned away.
Result<std::shared_ptr<frame::Socket>> admit_next(Listener& listener,
                                                  const asio::any_io_executor& io) {
  auto accepted = accept_one(listener.native_handle());
  if (!accepted) return std::move(accepted).error();
  if (!accepted->valid()) return std::shared_ptr<frame::Socket>();
  Peer peer = check_peer(accepted->get());
  if (!peer.ours) {
    log::warn(log::kServer, "rejecting connection from " + peer.described);
    return std::shared_ptr<frame::Socket>();  // closed unread
  }
  auto socket = std::make_shared<frame::Socket>(asio::make_strand(io));
  std::error_code ec;
  socket->assign(asio::local::stream_protocol(), accepted->get(), ec);
  if (ec) return Error::os(ec.value());
  accepted->release();
  return socket;
}

asio::awaitable<void> run_connection(std::shared_ptr<frame::Socket> socket, Shared shared) {
  Status done = co_await handle(std::move(socket), std::move(shared));
  if (!done) log::debug(log::kServer, "connection ended: " + done.error().to_string());
}

// Whether the client has sent something, ended its stream or failed: a
// read would not wait.
bool readable_now(frame::Socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Reads and drops what the client has sent, so that closing the socket ends
// the stream in order: a socket closed with unread data makes the kernel
// reset the connection instead. Bounded, so a client that keeps sending
// cannot hold the task here.
void discard_readable(frame::Socket& socket) {
  uint8_t buf[4096];
  for (size_t total = 0; total < kMaxDiscard;) {
    ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

// Streams the newest record after every publication until the client sends
// a byte, ends its stream, or the channel closes. Waiting for readability
// takes nothing from the socket, so the client's signal cannot be lost
// when a publication wins the race.
asio::awaitable<Status> watch_info(frame::Socket& socket, session::Session& session) {
  using namespace asio::experimental::awaitable_operators;
  auto records = session.subscribe();
  for (;;) {
    ShimMsg update = ShimMsg::Update{records.latest()};
    Status sent = co_await send_msg(socket, update);
    if (!sent) co_return sent;
    for (;;) {
      auto woke = co_await (records.changed() ||
                            socket.async_wait(frame::Socket::wait_read, kAsValue));
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) co_return ok_status();
        break;
      }
      // The reactor may report readiness that is already gone: the edge of
      // the request itself, read before this wait began, can arrive late.
      // Only a socket that is readable now ends the subscription.
      auto [ec] = std::get<1>(woke);
      if (ec || readable_now(socket)) {
        discard_readable(socket);
        co_return ok_status();
      }
    }
    // A client that signalled the end meanwhile gets no further record.
    if (readable_now(socket)) {
      discard_readable(socket);
      co_return ok_status();
    }
  }
}

// The claim of the one hand-over a session may have in progress, given up
// on every way out of the request that took it (a successful hand-over
// never gets there).
class HandOverClaim {
 public:
  explicit HandOverClaim(std::shared_ptr<std::atomic<bool>> flag) {
    bool free = false;
    if (flag->compare_exchange_strong(free, true)) flag_ = std::move(flag);
  }
  ~HandOverClaim() {
    if (flag_) flag_->store(false);
  }
  HandOverClaim(const HandOverClaim&) = delete;
  HandOverClaim& operator=(const HandOverClaim&) = delete;

  bool held() const { return flag_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The refusal of a hand-over request, or nothing when the candidate may
// take the session over. `claim` is taken here, once the path and the
// session allow a hand-over at all.
asio::awaitable<std::optional<std::string>> refuse_hand_over(const std::string& exe,
                                                             const Shared& shared,
                                                             std::optional<HandOverClaim>& claim) {
  if (exe.empty() || exe.front() != '/') co_return "not a program path: " + log::quote(exe);
  if (!shared.session->is_running()) co_return std::string("the session has exited");
  // Two hand-overs at once would each freeze the session for the other.
  claim.emplace(shared.handing_over);
  if (!claim->held()) co_return std::string("the session is already being handed over");
  Status accepted = co_await handoff::check_exe(exe);
  if (!accepted) co_return accepted.error().to_string();
  co_return std::nullopt;
}

// The hand-over itself, on the blocking pool: it blocks on the reader's
// handshake, the session lock and short sleeps. Returns only when it failed,
// with the error's chain (the job's result must have a default value).
asio::awaitable<std::string> hand_off_job(std::shared_ptr<session::Session> session,
                                          std::shared_ptr<const handoff::HandoffCtx> ctx,
                                          std::string exe) {
  co_return handoff::hand_off(std::move(session), std::move(ctx), std::move(exe)).to_string();
}

asio::awaitable<Status> hand_over(frame::Socket& socket, const Shared& shared,
                                  const std::string& exe) {
  std::optional<HandOverClaim> claim;
  std::optional<std::string> refused = co_await refuse_hand_over(exe, shared, claim);
  // Given up before the refusal is sent, so that the client may ask again
  // at once.
  if (refused) claim.reset();
  ShimMsg answer = refused ? ShimMsg(ShimMsg::Error{*refused}) : ShimMsg(ShimMsg::Ok{});
  Status sent = co_await send_msg(socket, answer);
  if (!sent || refused) co_return sent;
  std::error_code ignored;
  socket.shutdown(frame::Socket::shutdown_send, ignored);
  // On success the process image is replaced inside the job and nothing
  // after this runs; the requester has its Ok either way.
  std::string failed;
  try {
    std::string why = co_await asio::co_spawn(
        shared.runtime.blocking, hand_off_job(shared.session, shared.handoff, exe),
        asio::use_awaitable);
    failed = "in-place update failed; keeping the session here: " + why;
  } catch (const std::exception& e) {
    failed = std::string("in-place update failed: ") + e.what();
  }
  // Given up before the failure is told, so that whoever reads it may try
  // again at once.
  claim.reset();
  log::warn(log::kServer, failed);
  co_return ok_status();
}

asio::awaitable<Status> remove_and_answer(frame::Socket& socket, const Shared& shared) {
  co_await remove(shared.session, shared.remove_steps);
  const ShimMsg ok = ShimMsg::Ok{};
  Status sent = co_await send_msg(socket, ok);
  // Only a client that got its answer ends the shim.
  if (sent) shared.shutdown->notify_one();
  co_return sent;
}

// The one reply of a request that is answered at once; nothing for the
// requests that take longer.
std::optional<ShimMsg> answer_at_once(session::Session& session, ShimRequest& request) {
  auto ok_or_error = [](const Status& status) -> ShimMsg {
    if (status) return ShimMsg::Ok{};
    return ShimMsg::Error{status.error().to_string()};
  };
  if (request.get<ShimRequest::Info>()) return ShimMsg::Info{session.info()};
  if (auto* kill = request.get<ShimRequest::Kill>()) return ok_or_error(session.kill(kill->signal));
  if (auto* set_meta = request.get<ShimRequest::SetMeta>()) {
    session.set_meta(std::move(set_meta->update));
    return ShimMsg::Ok{};
  }
  if (auto* trim = request.get<ShimRequest::Trim>()) {
    session.trim(trim->keep);
    return ShimMsg::Ok{};
  }
  if (request.get<ShimRequest::Version>()) {
    return ShimMsg::Version{kBuildId, handoff::kHandoffFormat, session.generation()};
  }
  if (auto* set_spill = request.get<ShimRequest::SetSpill>()) {
    return ok_or_error(session.set_spill(std::move(set_spill->config)));
  }
  return std::nullopt;
}

asio::awaitable<Status> dispatch(std::shared_ptr<frame::Socket>& socket, ShimRequest& request,
                                 const Shared& shared) {
  if (std::optional<ShimMsg> answer = answer_at_once(*shared.session, request)) {
    Status sent = co_await send_msg(*socket, *answer);
    co_return sent;
  }
  Status served = ok_status();
  if (request.get<ShimRequest::Subscribe>()) {
    served = co_await watch_info(*socket, *shared.session);
  } else if (auto* attach = request.get<ShimRequest::Attach>()) {
    // A repaint waits for the screen to catch up with the output and draw
    // itself, which a storm of output can make long: only this connection
    // waits, holding no thread.
    session::Attachment attachment = co_await session::Session::attach_async(
        shared.session, std::move(attach->desc), attach->mode, attach->size);
    served = co_await serve_attached(socket, shared.session, std::move(attachment), shared.runtime);
  } else if (request.get<ShimRequest::Remove>()) {
    served = co_await remove_and_answer(*socket, shared);
  } else if (auto* handoff = request.get<ShimRequest::Handoff>()) {
    served = co_await hand_over(*socket, shared, handoff->exe);
  }
  co_return served;
}

}  // namespace

asio::awaitable<Status> send_msg(frame::Socket& socket, const ShimMsg& message) {
  return frame::write_frame(socket, message);
}

asio::awaitable<bool> exit_published(sync::WatchReceiver<SessionInfo>& records) {
  // Awaited into a name, never inside the condition: g++ 12 miscompiles a
  // coroutine with a co_await in an if or while condition.
  bool open = true;
  while (open && records.latest().state.get<SessionState::Running>()) {
    open = co_await records.changed();
  }
  co_return open;
}

asio::awaitable<void> serve(Listener listener, Shared shared) {
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    auto [ec] = co_await listener.async_wait(Listener::wait_read, kAsValue);
    auto connection = ec ? Result<std::shared_ptr<frame::Socket>>(Error::os(ec.value()))
                         : admit_next(listener, shared.runtime.io);
    if (!connection) {
      log::warn(log::kServer, "accept failed: " + connection.error().to_string());
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(kAsValue);
      continue;
    }
    if (!*connection) continue;
    auto executor = (*connection)->get_executor();
    asio::co_spawn(executor, run_connection(std::move(*connection), shared), asio::detached);
  }
}

asio::awaitable<Status> handle(std::shared_ptr<frame::Socket> socket, Shared shared) {
  auto request = co_await frame::read_frame<ShimRequest>(*socket);
  if (!request) co_return std::move(request).error();
  // The stream ended before a whole length: a quiet end.
  if (!*request) co_return ok_status();
  Status served = co_await dispatch(socket, **request, shared);
  // The peer sees the end of the stream now, even while an attached client's
  // input reader still holds the socket for a moment.
  std::error_code ignored;
  socket->shutdown(frame::Socket::shutdown_send, ignored);
  co_return served;
}

asio::awaitable<void> remove(std::shared_ptr<session::Session> session,
                             std::span<const StopStep> steps) {
  using namespace asio::experimental::awaitable_operators;
  auto records = session->subscribe();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (const StopStep& step : steps) {
    if (!session->is_running()) co_return;
    (void)session->kill(step.signal);
    timer.expires_after(step.wait);
    auto ended = co_await (exit_published(records) || timer.async_wait(kAsValue));
    if (ended.index() == 0 && std::get<0>(ended)) co_return;
  }
}

}  // namespace zelvo::server
