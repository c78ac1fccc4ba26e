#include "shim/screen_worker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace zelvo {

namespace {

// Emptied chunk buffers kept for the next chunks, so that a busy output
// path allocates nothing.
constexpr size_t kSpareBuffers = 8;

}  // namespace

struct ScreenWorker::Shared {
  explicit Shared(Screen s) : screen(std::move(s)) {}

  // The thread models the chunk at the front of the queue and pops it when
  // done; callers touch the screen only once the queue is empty.
  Screen screen;

  std::mutex mutex;
  // To the thread: a chunk was queued, or it is to stop.
  std::condition_variable to_thread;
  // To callers: the thread took a chunk off the queue.
  std::condition_variable to_callers;
  std::deque<std::vector<uint8_t>> queue;
  std::vector<std::vector<uint8_t>> spare;
  size_t queued_bytes = 0;
  bool thread_waits = false;
  int callers_wait = 0;
  bool stop = false;

  // Waits until `done` holds; the thread is told to wake the caller.
  template <class Done>
  void wait_for(std::unique_lock<std::mutex>& lock, Done done) {
    ++callers_wait;
    to_callers.wait(lock, done);
    --callers_wait;
  }
  // Waits until the screen has modelled every chunk queued.
  void drain(std::unique_lock<std::mutex>& lock) {
    wait_for(lock, [this] { return queue.empty(); });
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
    shared.thread_waits = true;
    shared.to_thread.wait(lock, [&shared] { return shared.stop || !shared.queue.empty(); });
    shared.thread_waits = false;
    if (shared.stop) return;
    const std::vector<uint8_t>& chunk = shared.queue.front();
    lock.unlock();
    shared.screen.feed(chunk);
    lock.lock();
    shared.queued_bytes -= chunk.size();
    if (shared.spare.size() < kSpareBuffers) shared.spare.push_back(std::move(shared.queue.front()));
    shared.queue.pop_front();
    if (shared.callers_wait > 0) shared.to_callers.notify_all();
  }
}

void ScreenWorker::feed(std::span<const uint8_t> bytes) {
  Shared& shared = *shared_;
  if (bytes.empty()) return;
  if (!thread_.joinable() && !thread_failed_) {
    try {
      thread_ = std::thread([&shared] { run(shared); });
      ::pthread_setname_np(thread_.native_handle(), "screen");
    } catch (const std::system_error&) {
      thread_failed_ = true;
    }
  }
  if (thread_failed_) {
    shared.screen.feed(bytes);
    return;
  }
  std::unique_lock lock(shared.mutex);
  if (shared.queued_bytes + bytes.size() > kQueueLimit) {
    shared.wait_for(lock, [&shared, &bytes] {
      return shared.queue.empty() || shared.queued_bytes + bytes.size() <= kQueueLimit;
    });
  }
  std::vector<uint8_t> chunk;
  if (!shared.spare.empty()) {
    chunk = std::move(shared.spare.back());
    shared.spare.pop_back();
  }
  chunk.assign(bytes.begin(), bytes.end());
  shared.queued_bytes += chunk.size();
  shared.queue.push_back(std::move(chunk));
  const bool wake = shared.thread_waits;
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
