// The small concurrency primitives that join the session's plain threads and
// the service's coroutines:
//   - a queue (`make_queue`, `Sender`, `Receiver`), bounded or unbounded, whose
//     close keeps what it holds: the receiver gets every queued item, then the
//     end. Beside the count of items it can bound their weight (the bytes an
//     item holds, as its sender reckons them), and a sender can wait for the
//     weight held to fall below a mark;
//   - `Watch`, a single-value broadcast cell whose subscribers see only the
//     newest value;
//   - `Notify`, a notification that stores one permit.
//
// Every operation may be called from any thread. The asynchronous ones are
// asio::awaitable coroutines; a send from a plain thread wakes a waiting
// coroutine through the coroutine's own executor, so nobody polls.
//
// Cancellation: every co_await-able wait honours Asio's per-operation
// (terminal) cancellation, so it can be raced or bound to a timer. A
// cancelled wait throws std::system_error(asio::error::operation_aborted)
// and has taken nothing: an item, value or permit that arrives around the
// cancellation stays for the next call. A coroutine that may be cancelled
// must run on a strand (or a one-thread context), as every connection does;
// on a bare multi-thread executor Asio's cancellation itself races.
//
// Racing two queues: prefer `wait_any` over the awaitable `||` operator. It
// moves no item, so nothing can be lost, and it needs no cancellation:
//
//   for (;;) {
//     co_await sync::wait_any(client_rx, input_rx);
//     // look at the two in a random order; take from the first that has an
//     // item; a receiver whose `ended()` is true has delivered everything.
//   }
//
// Destroying the io_context while coroutines wait here is safe: their frames
// are destroyed with it and leave the wait lists. Do not wake waiters of a
// context whose destructor is running on another thread at that moment.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "shim/mutex.h"
#include "term/check.h"

namespace zelvo::sync {

// Capacity (or weight budget) of a queue that never reports Full for it.
inline constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

enum class SendStatus : uint8_t {
  Ok,
  Full,    // the queue holds its capacity or its weight budget; the item was dropped
  Closed,  // either side closed it; the item was dropped
};

namespace detail {

class WaitList;

// One suspended coroutine. It sleeps on a private timer that never expires
// on its own; a wake moves its expiry into the past, which also ends a sleep
// that has not started yet, so no wake is lost between enlisting and
// sleeping. The waiter lives in the waiting coroutine's frame and belongs to
// that coroutine; only `wake` comes from other threads.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& executor);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Puts this waiter on `list`, whose owner state `owner` guards.
  void enlist(Mutex& owner, WaitList& list) REQUIRES(owner);

  // Returns after a wake from any list it is on, having left every list.
  // Throws operation_aborted when the calling coroutine has been cancelled;
  // the caller then takes nothing.
  asio::awaitable<void> sleep();

  // Called with the owner's mutex of a list this waiter is on.
  void wake();

 private:
  void leave_all();

  Mutex mutex_;  // against wakes from other threads
  asio::steady_timer timer_ GUARDED_BY(mutex_);
  bool woken_ GUARDED_BY(mutex_) = false;
  // The lists it is on, each with its owner's mutex; touched by the owning
  // coroutine only.
  std::vector<std::pair<Mutex*, WaitList*>> lists_;
};

// The waiters of one condition of some state; guarded by that state's mutex.
class WaitList {
 public:
  void add(Waiter* waiter);
  void remove(Waiter* waiter);
  // Wakes and removes every waiter; each re-tests the condition itself.
  void wake_all();

 private:
  std::vector<Waiter*> waiters_;
};

// Suspends until `attempt()`, run under `mutex`, returns true. `attempt` is
// re-run after every wake of `list`; it does its work (taking an item, a
// permit) only when it returns true, so a cancelled wait has taken nothing.
// Each attempt begins with `mutex.assert_held()`: the analysis cannot see
// that this function holds it around the call.
template <class Attempt>
asio::awaitable<void> wait_until(Mutex& mutex, WaitList& list, Attempt attempt) {
  // Callers pass a lambda inside their co_await expression, and g++ 12
  // destroys such a temporary twice: only reference captures are harmless.
  static_assert(std::is_trivially_destructible_v<Attempt>);
  std::optional<Waiter> waiter;  // made only when the first attempt fails
  for (;;) {
    bool done;
    {
      MutexLock lock(mutex);
      done = attempt();
      if (!done && waiter) waiter->enlist(mutex, list);
    }
    if (done) co_return;
    if (waiter) {
      co_await waiter->sleep();
    } else {
      waiter.emplace(co_await asio::this_coro::executor);
    }
  }
}

// The untyped half of a queue: what `wait_any` needs to wait on queues of
// different item types.
class QueueCore {
 public:
  QueueCore(size_t capacity, size_t budget) : capacity(capacity), budget(budget) {}
  virtual ~QueueCore() = default;

  // A receive would not wait: an item is queued or the queue is closed.
  bool ready_locked() const REQUIRES(mutex) { return closed || has_items_locked(); }
  // Invariant: once closed, nothing is ever added again, so "closed and
  // empty" is final.
  void close_locked() REQUIRES(mutex) {
    closed = true;
    readers.wake_all();
    writers.wake_all();
    if (blocked_readers > 0) readable.notify_all();
  }

  Mutex mutex;
  const size_t capacity;
  const size_t budget;
  size_t held GUARDED_BY(mutex) = 0;  // the weight of the items queued
  bool closed GUARDED_BY(mutex) = false;
  // Guarded by `mutex` as well, but not marked: `wait_until` is handed
  // them before it takes the lock. So are the other wait lists.
  WaitList readers;                  // coroutines waiting for an item
  WaitList writers;                  // coroutines waiting for room, or for the weight to fall
  std::condition_variable readable;  // plain threads waiting for an item
  size_t blocked_readers GUARDED_BY(mutex) = 0;

 protected:
  virtual bool has_items_locked() const REQUIRES(mutex) = 0;
};

template <class T>
class Queue final : public QueueCore {
 public:
  using QueueCore::QueueCore;

  struct Entry {
    T item;
    size_t weight;
  };

  // Under `mutex`. Moves `item` in only when the result is Ok.
  SendStatus offer_locked(T& item, size_t weight) REQUIRES(mutex) {
    if (closed) return SendStatus::Closed;
    if (!fits_locked(weight)) return SendStatus::Full;
    items.push_back(Entry{std::move(item), weight});
    held += weight;
    readers.wake_all();
    if (blocked_readers > 0) readable.notify_one();
    return SendStatus::Ok;
  }
  T pop_locked() REQUIRES(mutex) {
    Entry entry = std::move(items.front());
    items.pop_front();
    ZELVO_CHECK(held >= entry.weight);
    held -= entry.weight;
    writers.wake_all();
    return std::move(entry.item);
  }

  std::deque<Entry> items GUARDED_BY(mutex);

 private:
  // An item of `weight` fits: the count is below the capacity, and the
  // weight stays within the budget, except that an empty queue takes any
  // item (one heavier than the budget would otherwise never pass).
  bool fits_locked(size_t weight) const REQUIRES(mutex) {
    return items.size() < capacity &&
           (items.empty() || (held <= budget && weight <= budget - held));
  }

  bool has_items_locked() const override REQUIRES(mutex) { return !items.empty(); }
};

asio::awaitable<void> wait_ready(std::vector<QueueCore*> queues);

}  // namespace detail

template <class T>
class Receiver;

// The sending end of a queue. Dropping it closes the queue: the receiver
// still gets every queued item, then the end.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Never waits. `weight` counts against the queue's budget until the item
  // is received.
  SendStatus try_send(T item, size_t weight = 0) {
    MutexLock lock(queue_->mutex);
    return queue_->offer_locked(item, weight);
  }

  // Waits while the item does not fit; Closed when the queue closes
  // meanwhile (the item is then dropped). A cancelled send has queued
  // nothing.
  asio::awaitable<SendStatus> send(T item, size_t weight = 0) {
    SendStatus status = SendStatus::Ok;
    detail::Queue<T>& queue = *queue_;
    co_await detail::wait_until(queue.mutex, queue.writers, [&] {
      queue.mutex.assert_held();
      status = queue.offer_locked(item, weight);
      return status != SendStatus::Full;
    });
    co_return status;
  }

  // The weight of the items queued now.
  size_t held() const {
    MutexLock lock(queue_->mutex);
    return queue_->held;
  }

  // Waits until the items queued weigh less than `mark`, or the queue has
  // closed. Takes and sends nothing, so a cancelled wait changes nothing.
  asio::awaitable<void> wait_below(size_t mark) {
    detail::Queue<T>& queue = *queue_;
    co_await detail::wait_until(queue.mutex, queue.writers,
                                [&] {
                                  queue.mutex.assert_held();
                                  return queue.closed || queue.held < mark;
                                });
  }

  // Ends the queue after the items already in it.
  void close() {
    if (!queue_) return;
    MutexLock lock(queue_->mutex);
    queue_->close_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity, size_t budget);
  explicit Sender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<detail::Queue<T>> queue_;
};

// The receiving end of a queue; one consumer. Dropping it closes the queue
// and discards what it holds: later sends report Closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      discard();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~Receiver() { discard(); }

  // The next item, or nothing when none is queued right now.
  std::optional<T> try_receive() {
    MutexLock lock(queue_->mutex);
    if (queue_->items.empty()) return std::nullopt;
    return queue_->pop_locked();
  }

  // Nothing is queued right now.
  bool empty() const {
    MutexLock lock(queue_->mutex);
    return queue_->items.empty();
  }

  // The queue is closed and every item has been received; final.
  bool ended() const {
    MutexLock lock(queue_->mutex);
    return queue_->closed && queue_->items.empty();
  }

  // The next item, or nothing once the queue has closed and is empty.
  asio::awaitable<std::optional<T>> receive() {
    std::optional<T> item;
    detail::Queue<T>& queue = *queue_;
    co_await detail::wait_until(queue.mutex, queue.readers, [&] {
      queue.mutex.assert_held();
      if (!queue.items.empty()) {
        item = queue.pop_locked();
        return true;
      }
      return queue.closed;
    });
    co_return item;
  }

  // The same for a plain thread: blocks it until an item comes or the queue
  // ends.
  std::optional<T> receive_blocking() {
    MutexLock lock(queue_->mutex);
    ++queue_->blocked_readers;
    queue_->readable.wait(lock.native(), [&]() REQUIRES(queue_->mutex) {
      return queue_->ready_locked();
    });
    --queue_->blocked_readers;
    if (queue_->items.empty()) return std::nullopt;
    return queue_->pop_locked();
  }

  // Refuses further sends; the items already queued can still be received.
  void close() {
    MutexLock lock(queue_->mutex);
    queue_->close_locked();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(size_t capacity, size_t budget);
  template <class... Us>
  friend asio::awaitable<void> wait_any(Receiver<Us>&... receivers);
  explicit Receiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}

  void discard() {
    if (!queue_) return;
    std::deque<typename detail::Queue<T>::Entry> dropped;  // destroyed after the lock is released
    MutexLock lock(queue_->mutex);
    queue_->close_locked();
    dropped.swap(queue_->items);
    queue_->held = 0;
  }

  std::shared_ptr<detail::Queue<T>> queue_;
};

// A queue of at most `capacity` items (at least 1; kUnbounded for no limit)
// whose weights add up to at most `budget`, except that it always takes an
// item while it is empty.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(size_t capacity, size_t budget = kUnbounded) {
  auto queue = std::make_shared<detail::Queue<T>>(capacity < 1 ? 1 : capacity, budget);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

// Waits until at least one of the receivers has an item or has ended. It
// takes nothing, so the caller picks the order in which it looks at them.
template <class... Ts>
asio::awaitable<void> wait_any(Receiver<Ts>&... receivers) {
  // Built before the co_await: g++ 12 rejects a braced list inside it.
  std::vector<detail::QueueCore*> queues{receivers.queue_.get()...};
  co_await detail::wait_ready(std::move(queues));
}

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T value) : value(std::move(value)) {}
  Mutex mutex;
  T value GUARDED_BY(mutex);
  uint64_t version GUARDED_BY(mutex) = 0;  // raised by every send
  bool closed GUARDED_BY(mutex) = false;   // the sending side is gone
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending side of a single-value broadcast: it always holds a value, and
// each send replaces it. Sends never fail and need no subscriber. Dropping
// the Watch ends every subscriber's wait.
template <class T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { close(); }

  void send(T value) {
    MutexLock lock(state_->mutex);
    // The old value goes out with the parameter, after the lock is released.
    std::swap(state_->value, value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  // A subscriber for which the value held now counts as seen.
  WatchReceiver<T> subscribe() const {
    MutexLock lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  void close() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// One subscriber of a Watch. Values sent between two looks are skipped: a
// subscriber only ever sees the newest.
template <class T>
class WatchReceiver {
 public:
  // Copies the newest value and marks it as seen.
  T latest() {
    MutexLock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits until a value newer than the last seen one is held (true), or the
  // sending side is gone with nothing unseen (false). Marks nothing as seen.
  asio::awaitable<bool> changed() {
    bool fresh = false;
    detail::WatchState<T>& state = *state_;
    co_await detail::wait_until(state.mutex, state.waiters, [&] {
      state.mutex.assert_held();
      fresh = state.version != seen_;
      return fresh || state.closed;
    });
    co_return fresh;
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_;
};

// A notification with one stored permit: a notify while nobody waits is kept
// and ends the next wait at once; further notifies add nothing. Share it by
// shared_ptr.
class Notify {
 public:
  void notify_one();
  // Takes the permit, waiting for it when there is none.
  asio::awaitable<void> wait();

 private:
  Mutex mutex_;
  bool permit_ GUARDED_BY(mutex_) = false;
  detail::WaitList waiters_;
};

}  // namespace zelvo::sync
