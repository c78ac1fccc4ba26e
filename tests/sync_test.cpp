#include "shim/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

using namespace zelvo;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// An io_context run by two threads, like the service's runtime. Each task
// runs on a strand of its own, as every connection does.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& thread : threads_) thread.join();
  }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(ctx_), std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> pause(std::chrono::microseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
asio::awaitable<std::vector<T>> drain(sync::Receiver<T>& rx) {
  std::vector<T> items;
  while (auto item = co_await rx.receive()) items.push_back(std::move(*item));
  co_return items;
}

// Receives with a competing timer; true when the receive lost the race.
asio::awaitable<bool> receive_lost_to_timer(sync::Receiver<int>& rx, std::chrono::microseconds limit) {
  auto result = co_await (rx.receive() || pause(limit));
  co_return result.index() == 1;
}

// ---------------------------------------------------------------- queue

TEST(Queue, CloseFromEitherSideKeepsQueuedItems) {
  struct Case {
    const char* name;
    std::function<void(sync::Sender<std::string>&, sync::Receiver<std::string>&)> close;
  };
  const Case cases[] = {
      {"sender dropped", [](auto& tx, auto&) { auto gone = std::move(tx); }},
      {"sender closes", [](auto& tx, auto&) { tx.close(); }},
      {"receiver closes", [](auto&, auto& rx) { rx.close(); }},
  };
  Runtime runtime;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = sync::make_queue<std::string>(4);
    ASSERT_EQ(tx.try_send("a"), sync::SendStatus::Ok);
    ASSERT_EQ(tx.try_send("b"), sync::SendStatus::Ok);
    ASSERT_EQ(tx.try_send("c"), sync::SendStatus::Ok);
    c.close(tx, rx);
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(runtime.run(drain(rx)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(rx.ended());
    EXPECT_EQ(rx.receive_blocking(), std::nullopt);
  }
}

TEST(Queue, TrySendReportsFullAndClosed) {
  auto [tx, rx] = sync::make_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), sync::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), sync::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(3), sync::SendStatus::Full);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(4), sync::SendStatus::Ok);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_FALSE(rx.ended());

  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(5), sync::SendStatus::Closed);

  auto [tx2, rx2] = sync::make_queue<int>(2);
  tx2.close();
  EXPECT_EQ(tx2.try_send(1), sync::SendStatus::Closed);
  EXPECT_TRUE(rx2.ended());

  auto [big_tx, big_rx] = sync::make_queue<int>(sync::kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(big_tx.try_send(i), sync::SendStatus::Ok);
}

TEST(Queue, WeightBudgetRefusesLikeAFullQueueButAnEmptyQueueTakesAnything) {
  auto [tx, rx] = sync::make_queue<int>(3, 100);
  EXPECT_EQ(tx.try_send(1, 150), sync::SendStatus::Ok);  // alone, it may exceed the budget
  EXPECT_EQ(tx.try_send(2, 0), sync::SendStatus::Full);
  EXPECT_EQ(tx.held(), 150u);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.held(), 0u);

  EXPECT_EQ(tx.try_send(3, 60), sync::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(4, 41), sync::SendStatus::Full);
  EXPECT_EQ(tx.try_send(5, 40), sync::SendStatus::Ok);  // exactly the budget
  EXPECT_EQ(tx.try_send(6, 0), sync::SendStatus::Ok);
  EXPECT_EQ(tx.try_send(7, 0), sync::SendStatus::Full);  // the count still counts
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(tx.held(), 40u);
  EXPECT_EQ(tx.try_send(8, 60), sync::SendStatus::Ok);

  // Dropping the receiver discards the items and their weight.
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.held(), 0u);
  EXPECT_EQ(tx.try_send(9, 1), sync::SendStatus::Closed);
}

asio::awaitable<void> wait_below(sync::Sender<int>& tx, size_t mark) { co_await tx.wait_below(mark); }

TEST(Queue, WaitBelowEndsOnceReceivesLightenTheQueueOrItCloses) {
  Runtime runtime;
  auto [tx, rx] = sync::make_queue<int>(sync::kUnbounded);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(i, 10), sync::SendStatus::Ok);
  EXPECT_TRUE(runtime.spawn(wait_below(tx, 31)).wait_for(10s) == std::future_status::ready);

  auto waiting = runtime.spawn(wait_below(tx, 15));
  std::thread writer([&rx = rx] {
    // A plain thread, as "pty-writer" is, takes the items one by one.
    for (int i = 0; i < 2; ++i) rx.receive_blocking();
  });
  writer.join();
  EXPECT_EQ(tx.held(), 10u);
  EXPECT_TRUE(waiting.wait_for(10s) == std::future_status::ready);

  auto closing = runtime.spawn(wait_below(tx, 5));
  EXPECT_EQ(closing.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(closing.wait_for(10s) == std::future_status::ready);
}

TEST(Queue, PlainThreadSendersWakeAWaitingCoroutine) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  Runtime runtime;
  auto [tx, rx] = sync::make_queue<std::pair<int, int>>(64);
  auto received = runtime.spawn(drain(rx));

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&tx = tx, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Full is expected now and then with 64 places; offer again.
        while (tx.try_send({t, i}) == sync::SendStatus::Full) std::this_thread::yield();
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // let the receiver go to sleep
      }
    });
  }
  for (auto& sender : senders) sender.join();
  tx.close();

  std::vector<int> next(kThreads, 0);
  for (auto [t, i] : received.get()) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST(Queue, BlockingReceiveDrainsThenEndsWhenTheSenderGoes) {
  auto [tx, rx] = sync::make_queue<std::string>(sync::kUnbounded);
  std::vector<std::string> written;
  std::thread writer([&written, rx = std::move(rx)]() mutable {
    while (auto chunk = rx.receive_blocking()) written.push_back(std::move(*chunk));
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(tx.try_send(std::to_string(i)), sync::SendStatus::Ok);
    if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // let the writer go to sleep
  }
  { auto gone = std::move(tx); }
  writer.join();
  ASSERT_EQ(written.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(written[i], std::to_string(i));
}

asio::awaitable<std::vector<sync::SendStatus>> send_all(sync::Sender<int>& tx, std::vector<int> items) {
  std::vector<sync::SendStatus> results;
  for (int item : items) results.push_back(co_await tx.send(item));
  co_return results;
}

TEST(Queue, AsyncSendWaitsForRoomAndEndsWhenTheReceiverGoes) {
  Runtime runtime;
  auto [tx, rx] = sync::make_queue<int>(1);
  auto sent = runtime.spawn(send_all(tx, {1, 2, 3}));
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(*rx.receive_blocking());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sent.get(), std::vector<sync::SendStatus>(3, sync::SendStatus::Ok));

  // Full, then the receiver goes while a send waits for room.
  ASSERT_EQ(tx.try_send(4), sync::SendStatus::Ok);
  auto waiting = runtime.spawn(send_all(tx, {5}));
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiting.get(), std::vector<sync::SendStatus>{sync::SendStatus::Closed});
}

TEST(Queue, CancelledReceiveLeavesTheItemForTheNextOne) {
  Runtime runtime;
  auto [tx, rx] = sync::make_queue<int>(4);
  EXPECT_TRUE(runtime.run(receive_lost_to_timer(rx, 5ms)));
  ASSERT_EQ(tx.try_send(7), sync::SendStatus::Ok);
  tx.close();
  EXPECT_EQ(runtime.run(drain(rx)), std::vector<int>{7});
}

// Receives raced by timers of random short lengths while a plain thread
// sends: many receives are cancelled just as an item arrives.
asio::awaitable<std::vector<int>> receive_against_timers(sync::Receiver<int>& rx,
                                                          std::atomic<int>* progress) {
  std::minstd_rand random(1);
  std::vector<int> items;
  int cancelled = 0;
  for (;;) {
    auto result = co_await (rx.receive() || pause(std::chrono::microseconds(random() % 200)));
    if (result.index() == 1) {
      ++cancelled;
      continue;
    }
    auto item = std::get<0>(result);
    if (!item) break;
    items.push_back(*item);
    progress->store(static_cast<int>(items.size()));
  }
  EXPECT_GT(cancelled, 0);
  co_return items;
}

TEST(Queue, ReceivesCancelledAroundSendsLoseNothing) {
  constexpr int kItems = 3000;
  Runtime runtime;
  auto [tx, rx] = sync::make_queue<int>(sync::kUnbounded);
  std::atomic<int> progress = 0;
  auto received = runtime.spawn(receive_against_timers(rx, &progress));
  std::minstd_rand random(2);
  for (int i = 0; i < kItems; ++i) {
    // Each item comes at a random moment of an empty queue's wait, so that
    // it meets the receive at any stage, also at its cancellation.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (progress.load() < i) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "item " << i - 1 << " was lost";
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150));
    ASSERT_EQ(tx.try_send(i), sync::SendStatus::Ok);
  }
  tx.close();
  std::vector<int> items = received.get();
  ASSERT_EQ(items.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i);
}

// The loop of an attached connection in miniature: two queues of different
// types, looked at in a random order after each wait.
asio::awaitable<std::pair<std::vector<int>, std::vector<std::string>>> select_loop(
    sync::Receiver<int>& numbers, sync::Receiver<std::string>& words) {
  std::minstd_rand random(3);
  std::pair<std::vector<int>, std::vector<std::string>> got;
  while (!numbers.ended() || !words.ended()) {
    co_await sync::wait_any(numbers, words);
    bool numbers_first = random() % 2 == 0;
    for (int look = 0; look < 2; ++look) {
      if ((look == 0) == numbers_first) {
        if (auto n = numbers.try_receive()) {
          got.first.push_back(*n);
          break;
        }
      } else if (auto w = words.try_receive()) {
        got.second.push_back(*w);
        break;
      }
    }
  }
  co_return got;
}

TEST(Queue, WaitAnyServesTwoQueuesUntilBothEnd) {
  constexpr int kItems = 2000;
  Runtime runtime;
  auto [number_tx, number_rx] = sync::make_queue<int>(16);
  auto [word_tx, word_rx] = sync::make_queue<std::string>(16);
  auto got = runtime.spawn(select_loop(number_rx, word_rx));
  std::thread numbers([&tx = number_tx] {
    for (int i = 0; i < kItems; ++i) {
      while (tx.try_send(i) == sync::SendStatus::Full) std::this_thread::yield();
    }
    tx.close();
  });
  std::thread words([&tx = word_tx] {
    for (int i = 0; i < kItems; ++i) {
      while (tx.try_send(std::to_string(i)) == sync::SendStatus::Full) std::this_thread::yield();
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // let the loop wait on numbers alone
    }
    tx.close();
  });
  numbers.join();
  words.join();
  auto [ints, strings] = got.get();
  ASSERT_EQ(ints.size(), size_t{kItems});
  ASSERT_EQ(strings.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(ints[i], i);
    ASSERT_EQ(strings[i], std::to_string(i));
  }
}

// A coroutine parked on a queue when the io_context is destroyed: its frame
// goes with the context (no leak under ASan), and with it the receiver.
asio::awaitable<void> park(sync::Receiver<int> rx, std::promise<void>* started) {
  started->set_value();
  co_await rx.receive();
  ADD_FAILURE() << "woken after the context was destroyed";
}

TEST(Queue, DestroyingTheContextReleasesAWaitingReceiver) {
  auto [tx, rx] = sync::make_queue<int>(4);
  {
    asio::io_context ctx;
    std::promise<void> started;
    asio::co_spawn(ctx, park(std::move(rx), &started), asio::detached);
    std::thread runner([&ctx] { ctx.run(); });
    started.get_future().wait();
    // The context runs one handler at a time, and the coroutine goes on from
    // `started` to its wait without giving the thread up: a handler posted
    // now runs once it is asleep in receive.
    std::promise<void> asleep;
    asio::post(ctx, [&asleep] { asleep.set_value(); });
    asleep.get_future().wait();
    ctx.stop();
    runner.join();
  }
  EXPECT_EQ(tx.try_send(1), sync::SendStatus::Closed);
}

// ---------------------------------------------------------------- watch

asio::awaitable<bool> changed_within(sync::WatchReceiver<int>& rx, std::chrono::microseconds limit) {
  auto result = co_await (rx.changed() || pause(limit));
  co_return result.index() == 0 && std::get<0>(result);
}

asio::awaitable<bool> changed(sync::WatchReceiver<int>& rx) { co_return co_await rx.changed(); }

TEST(Watch, SubscriberSeesTheCurrentValueThenOnlyTheNewest) {
  Runtime runtime;
  auto watch = std::make_unique<sync::Watch<int>>(1);
  auto rx = watch->subscribe();
  EXPECT_EQ(rx.latest(), 1);
  // The value held at subscription counts as seen.
  EXPECT_FALSE(runtime.run(changed_within(rx, 5ms)));

  watch->send(2);
  watch->send(3);
  watch->send(4);
  EXPECT_TRUE(runtime.run(changed(rx)));
  EXPECT_EQ(rx.latest(), 4);
  EXPECT_FALSE(runtime.run(changed_within(rx, 5ms)));

  // A later subscriber starts from the newest value.
  auto late = watch->subscribe();
  EXPECT_EQ(late.latest(), 4);

  // An unseen value still counts after the sender has gone; then the end.
  watch->send(5);
  watch.reset();
  EXPECT_TRUE(runtime.run(changed(rx)));
  EXPECT_EQ(rx.latest(), 5);
  EXPECT_FALSE(runtime.run(changed(rx)));
  EXPECT_TRUE(runtime.run(changed(late)));
  EXPECT_EQ(late.latest(), 5);
  EXPECT_FALSE(runtime.run(changed(late)));
}

asio::awaitable<std::vector<int>> follow(sync::WatchReceiver<int> rx) {
  std::vector<int> seen{rx.latest()};
  while (co_await rx.changed()) seen.push_back(rx.latest());
  co_return seen;
}

TEST(Watch, PlainThreadSendsWakeSubscribersWithTheNewest) {
  constexpr int kValues = 20000;
  Runtime runtime;
  auto watch = std::make_unique<sync::Watch<int>>(0);
  auto first = runtime.spawn(follow(watch->subscribe()));
  auto second = runtime.spawn(follow(watch->subscribe()));
  std::thread sender([&watch] {
    for (int i = 1; i <= kValues; ++i) {
      watch->send(i);
      if (i % 2000 == 0) std::this_thread::sleep_for(1ms);  // let the followers go to sleep
    }
    watch.reset();
  });
  sender.join();
  for (auto* follower : {&first, &second}) {
    std::vector<int> seen = follower->get();
    EXPECT_EQ(seen.back(), kValues);
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  }
}

// ---------------------------------------------------------------- notify

asio::awaitable<bool> notified_within(sync::Notify& notify, std::chrono::microseconds limit) {
  auto result = co_await (notify.wait() || pause(limit));
  co_return result.index() == 0;
}

TEST(Notify, PermitGivenBeforeTheWaitIsKeptOnce) {
  Runtime runtime;
  sync::Notify notify;
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(runtime.run(notified_within(notify, 1s)));
  EXPECT_FALSE(runtime.run(notified_within(notify, 5ms)));
  // The cancelled wait took nothing: a later permit is there for the next.
  notify.notify_one();
  EXPECT_TRUE(runtime.run(notified_within(notify, 1s)));
}

asio::awaitable<void> wait_for(sync::Notify& notify) { co_await notify.wait(); }

TEST(Notify, PlainThreadWakesAWaitingCoroutine) {
  Runtime runtime;
  sync::Notify notify;
  auto woken = runtime.spawn(wait_for(notify));
  EXPECT_EQ(woken.wait_for(20ms), std::future_status::timeout);
  std::thread([&notify] { notify.notify_one(); }).join();
  woken.get();
}

}  // namespace
