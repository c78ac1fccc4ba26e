#include "shim/screen_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

namespace zelvo {

struct ScreenWorker::Shared {
  explicit Shared(Screen s) : screen(std::move(s)) {}

  // The thread takes the chunk at the front of the queue, models it and
  // then counts its bytes out; callers touch the screen only once
  // `queued_bytes` is 0.
  Screen screen;

  std::mutex mutex;
  // To the thread: chunks are waiting, or it is to stop.
  std::condition_variable to_thread;
  // To callers: the thread has modelled a chunk.
  std::condition_variable to_callers;
  std::deque<StreamBytes::Run> queue;
  // Bytes queued or being modelled; every chunk holds at least one.
  size_t queued_bytes = 0;
  // The thread sleeps and no one has woken it yet.
  bool thread_waits = false;
  int callers_wait = 0;
  bool stop = false;

  // Whether the caller is to notify `to_thread`: once per sleep.
  bool take_wake() { return std::exchange(thread_waits, false); }

  // Waits until `done` holds; a sleeping thread is woken for the chunks
  // queued below `kWakeBytes`, and told to wake the caller.
  template <class Done>
  void wait_for(std::unique_lock<std::mutex>& lock, Done done) {
    if (done()) return;
    if (take_wake()) to_thread.notify_one();
    ++callers_wait;
    to_callers.wait(lock, done);
    --callers_wait;
  }
  // Waits until the screen has modelled every chunk queued.
  void drain(std::unique_lock<std::mutex>& lock) {
    wait_for(lock, [this] { return queued_bytes == 0; });
  }
};

ScreenWorker::ScreenWorker(Screen screen)
    : rows_(screen.rows()), cols_(screen.cols()) {
  shared_ = std::make_unique<Shared>(std::move(screen));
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
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->to_thread.notify_one();
  thread_.join();
}

void ScreenWorker::run(Shared& shared) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.queue.empty() && !shared.stop) {
      shared.thread_waits = true;
      shared.to_thread.wait(lock, [&shared] { return shared.stop || !shared.queue.empty(); });
      shared.thread_waits = false;
    }
    if (shared.stop) return;
    StreamBytes::Run chunk = std::move(shared.queue.front());
    shared.queue.pop_front();
    lock.unlock();
    shared.screen.feed(chunk.bytes);
    // A ring block may go back to its pool here: not under the queue lock.
    const size_t modelled = chunk.bytes.size();
    chunk = {};
    lock.lock();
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
  queue({std::move(copy), view});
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
  queue(bytes.runs().front());
}

void ScreenWorker::queue(StreamBytes::Run chunk) {
  Shared& shared = *shared_;
  const size_t size = chunk.bytes.size();
  std::unique_lock lock(shared.mutex);
  if (shared.queued_bytes + size > kQueueLimit) {
    shared.wait_for(lock, [&shared, size] {
      return shared.queued_bytes == 0 || shared.queued_bytes + size <= kQueueLimit;
    });
  }
  shared.queued_bytes += size;
  shared.queue.push_back(std::move(chunk));
  const bool wake = shared.queued_bytes >= kWakeBytes && shared.take_wake();
  lock.unlock();
  if (wake) shared.to_thread.notify_one();
}

void ScreenWorker::set_size(uint16_t rows, uint16_t cols) {
  std::unique_lock lock(shared_->mutex);
  shared_->drain(lock);
  shared_->screen.set_size(rows, cols);
  rows_ = rows;
  cols_ = cols;
}

bool ScreenWorker::alternate_screen() const {
  std::unique_lock lock(shared_->mutex);
  shared_->drain(lock);
  return shared_->screen.alternate_screen();
}

Bytes ScreenWorker::state_formatted() {
  std::unique_lock lock(shared_->mutex);
  shared_->drain(lock);
  return shared_->screen.state_formatted();
}

std::pair<uint16_t, uint16_t> ScreenWorker::drawn_size() const {
  std::unique_lock lock(shared_->mutex);
  shared_->drain(lock);
  return shared_->screen.drawn_size();
}

}  // namespace zelvo
