#include "base/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "base/async_test_support.hpp"

namespace kolvi {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Queue = BoundedQueue<int>;
using testing::run_async;
using testing::sleep_for;
// GCC 12 cannot compile co_await inside gtest's assertion macros, hence `{ auto v = co_await ...; EXPECT(v) }`.

// Everything still queued, until the end.
asio::awaitable<std::vector<int>> drain(Queue::Receiver& rx) {
  std::vector<int> out;
  while (auto item = co_await rx.async_receive()) out.push_back(*item);
  co_return out;
}

TEST(BoundedQueue, SendWaitsForRoomAndItemsStayInOrder) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(2);
    { auto v = co_await tx.async_send(1); EXPECT_TRUE(v); }
    { auto v = co_await tx.async_send(2); EXPECT_TRUE(v); }
    std::atomic<int> third{-1};
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { third = co_await tx.async_send(3); },
                   asio::detached);
    co_await sleep_for(20ms);
    EXPECT_EQ(third, -1) << "a full queue must hold the sender back";
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 1); }
    co_await sleep_for(5ms);
    EXPECT_EQ(third, 1);
    // Taking without waiting makes room the same way.
    std::atomic<int> fourth{-1};
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { fourth = co_await tx.async_send(4); },
                   asio::detached);
    co_await sleep_for(20ms);
    EXPECT_EQ(rx.try_receive(), 2);
    co_await sleep_for(5ms);
    EXPECT_EQ(fourth, 1);
    { auto gone = std::move(tx); }
    { auto v = co_await drain(rx); EXPECT_EQ(v, (std::vector<int>{3, 4})); }
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  });
}

TEST(BoundedQueue, ReceiverDrainsThenSeesTheEndAfterTheLastSender) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(8);
    {
      Queue::Sender copy = tx;
      { auto v = co_await copy.async_send(1); EXPECT_TRUE(v); }
    }
    { auto v = co_await tx.async_send(2); EXPECT_TRUE(v); }
    // A receive already waiting is ended by dropping the last sender.
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 1); }
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 2); }
    asio::co_spawn(io, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      { auto gone = std::move(tx); }
    }, asio::detached);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, std::nullopt); }
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, std::nullopt); }
  });
}

TEST(BoundedQueue, SendFailsOnceTheReceiverIsGone) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    { auto v = co_await tx.async_send(1); EXPECT_TRUE(v); }
    std::optional<bool> waiting;
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { waiting = co_await tx.async_send(2); },
                   asio::detached);
    co_await sleep_for(10ms);
    EXPECT_FALSE(waiting.has_value());
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    co_await sleep_for(5ms);
    EXPECT_EQ(waiting, false) << "a send waiting for room fails when the receiver goes";
    EXPECT_TRUE(tx.is_closed());
    { auto v = co_await tx.async_send(3); EXPECT_FALSE(v); }
  });
}

TEST(BoundedQueue, ReceiveUntilDeadline) {
  run_async([](asio::io_context&) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    const auto start = Queue::Clock::now();
    auto [ec, item] = co_await rx.async_receive_until(start + 30ms, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::timed_out);
    EXPECT_FALSE(item);
    EXPECT_GE(Queue::Clock::now() - start, 30ms);

    // An item already queued wins over a deadline that has passed.
    { auto v = co_await tx.async_send(7); EXPECT_TRUE(v); }
    { auto v = co_await rx.async_receive_until(start); EXPECT_EQ(v, 7); }

    // An item arriving before the deadline is taken; the timer does not hold the io_context.
    auto sender = [](Queue::Sender tx) -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      co_await tx.async_send(8);
    };
    auto got = co_await (rx.async_receive_until(Queue::Clock::now() + 10s) && sender(tx));
    EXPECT_EQ(got, 8);
  });
}

TEST(BoundedQueue, CancelledWaitsTakeAndQueueNothing) {
  run_async([](asio::io_context&) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    { auto v = co_await tx.async_send(1); EXPECT_TRUE(v); }
    // A send abandoned through || queues nothing.
    auto result = co_await (tx.async_send(2) || sleep_for(10ms));
    EXPECT_EQ(result.index(), 1u);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 1); }

    // A receive abandoned through || takes nothing: the next item reaches the next receive.
    auto lost = co_await (rx.async_receive() || sleep_for(10ms));
    EXPECT_EQ(lost.index(), 1u);
    { auto v = co_await tx.async_send(3); EXPECT_TRUE(v); }
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 3); }

    // Per-operation cancellation.
    asio::cancellation_signal signal;
    asio::steady_timer later(co_await asio::this_coro::executor, 5ms);
    later.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    auto [ec, item] = co_await rx.async_receive(
        asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(item);
    { auto gone = std::move(tx); }
    { auto v = co_await drain(rx); EXPECT_EQ(v, std::vector<int>{}); }
  });
}

TEST(BoundedQueue, ManyProducersOnTheirOwnThreadsKeepTheirOrder) {
  constexpr int producers = 6;
  constexpr int per_producer = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = Queue::create(3);
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(asio::make_strand(pool), [tx = tx, p]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < per_producer; ++i) {
        if (!co_await tx.async_send(p * per_producer + i)) co_return;
      }
    }, asio::detached);
  }
  { auto gone = std::move(tx); }
  auto received = asio::co_spawn(asio::make_strand(pool), [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
    co_return co_await drain(rx);
  }, asio::use_future).get();
  pool.join();
  ASSERT_EQ(received.size(), std::size_t{producers * per_producer});
  std::vector<int> next(producers, 0);
  for (int v : received) {
    const int p = v / per_producer;
    EXPECT_EQ(v % per_producer, next[p]++) << "producer " << p << " out of order";
  }
}

TEST(BoundedQueue, ReceiverDropsWhileManySendersWait) {
  asio::thread_pool pool(4);
  auto [tx, rx] = Queue::create(2);
  std::atomic<int> refused{0}, queued{0};
  for (int p = 0; p < 8; ++p) {
    asio::co_spawn(asio::make_strand(pool), [&, tx = tx]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) (co_await tx.async_send(i) ? queued : refused)++;
    }, asio::detached);
  }
  asio::co_spawn(asio::make_strand(pool), [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) co_await rx.async_receive();
  }, asio::detached);
  pool.join();
  EXPECT_EQ(queued + refused, 800);
  EXPECT_GE(refused, 1);
}

TEST(BoundedQueue, WaitsPendingWhenTheContextDiesAreDroppedNotLeaked) {
  auto [tx, rx] = Queue::create(1);
  std::weak_ptr<int> frame_marker;
  {
    asio::io_context io;
    auto marker = std::make_shared<int>(0);
    frame_marker = marker;
    asio::co_spawn(io, [rx = std::move(rx), marker = std::move(marker)]() mutable -> asio::awaitable<void> {
      co_await rx.async_receive();
    }, asio::detached);
    io.run_for(10ms);
  }
  EXPECT_TRUE(frame_marker.expired()) << "the suspended coroutine must be destroyed with its io_context";
  EXPECT_TRUE(tx.is_closed());
}


// Successive receives share one timer: each still ends at its own deadline, whether it is
// later or earlier than one armed before, and whichever executor it waits on.
TEST(BoundedQueue, EachReceiveKeepsItsOwnDeadline) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(4);
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    auto send_after = [](Queue::Sender tx, std::chrono::milliseconds d, int v) -> asio::awaitable<void> {
      co_await sleep_for(d);
      co_await tx.async_send(v);
    };
    // An item before the deadline; the timer is left armed for it.
    asio::co_spawn(io, send_after(tx, 5ms, 1), asio::detached);
    { auto v = co_await rx.async_receive_until(Queue::Clock::now() + 40ms); EXPECT_EQ(v, 1); }
    // A later deadline outlives the earlier one still armed: no time-out at 40 ms.
    auto start = Queue::Clock::now();
    asio::co_spawn(io, send_after(tx, 70ms, 2), asio::detached);
    { auto v = co_await rx.async_receive_until(start + 500ms); EXPECT_EQ(v, 2); }
    EXPECT_GE(Queue::Clock::now() - start, 70ms);
    start = Queue::Clock::now();
    {
      auto [ec, item] = co_await rx.async_receive_until(start + 60ms, tuple);
      EXPECT_EQ(ec, asio::error::timed_out);
      EXPECT_GE(Queue::Clock::now() - start, 60ms);
    }
    // An earlier deadline than the one armed (500 ms, from a receive that got its item) ends
    // on time.
    asio::co_spawn(io, send_after(tx, 5ms, 3), asio::detached);
    { auto v = co_await rx.async_receive_until(Queue::Clock::now() + 500ms); EXPECT_EQ(v, 3); }
    start = Queue::Clock::now();
    {
      auto [ec, item] = co_await rx.async_receive_until(start + 20ms, tuple);
      EXPECT_EQ(ec, asio::error::timed_out);
      EXPECT_LT(Queue::Clock::now() - start, 400ms);
    }
    // The same receiver waiting on another executor.
    auto strand = asio::make_strand(io);
    co_await asio::co_spawn(strand, [&rx]() -> asio::awaitable<void> {
      const auto begin = Queue::Clock::now();
      auto [ec, item] = co_await rx.async_receive_until(begin + 30ms, asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::timed_out);
      EXPECT_GE(Queue::Clock::now() - begin, 30ms);
    }, asio::use_awaitable);
    { auto v = co_await tx.async_send(4); EXPECT_TRUE(v); }
    { auto v = co_await rx.async_receive_until(Queue::Clock::now() + 10s); EXPECT_EQ(v, 4); }
  });
}

TEST(BoundedQueue, TrySendQueuesOnlyWithoutWaiting) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto [tx, rx] = Queue::create(1);
    using R = Queue::Sender::TrySend;
    int item = 1;
    EXPECT_EQ(tx.try_send(item), R::queued);
    item = 2;
    EXPECT_EQ(tx.try_send(item), R::full);
    EXPECT_EQ(item, 2) << "an item not queued stays with the caller";
    // A sender already waiting for room keeps its turn.
    std::atomic<bool> sent{false};
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.async_send(3); },
                   asio::detached);
    co_await sleep_for(5ms);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 1); }
    EXPECT_EQ(tx.try_send(item), R::full);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v, 3); }
    // A receive waiting already takes the item at once.
    auto later = [](Queue::Sender tx) -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      int v = 5;
      EXPECT_EQ(tx.try_send(v), R::queued);
    };
    auto got = co_await (rx.async_receive() && later(tx));
    EXPECT_EQ(got, 5);
    rx.close();
    EXPECT_EQ(tx.try_send(item), R::closed);
  });
}

// With a byte budget, items of their size() count as well as their number: large ones wait
// for room while the queue holds few, one larger than the whole budget goes in alone, and a
// small item never passes a large one that waits.
TEST(BoundedQueue, AByteBudgetHoldsBackLargeItemsInTheirTurn) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    using Bytes = BoundedQueue<std::string>;
    using R = Bytes::Sender::TrySend;
    auto [tx, rx] = Bytes::create(8, 100);
    std::string item(60, 'a');
    EXPECT_EQ(tx.try_send(item), R::queued);
    item.assign(60, 'b');
    EXPECT_EQ(tx.try_send(item), R::full) << "60 + 60 bytes are over the budget";
    std::atomic<bool> large_sent{false};
    asio::co_spawn(io, [&, tx = tx]() mutable -> asio::awaitable<void> { large_sent = co_await tx.async_send(std::string(60, 'b')); },
                   asio::detached);
    co_await sleep_for(5ms);
    EXPECT_FALSE(large_sent);
    std::string small = "c";
    EXPECT_EQ(tx.try_send(small), R::full) << "a small item must not pass a waiting one";
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v->size(), 60u); }
    co_await sleep_for(5ms);
    EXPECT_TRUE(large_sent);
    EXPECT_EQ(tx.try_send(small), R::queued) << "60 + 1 bytes fit";
    { auto v = co_await rx.async_receive(); EXPECT_EQ(*v, std::string(60, 'b')); }
    { auto v = co_await rx.async_receive(); EXPECT_EQ(*v, "c"); }
    // Larger than the whole budget: it goes in once the queue is empty, and alone.
    std::string huge(500, 'h');
    EXPECT_EQ(tx.try_send(huge), R::queued);
    small = "d";
    EXPECT_EQ(tx.try_send(small), R::full);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v->size(), 500u); }
    EXPECT_EQ(tx.try_send(small), R::queued);
    // Taking a large item lets in every waiting item that now fits, in order.
    { auto v = co_await rx.async_receive(); EXPECT_EQ(*v, "d"); }
    std::string ninety(90, 'n');
    EXPECT_EQ(tx.try_send(ninety), R::queued);
    std::atomic<int> admitted{0};
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(io, [&, tx = tx, i]() mutable -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::milliseconds(i));
        if (co_await tx.async_send(std::string(30, char('x' + i)))) ++admitted;
      }, asio::detached);
    co_await sleep_for(10ms);
    EXPECT_EQ(admitted, 0);
    { auto v = co_await rx.async_receive(); EXPECT_EQ(v->size(), 90u); }
    co_await sleep_for(5ms);
    EXPECT_EQ(admitted, 3);
    { auto gone = std::move(tx); }
    std::string order;
    while (auto v = co_await rx.async_receive()) order += v->front();
    EXPECT_EQ(order, "xyz");
  });
}

// The sender can tell when the receiver last took an item, however it was taken: from the
// queue, or handed over to a receive already waiting.
TEST(BoundedQueue, SenderSeesTheLastTake) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    const auto made = Queue::Clock::now();
    auto [tx, rx] = Queue::create(2);
    EXPECT_GE(tx.last_take(), made) << "before any take: when it was made";
    int item = 1;
    tx.try_send(item);
    tx.try_send(item);
    co_await sleep_for(20ms);
    item = 3;
    EXPECT_EQ(tx.try_send(item), Queue::Sender::TrySend::full);
    EXPECT_LT(tx.last_take(), made + 20ms) << "sending takes nothing";
    auto at = Queue::Clock::now();
    rx.try_receive();
    EXPECT_GE(tx.last_take(), at);
    co_await sleep_for(20ms);
    at = Queue::Clock::now();
    co_await rx.async_receive();
    EXPECT_GE(tx.last_take(), at);
    // Handed over to a waiting receive.
    auto later = [](Queue::Sender tx) -> asio::awaitable<void> {
      co_await sleep_for(20ms);
      int v = 5;
      tx.try_send(v);
    };
    at = Queue::Clock::now();
    co_await (rx.async_receive() && later(tx));
    EXPECT_GE(tx.last_take(), at + 20ms);
    (void)io;
  });
}

}  // namespace
}  // namespace kolvi
