#include "base/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <vector>

#include "base/async_test_support.hpp"

namespace kolvi {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::run_async;
using testing::sleep_for;

TEST(ByteBudget, TakesWaitInOrderUntilTheirBytesFit) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto budget = ByteBudget::create(100);
    EXPECT_TRUE(budget->try_take(60));
    EXPECT_FALSE(budget->try_take(50)) << "past the limit";
    std::vector<int> admitted;
    // 50 waits; 10 would fit, but must not pass the take waiting before it.
    for (auto [id, bytes] : {std::pair{1, 50}, std::pair{2, 10}}) {
      asio::co_spawn(io, [&, id = id, bytes = bytes]() -> asio::awaitable<void> {
        if (co_await budget->async_take(bytes)) admitted.push_back(id);
      }, asio::detached);
    }
    co_await sleep_for(10ms);
    EXPECT_TRUE(admitted.empty());
    EXPECT_FALSE(budget->try_take(10)) << "a try must not pass the waiting takes either";
    budget->give_back(20);  // 40 taken: 50 fits, then 10
    co_await sleep_for(10ms);
    EXPECT_EQ(admitted, (std::vector<int>{1, 2}));
    EXPECT_EQ(budget->taken(), 100u);
    budget->give_back(1000);  // more than taken: none left, never below
    EXPECT_EQ(budget->taken(), 0u);
    // A piece larger than the whole limit still goes when nothing else is out.
    EXPECT_TRUE(budget->try_take(500));
    budget->give_back(500);
  });
}

TEST(ByteBudget, CloseAndCancellationEndWaitsWithoutTakingAnything) {
  run_async([](asio::io_context& io) -> asio::awaitable<void> {
    auto budget = ByteBudget::create(10);
    EXPECT_TRUE(budget->try_take(10));
    // Abandoned through ||: nothing taken, and the take behind it is not held up by it.
    std::atomic<int> behind{-1};
    auto first = co_await (budget->async_take(10) || [&]() -> asio::awaitable<void> {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { behind = co_await budget->async_take(5); }, asio::detached);
      co_await sleep_for(10ms);
    }());
    EXPECT_EQ(first.index(), 1u);
    budget->give_back(5);
    co_await sleep_for(10ms);
    EXPECT_EQ(behind, 1);
    EXPECT_EQ(budget->taken(), 10u);
    // Closing fails the waiting take and every later one.
    std::atomic<int> waiting{-1};
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { waiting = co_await budget->async_take(1); }, asio::detached);
    co_await sleep_for(10ms);
    budget->close();
    co_await sleep_for(10ms);
    EXPECT_EQ(waiting, 0);
    { auto v = co_await budget->async_take(1); EXPECT_FALSE(v); }
    EXPECT_FALSE(budget->try_take(0));
  });
}

TEST(ByteBudget, ReadsAreSizedByWhatIsLeft) {
  auto budget = ByteBudget::create(100, 4);
  EXPECT_EQ(budget->begin_read(60), 60u);
  EXPECT_EQ(budget->begin_read(60), 4u) << "the first full read counts until it ends";
  EXPECT_EQ(budget->begin_read(3), 3u);
  budget->end_read(3);  // a small read was never counted: ending it frees nothing
  EXPECT_EQ(budget->begin_read(60), 4u);
  EXPECT_TRUE(budget->try_take(30));
  budget->end_read(60);
  EXPECT_EQ(budget->begin_read(60), 60u);
  budget->end_read(60);
  EXPECT_TRUE(budget->try_take(50));
  EXPECT_EQ(budget->begin_read(60), 4u) << "taken bytes count as well";
}

TEST(ByteBudget, LongReadersShareTheLimitEvenly) {
  auto budget = ByteBudget::create(1000, 4);
  EXPECT_EQ(budget->fair_share(), 1000u) << "no one sharing: all of it";
  {
    ByteBudget::Sharer a(*budget);
    EXPECT_EQ(budget->fair_share(), 1000u);
    std::vector<std::unique_ptr<ByteBudget::Sharer>> more;
    for (int i = 0; i < 3; ++i) more.push_back(std::make_unique<ByteBudget::Sharer>(*budget));
    EXPECT_EQ(budget->fair_share(), 250u);
    // Each reads its part at once: none is left to the small size while the others read.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(budget->begin_read(budget->fair_share()), 250u) << i;
    for (int i = 0; i < 4; ++i) budget->end_read(250);
    more.clear();
    EXPECT_EQ(budget->fair_share(), 1000u) << "those that left count no more";
  }
  EXPECT_EQ(budget->fair_share(), 1000u);
}

TEST(ByteBudget, ProducersOnManyThreadsNeverHoldMoreThanTheLimit) {
  constexpr int producers = 6;
  constexpr int pieces = 300;
  asio::thread_pool pool(4);
  auto budget = ByteBudget::create(64);
  std::atomic<std::size_t> out{0};
  std::atomic<std::size_t> worst{0};
  std::atomic<int> done{0};
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(asio::make_strand(pool), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < pieces; ++i) {
        if (!co_await budget->async_take(16)) co_return;
        const std::size_t now = out += 16;
        for (std::size_t seen = worst; now > seen && !worst.compare_exchange_weak(seen, now);) {
        }
        // The consumer: gives the bytes back on another thread.
        asio::post(pool, [&] {
          out -= 16;
          budget->give_back(16);
        });
      }
      ++done;
    }, asio::detached);
  }
  pool.wait();
  EXPECT_EQ(done, producers);
  EXPECT_LE(worst, 64u);
  EXPECT_EQ(budget->taken(), 0u);
}

}  // namespace
}  // namespace kolvi
