#include "shim/sync.h"

#include <algorithm>
#include <system_error>

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>

#include "proto/as_value.h"

namespace zelvo::sync {
namespace detail {

namespace {
using Clock = asio::steady_timer::clock_type;
// The steady clock's epoch lies in the past: a timer set to it has expired.
constexpr Clock::time_point kExpired{};
}  // namespace

Waiter::Waiter(const asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}

Waiter::~Waiter() { leave_all(); }

void Waiter::enlist(Mutex& owner, WaitList& list) {
  list.add(this);
  std::pair<Mutex*, WaitList*> entry{&owner, &list};
  if (std::find(lists_.begin(), lists_.end(), entry) == lists_.end()) lists_.push_back(entry);
}

void Waiter::leave_all() {
  // Each list is left under its owner's lock, so a wake in progress on
  // another thread finishes before this waiter can be destroyed.
  for (auto [owner, list] : lists_) {
    MutexLock lock(*owner);
    list->remove(this);
  }
  lists_.clear();
}

void Waiter::wake() {
  MutexLock lock(mutex_);
  if (woken_) return;
  woken_ = true;
  // Ends a pending wait, and makes a wait that starts later end at once.
  timer_.expires_at(kExpired);
}

asio::awaitable<void> Waiter::sleep() {
  // The wait starts under mutex_ so that it never overlaps a wake's change
  // of the timer from another thread.
  auto start_wait = [this](auto handler) {
    MutexLock lock(mutex_);
    timer_.async_wait(std::move(handler));
  };
  // Both a wake and a cancellation end the wait as "aborted"; the
  // cancellation state below tells them apart.
  co_await asio::async_initiate<decltype(kAsValue), void(std::error_code)>(start_wait, kAsValue);
  leave_all();
  {
    MutexLock lock(mutex_);
    woken_ = false;
    timer_.expires_at(Clock::time_point::max());
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

void WaitList::add(Waiter* waiter) {
  if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end()) {
    waiters_.push_back(waiter);
  }
}

void WaitList::remove(Waiter* waiter) { std::erase(waiters_, waiter); }

void WaitList::wake_all() {
  for (Waiter* waiter : waiters_) waiter->wake();
  waiters_.clear();
}

asio::awaitable<void> wait_ready(std::vector<QueueCore*> queues) {
  std::optional<Waiter> waiter;  // made only when no queue is ready at first
  for (;;) {
    bool ready = false;
    for (QueueCore* queue : queues) {
      MutexLock lock(queue->mutex);
      if (queue->ready_locked()) {
        ready = true;
        break;
      }
      if (waiter) waiter->enlist(queue->mutex, queue->readers);
    }
    if (ready) co_return;
    if (waiter) {
      co_await waiter->sleep();
    } else {
      waiter.emplace(co_await asio::this_coro::executor);
    }
  }
}

}  // namespace detail

void Notify::notify_one() {
  MutexLock lock(mutex_);
  permit_ = true;
  waiters_.wake_all();
}

asio::awaitable<void> Notify::wait() {
  co_await detail::wait_until(mutex_, waiters_, [this] {
    mutex_.assert_held();
    return std::exchange(permit_, false);
  });
}

}  // namespace zelvo::sync
