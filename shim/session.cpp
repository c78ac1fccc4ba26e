// The session handle: spawning and starting a session, its three threads,
// the reader handshake, and upkeep of the published record.
#include "proto/clock.h"
#include "shim/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shim/log.h"
#include "shim/thread.h"
#include "term/check.h"

namespace zelvo::session {

namespace {

using namespace std::chrono_literals;

// Reads and writes on the terminal go through at most this much at a time.
constexpr size_t kReadLen = 65536;
// How long exit handling waits for the reader to reach the end of output.
constexpr auto kExitWaitForReader = 500ms;

}  // namespace

Inner::Inner(ring::Ring ring_, Screen screen_, SessionInfo info_)
    : ring(std::move(ring_)),
      screen(std::move(screen_)),
      info(std::move(info_)),
      last_publish(std::chrono::steady_clock::now()) {}

SessionInfo snapshot(const Inner& inner) {
  SessionInfo s = inner.info;
  s.start = inner.ring.start();
  s.end = inner.ring.end();
  s.clients.clear();
  s.clients.reserve(inner.clients.size());
  for (const auto& [id, slot] : inner.clients) s.clients.push_back(slot.desc);
  // std::string compares bytewise, a prefix first.
  std::sort(s.clients.begin(), s.clients.end(),
            [](const ClientDesc& a, const ClientDesc& b) { return a.name < b.name; });
  return s;
}

// ---- reader handshake

void ReaderCtl::park_if_paused() {
  sync::MutexLock lock(mutex_);
  if (pauses_ == 0) return;
  parked_ = true;
  cv_.notify_all();
  cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return pauses_ == 0; });
  parked_ = false;
}

Result<bool> ReaderCtl::wait_output(int fd) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(waits, 2, -1) < 0) return Error::last_os();
  if (waits[0].revents & POLLNVAL) return Error::os(EBADF);
  if (waits[1].revents & POLLIN) {
    // Consumed before the reader looks at its pause count again, so a
    // request made after that look finds the descriptor signalled anew.
    uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
  }
  return waits[0].revents != 0;
}

bool ReaderCtl::pause(std::chrono::milliseconds limit) {
  sync::MutexLock lock(mutex_);
  ++pauses_;
  const uint64_t one = 1;
  // Only a full counter (never reached) refuses the write; the reader is
  // awake then anyway.
  (void)!::write(wake_.get(), &one, sizeof one);
  cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mutex_) { return parked_ || finished_; });
  return parked_ && !finished_;
}

void ReaderCtl::resume() {
  {
    sync::MutexLock lock(mutex_);
    if (pauses_ == 0 || --pauses_ != 0) return;
  }
  cv_.notify_all();
}

void ReaderCtl::finish() {
  {
    sync::MutexLock lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool ReaderCtl::wait_finished(std::chrono::milliseconds limit) {
  sync::MutexLock lock(mutex_);
  return cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mutex_) { return finished_; });
}

// ---- start-up

Result<std::shared_ptr<Session>> Session::spawn(std::string_view id, const CreateOpts& opts,
                                                size_t scrollback,
                                                const std::optional<SpillConfig>& spill_config) {
  auto pair = pty::open(opts.size);
  if (!pair) return std::move(pair).error();
  auto launch = pty::plan(id, opts, pty::current_environment());
  if (!launch) return std::move(launch).error();
  auto pid = pty::spawn(*launch, pair->subsidiary.get());
  if (!pid) return std::move(pid).error();
  pair->subsidiary.reset();

  uint64_t now = now_ms();
  SessionInfo info;
  info.id = std::string(id);
  info.name = opts.name;
  info.cwd = launch->cwd;
  info.command = std::move(launch->command);
  info.pid = *pid;
  info.state = SessionState::Running{};
  info.created_ms = info.last_output_ms = info.last_input_ms = now;
  info.size = opts.size;
  info.meta = opts.meta;

  Inner inner(ring::Ring(scrollback), Screen(opts.size.rows, opts.size.cols),
              std::move(info));
  if (spill_config) {
    auto spill = spill::Spill::create(*spill_config, id);
    if (spill) {
      inner.spill = std::move(*spill);
    } else {
      log::warn(log::kSession,
                "spill-to-disk is off for this session: " + spill.error().to_string(),
                {log::quoted("id", id)});
    }
  }
  return start(std::move(pair->master), *pid, std::move(inner), 0);
}

Session::Session(Fd master, uint32_t pid, Inner inner, uint32_t generation,
                 sync::Sender<Bytes> input_tx, Fd reader_wake)
    : input_tx_(std::move(input_tx)),
      pending_input_(std::make_shared<std::atomic<size_t>>(0)),
      info_tx_(snapshot(inner)),
      inner_(std::move(inner)),
      master_(std::move(master)),
      process_(pty::ProcessRef::open(pid)),
      generation_(generation),
      reader_ctl_(std::move(reader_wake)) {}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::start(Fd master, uint32_t pid, Inner inner,
                                                uint32_t generation) {
  auto reader_fd = pty::dup_cloexec(master.get());
  if (!reader_fd) return std::move(reader_fd).error();
  auto writer_fd = pty::dup_cloexec(master.get());
  if (!writer_fd) return std::move(writer_fd).error();
  Fd reader_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reader_wake) return Error::last_os().context("eventfd");

  // The process reference is opened here, before "child-wait" can reap the
  // command, so it can never point at a recycled pid.
  auto [input_tx, input_rx] = sync::make_queue<Bytes>(sync::kUnbounded);
  std::shared_ptr<Session> self(
      new Session(std::move(master), pid, std::move(inner), generation, std::move(input_tx),
                  std::move(reader_wake)));

  Status started = start_thread(
      "pty-writer", [rx = std::move(input_rx), pending = self->pending_input_,
                     fd = std::move(*writer_fd)]() mutable {
        run_writer(std::move(rx), std::move(pending), std::move(fd));
      });
  if (!started) return std::move(started).error();
  started = start_thread("pty-reader", [self, fd = std::move(*reader_fd)]() mutable {
    run_reader(std::move(self), std::move(fd));
  });
  if (!started) return std::move(started).error();
  started = start_thread("child-wait", [self]() mutable { run_child_wait(std::move(self)); });
  if (!started) return std::move(started).error();
  return self;
}

// ---- threads

void Session::run_writer(sync::Receiver<Bytes> input,
                         std::shared_ptr<std::atomic<size_t>> pending, Fd fd) {
  // Ends when the last session handle is gone (the queue closes). Once a
  // write has failed the terminal takes nothing more, but input is still
  // taken off the queue and counted out, so that nothing waits for bytes
  // that can never be written.
  bool writable = true;
  while (auto chunk = input.receive_blocking()) {
    if (writable) writable = write_all(fd.get(), *chunk).ok();
    const size_t was_pending = pending->fetch_sub(1);
    ZELVO_CHECK(was_pending > 0);
  }
}

void Session::run_reader(std::shared_ptr<Session> self, Fd fd) {
  std::vector<uint8_t> buf(kReadLen);
  while (true) {
    self->reader_ctl_.park_if_paused();
    auto ready = self->reader_ctl_.wait_output(fd.get());
    if (!ready) {
      if (ready.error().os_error() == EINTR) continue;
      break;
    }
    if (!*ready) continue;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 or an error (EIO once the last holder of the subsidiary side closed
    // it) is the end of output.
    if (n <= 0) break;
    self->on_output(std::span(buf.data(), static_cast<size_t>(n)));
  }
  self->reader_ctl_.finish();
}

void Session::run_child_wait(std::shared_ptr<Session> self) {
  int status = 0;
  pid_t pid = static_cast<pid_t>(self->pid());
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
  if (r == pid) {
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) signal = WTERMSIG(status);
  }
  self->on_exit(code, signal);
}

// ---- record upkeep

void Session::publish(const Locked& inner) {
  inner->last_publish = std::chrono::steady_clock::now();
  inner->dirty = false;
  info_tx_.send(snapshot(*inner));
}

SessionInfo Session::info() {
  sync::MutexLock lock(mutex_);
  return snapshot(inner_);
}

sync::WatchReceiver<SessionInfo> Session::subscribe() { return info_tx_.subscribe(); }

bool Session::is_running() {
  sync::MutexLock lock(mutex_);
  return inner_.info.state.get<SessionState::Running>() != nullptr;
}

Status Session::kill(int32_t signal) {
  if (!is_running()) return ok_status();
  // Signalled without the lock; a command that exits in between makes this
  // fail with ESRCH, never reach another process.
  Status sent = process_.signal(signal);
  if (!sent) return std::move(sent).error().context("kill");
  return ok_status();
}

void Session::refresh() {
  Locked inner(*this);
  std::optional<std::string> foreground = pty::foreground_program(master_.get(), pid());
  if (foreground != inner->info.foreground || inner->dirty) {
    inner->info.foreground = std::move(foreground);
    publish(inner);
  }
}

void Session::on_exit(std::optional<int32_t> code, std::optional<int32_t> signal) {
  // Give the reader a moment to hand over the command's last output, without
  // the session lock, so the exit is recorded after it.
  reader_ctl_.wait_finished(kExitWaitForReader);
  Locked inner(*this);
  inner->info.state = SessionState::Exited{code, signal, now_ms()};
  for (auto& [id, slot] : inner->clients) {
    // A full or closed queue loses the message and nothing else.
    slot.tx.try_send(ShimMsg::Exited{code, signal});
  }
  publish(inner);
}

}  // namespace zelvo::session
