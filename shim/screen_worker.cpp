#include "shim/screen_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <utility>
#include <variant>

#include "shim/mutex.h"
#include "shim/thread_annotations.h"

namespace zelvo {

namespace {

struct Resize {
  uint16_t rows;
  uint16_t cols;
};

// Closed by its destructor: with the state in it, or without when there is
// none or the operation is dropped.
using Repaint = sync::Sender<Bytes>;

// What the thread does next, in the order handed over.
using Op = std::variant<StreamBytes::Run, Resize, Repaint>;

void send_alternate_state(const Screen& screen, Repaint& repaint) {
  if (screen.alternate_screen()) repaint.try_send(screen.state_formatted());
}

}  // namespace

struct ScreenWorker::Shared {
  explicit Shared(Screen s) : screen(std::move(s)) {}

  // The thread takes the operation at the front of the queue, carries it
  // out and then counts it out; callers touch the screen only once
  // `unfinished` is 0. So the screen is not guarded by `mutex`: the count
  // hands it over, and whoever holds it works on it without the lock.
  Screen screen;

  sync::Mutex mutex;
  // To the thread: operations are waiting, or it is to stop.
  std::condition_variable to_thread;
  // To callers: the thread has carried out an operation.
  std::condition_variable to_callers;
  std::deque<Op> queue GUARDED_BY(mutex);
  // Operations queued or being carried out.
  size_t unfinished GUARDED_BY(mutex) = 0;
  // Bytes of the chunks among them.
  size_t queued_bytes GUARDED_BY(mutex) = 0;
  // The thread sleeps and no one has woken it yet.
  bool thread_waits GUARDED_BY(mutex) = false;
  int callers_wait GUARDED_BY(mutex) = 0;
  bool stop GUARDED_BY(mutex) = false;

  // Whether the caller is to notify `to_thread`: once per sleep.
  bool take_wake() REQUIRES(mutex) { return std::exchange(thread_waits, false); }

  // Waits until `done` (a lambda run under the lock) holds; a sleeping
  // thread is woken for what is queued below `kWakeBytes`, and told to wake
  // the caller.
  template <class Done>
  void wait_for(sync::MutexLock& lock, Done done) REQUIRES(mutex) {
    if (done()) return;
    if (take_wake()) to_thread.notify_one();
    ++callers_wait;
    to_callers.wait(lock.native(), done);
    --callers_wait;
  }
  // Waits until the screen has carried out everything queued.
  void drain(sync::MutexLock& lock) REQUIRES(mutex) {
    wait_for(lock, [this]() REQUIRES(mutex) { return unfinished == 0; });
  }
  // A stopped thread takes nothing more: no room to wait for.
  void wait_for_room(sync::MutexLock& lock) REQUIRES(mutex) {
    wait_for(lock, [this]() REQUIRES(mutex) { return stop || queued_bytes < kQueueLimit; });
  }

  // Queues `op`, a chunk of `bytes` first waiting for room; wakes a
  // sleeping thread for an `urgent` one, which someone waits for, or once
  // enough is queued.
  void hand_over(Op op, size_t bytes, bool urgent) EXCLUDES(mutex) {
    sync::MutexLock lock(mutex);
    if (bytes > 0) wait_for_room(lock);
    ++unfinished;
    queued_bytes += bytes;
    queue.push_back(std::move(op));
    const bool wake = (urgent || queued_bytes >= kWakeBytes) && take_wake();
    lock.unlock();
    if (wake) to_thread.notify_one();
  }
};

void ScreenWorker::Room::wait() const {
  if (!shared_) return;
  Shared& shared = *shared_;
  sync::MutexLock lock(shared.mutex);
  shared.wait_for_room(lock);
}

ScreenWorker::ScreenWorker(Screen screen)
    : rows_(screen.rows()), cols_(screen.cols()) {
  shared_ = std::make_shared<Shared>(std::move(screen));
}

ScreenWorker::~ScreenWorker() { stop(); }

ScreenWorker::ScreenWorker(ScreenWorker&&) noexcept = default;

ScreenWorker& ScreenWorker::operator=(ScreenWorker&& other) noexcept {
  if (this == &other) return *this;
  stop();
  shared_ = std::move(other.shared_);
  thread_ = std::move(other.thread_);
  thread_failed_ = other.thread_failed_;
  rows_ = other.rows_;
  cols_ = other.cols_;
  return *this;
}

void ScreenWorker::stop() {
  if (!thread_.joinable()) return;
  Shared& shared = *shared_;
  {
    sync::MutexLock lock(shared.mutex);
    shared.stop = true;
  }
  shared.to_thread.notify_one();
  // A reader waiting for room waits no more.
  shared.to_callers.notify_all();
  thread_.join();
  // Whoever waits for a repaint still queued learns it will not come.
  sync::MutexLock lock(shared.mutex);
  shared.queue.clear();
}

void ScreenWorker::run(Shared& shared) {
  sync::MutexLock lock(shared.mutex);
  for (;;) {
    if (shared.queue.empty() && !shared.stop) {
      shared.thread_waits = true;
      shared.to_thread.wait(lock.native(), [&shared]() REQUIRES(shared.mutex) {
        return shared.stop || !shared.queue.empty();
      });
      shared.thread_waits = false;
    }
    if (shared.stop) return;
    Op op = std::move(shared.queue.front());
    shared.queue.pop_front();
    lock.unlock();
    size_t modelled = 0;
    if (auto* chunk = std::get_if<StreamBytes::Run>(&op)) {
      shared.screen.feed(chunk->bytes);
      modelled = chunk->bytes.size();
    } else if (const auto* size = std::get_if<Resize>(&op)) {
      shared.screen.set_size(size->rows, size->cols);
    } else {
      send_alternate_state(shared.screen, std::get<Repaint>(op));
    }
    // A ring block may go back to its pool here: not under the queue lock.
    op = Resize{};
    lock.lock();
    --shared.unfinished;
    shared.queued_bytes -= modelled;
    if (shared.callers_wait > 0) shared.to_callers.notify_all();
  }
}

bool ScreenWorker::start_thread() {
  if (thread_.joinable()) return true;
  if (thread_failed_) return false;
  Shared& shared = *shared_;
  try {
    thread_ = std::thread([&shared] { run(shared); });
    ::pthread_setname_np(thread_.native_handle(), "screen");
  } catch (const std::system_error&) {
    thread_failed_ = true;
  }
  return !thread_failed_;
}

void ScreenWorker::feed(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!start_thread()) {
    shared_->screen.feed(bytes);
    return;
  }
  auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
  const std::span<const uint8_t> view(*copy);
  shared_->hand_over(StreamBytes::Run{std::move(copy), view}, view.size(), false);
}

void ScreenWorker::feed(const StreamBytes& bytes) {
  const auto flat = bytes.flat();
  if (!flat) {
    feed(bytes.copy());
    return;
  }
  if (flat->empty()) return;
  if (!start_thread()) {
    shared_->screen.feed(*flat);
    return;
  }
  shared_->hand_over(bytes.runs().front(), flat->size(), false);
}

ScreenWorker::Room ScreenWorker::room() const {
  Room r;
  r.shared_ = shared_;
  return r;
}

void ScreenWorker::set_size(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  Shared& shared = *shared_;
  if (!thread_.joinable()) {
    shared.screen.set_size(rows, cols);
    return;
  }
  // In line with the chunks; a thread asleep takes it with them.
  shared.hand_over(Resize{rows, cols}, 0, false);
}

sync::Receiver<Bytes> ScreenWorker::alternate_state_later() {
  auto [repaint, result] = sync::make_queue<Bytes>(1);
  Shared& shared = *shared_;
  if (!thread_.joinable()) {
    send_alternate_state(shared.screen, repaint);
    return std::move(result);
  }
  shared.hand_over(std::move(repaint), 0, true);
  return std::move(result);
}

bool ScreenWorker::alternate_screen() const {
  Shared& shared = *shared_;
  sync::MutexLock lock(shared.mutex);
  shared.drain(lock);
  return shared.screen.alternate_screen();
}

Bytes ScreenWorker::state_formatted() {
  Shared& shared = *shared_;
  sync::MutexLock lock(shared.mutex);
  shared.drain(lock);
  return shared.screen.state_formatted();
}

std::pair<uint16_t, uint16_t> ScreenWorker::drawn_size() const {
  Shared& shared = *shared_;
  sync::MutexLock lock(shared.mutex);
  shared.drain(lock);
  return shared.screen.drawn_size();
}

}  // namespace zelvo
