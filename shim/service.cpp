#include "shim/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "proto/paths.h"
#include "shim/fd.h"
#include "shim/handoff_in.h"
#include "shim/handoff_out.h"
#include "shim/log.h"
#include "shim/server.h"
#include "shim/session.h"
#include "shim/sync.h"

namespace zelvo {

namespace {

using namespace std::chrono_literals;
using Listener = asio::local::stream_protocol::acceptor;

constexpr unsigned kWorkerThreads = 2;
// Spilled history is read one piece at a time per attaching client; a few
// threads cover several clients replaying at once.
constexpr unsigned kBlockingThreads = 4;
constexpr auto kTickPeriod = 1s;
constexpr auto kClosingPause = 50ms;
constexpr mode_t kSocketMode = 0600;
// The longest sleep a retention arms (a century): the clock's nanosecond
// count would overflow a few centuries ahead.
constexpr auto kLongestSleep = std::chrono::hours(24 * 365 * 100);

// An address for `path`, or an error when the path does not fit.
Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) {
    return Error(fmt::format("path must be shorter than {} bytes", sizeof addr.sun_path));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Whether a shim answers on `path`. A listener whose backlog is full
// (EAGAIN) is alive too: taking its path would leave two shims for one id.
bool shim_alive(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return false;
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  return rc == 0 || errno == EAGAIN;
}

// A socket bound to `path`, non-blocking and close-on-exec, not listening
// yet.
Result<Fd> bind_socket(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return std::move(addr).error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::last_os();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Error::last_os();
  }
  return fd;
}

struct Started {
  std::shared_ptr<session::Session> session;
  Listener listener;
};

// Hands `fd` to the runtime's I/O driver.
Result<Listener> register_listener(Fd fd, const Runtime& runtime) {
  Listener listener(runtime.io);
  std::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return Error::os(ec.value());
  fd.release();  // the listener owns it now
  return listener;
}

Result<Started> start_fresh(const ShimConfig& config, const std::filesystem::path& socket_path,
                            const Runtime& runtime) {
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) == 0) {
    if (shim_alive(socket_path)) {
      return Error(fmt::format("a shim for {} is already running", config.id));
    }
    if (::unlink(socket_path.c_str()) != 0) return Error::last_os();
  }

  const std::string bind_context = "bind " + socket_path.string();
  auto bound = bind_socket(socket_path);
  if (!bound) return std::move(bound).error().context(bind_context);
  // The mode is set before the socket listens, so no client ever meets the
  // file with its initial mode.
  if (::chmod(socket_path.c_str(), kSocketMode) != 0) return Error::last_os();
  // Linux caps the backlog at net.core.somaxconn: this asks for the most it
  // allows.
  if (::listen(bound->get(), INT_MAX) != 0) return Error::last_os().context(bind_context);
  auto listener = register_listener(std::move(*bound), runtime);
  if (!listener) return std::move(listener).error().context(bind_context);

  auto session =
      session::Session::spawn(config.id, config.opts, config.scrollback, config.spill);
  if (!session) {
    ::unlink(socket_path.c_str());
    return std::move(session).error();
  }
  log::info(log::kMain, "session started",
            {log::plain("id", config.id), log::num("pid", (*session)->pid())});
  return Started{std::move(*session), std::move(*listener)};
}

Result<Started> start_adopted(const ShimConfig& config, const Runtime& runtime) {
  const AdoptArgs& args = *config.adopt_args;
  // The command line accepts -1, which names nothing a predecessor left us.
  if (Status given = handoff::refuse_missing_fds(args); !given) return std::move(given).error();
  Fd fd(args.listen_fd);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Error::last_os();
  auto listener = register_listener(std::move(fd), runtime);
  if (!listener) return std::move(listener).error();
  // Connections made meanwhile wait in the socket's queue. No "session
  // started" here: the adoption logs its own line.
  auto session = handoff::adopt(config.id, config.scrollback, args);
  if (!session) return std::move(session).error();
  return Started{std::move(*session), std::move(*listener)};
}

std::string retention_text(ShimConfig::Seconds retention) {
  if (retention.count() == 0) return "0ns";
  return fmt::format("{}s", retention.count());
}

asio::awaitable<void> wait_removed(std::shared_ptr<sync::Notify> shutdown) {
  co_await shutdown->wait();
}

// Waits for the command's exit (or the end of the record channel), then
// for the retention time.
asio::awaitable<void> wait_retention(sync::WatchReceiver<SessionInfo> records,
                                     ShimConfig::Seconds retention, std::string id) {
  co_await server::exit_published(records);
  log::info(log::kMain, "session exited; keeping output for " + retention_text(retention),
            {log::plain("id", id)});
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  if (retention > kLongestSleep) {
    sleep.expires_after(kLongestSleep);
  } else {
    sleep.expires_after(std::chrono::duration_cast<std::chrono::seconds>(retention));
  }
  co_await sleep.async_wait(asio::use_awaitable);
}

// Opens the descriptors of `context`'s event loop (its epoll instance, the
// eventfd that wakes it, its timerfd) now, when start-up can still fail
// cleanly. Asio opens them with the first timer or socket, which for the
// main loop comes after the command has started: a shim out of descriptors
// by then could only end, and the command with it. Throws what Asio throws.
void open_event_loop(asio::io_context& context) { asio::steady_timer first(context); }

// Stores the main loop's result where `run` finds it: co_spawn cannot hand
// over a result type without a default value.
asio::awaitable<void> drive(ShimConfig config, Runtime runtime, std::optional<Status>* out) {
  *out = co_await async_run(std::move(config), runtime);
}

}  // namespace

asio::awaitable<void> tick(std::shared_ptr<session::Session> session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    session->refresh();
    // A fixed schedule: a deadline already passed fires at once, so late
    // calls are made back to back until the schedule has caught up.
    next += kTickPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// g++ 12 pairs the frame's inlined aligned_alloc with Asio's own operator
// delete for this frame and warns, though Asio frees it with the matching
// call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> async_run(ShimConfig config, Runtime runtime) {
  using namespace asio::experimental::awaitable_operators;

  if (auto made = paths::ensure_private_dir(config.runtime_dir); !made) co_return made;
  if (auto made = paths::ensure_private_dir(paths::shims_dir(config.runtime_dir)); !made) {
    co_return made;
  }
  const std::filesystem::path socket_path = paths::shim_socket(config.runtime_dir, config.id);

  auto started = config.adopt_args ? start_adopted(config, runtime)
                                   : start_fresh(config, socket_path, runtime);
  if (!started) co_return std::move(started).error();
  std::shared_ptr<session::Session> session = std::move(started->session);
  const int listen_fd = started->listener.native_handle();

  auto handoff_ctx = std::make_shared<const handoff::HandoffCtx>(handoff::HandoffCtx{
      config.id, config.runtime_dir, config.retention, config.scrollback, listen_fd});
  auto shutdown = std::make_shared<sync::Notify>();
  asio::co_spawn(runtime.io,
                 server::serve(std::move(started->listener),
                               server::Shared{session, shutdown, std::move(handoff_ctx), runtime}),
                 asio::detached);
  // The ticker runs on this thread, which has nothing else to do until the
  // session ends: its timer then wakes one thread a second, where on the
  // workers it wakes two (the one that sees the timer, and the one that takes
  // over waiting for I/O while the first runs the refresh).
  asio::co_spawn(co_await asio::this_coro::executor, tick(session), asio::detached);

  auto ended = co_await (wait_removed(shutdown) ||
                         wait_retention(session->subscribe(), config.retention, config.id));
  if (ended.index() == 0) {
    log::info(log::kMain, "session removed", {log::plain("id", config.id)});
  } else {
    log::info(log::kMain, "exit retention passed", {log::plain("id", config.id)});
  }

  ::unlink(socket_path.c_str());
  (void)session->set_spill(std::nullopt);
  asio::steady_timer pause(co_await asio::this_coro::executor, kClosingPause);
  co_await pause.async_wait(asio::use_awaitable);
  co_return ok_status();
}
#pragma GCC diagnostic pop

Status run(ShimConfig config) {
  // The runtime is stopped at the end but never destroyed: the session's
  // threads are never joined and may wake a task of this runtime at any
  // moment, which is harmless on a stopped runtime and not on one being torn
  // down. The process ends right after `run` returns.
  asio::io_context* io = nullptr;
  asio::thread_pool* blocking = nullptr;
  std::optional<asio::io_context> main_loop;
  std::vector<std::thread> workers;
  try {
    io = new asio::io_context(kWorkerThreads);
    blocking = new asio::thread_pool(kBlockingThreads);
    main_loop.emplace(1);
    open_event_loop(*io);
    open_event_loop(*main_loop);
  } catch (const std::system_error& e) {
    return Error::os(e.code().value());
  }
  auto work = asio::make_work_guard(*io);
  try {
    for (unsigned i = 0; i < kWorkerThreads; ++i) workers.emplace_back([io] { io->run(); });
  } catch (const std::system_error& e) {
    io->stop();
    for (auto& w : workers) w.join();
    return Error::os(e.code().value());
  }

  // The main loop runs here, on the calling thread; the tasks it starts run
  // on the workers.
  std::optional<Status> result;
  asio::io_context& loop = *main_loop;
  Runtime runtime{io->get_executor(), blocking->get_executor()};
  asio::co_spawn(loop, drive(std::move(config), runtime, &result),
                 [&result, &loop](std::exception_ptr failure) {
                   // The ticker never ends by itself: the main loop's end
                   // ends this thread's loop, and its destruction the ticker.
                   loop.stop();
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     result = Error(std::string("the main loop failed: ") + e.what());
                   }
                 });
  loop.run();
  main_loop.reset();

  work.reset();
  io->stop();
  for (auto& w : workers) w.join();
  // Joined, not left running: a job still in flight would otherwise meet
  // the static destructors that run once `run` has returned. Every job ends
  // within seconds.
  blocking->stop();
  blocking->join();
  return result ? std::move(*result) : Error("the main loop did not finish");
}

}  // namespace zelvo
