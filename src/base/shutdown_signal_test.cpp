/*
 * Tests the signal's waits: woken by a set from another thread, ended by cancellation, and
 * destroyed along with their context when it goes away before any set.
 */
#include "base/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "base/async_test_support.hpp"

namespace kolvi {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using testing::sleep_for;

TEST(ShutdownSignal, WaitsEndWhenSetFromAnotherThread) {
  ShutdownSignal signal;
  EXPECT_FALSE(signal.is_set());
  std::thread setter([signal]() mutable {
    std::this_thread::sleep_for(20ms);
    signal.set();
    // The second set does nothing; the lambda's copy shares its flag with signal.
    signal.set();
  });
  testing::run_async([&](asio::io_context&) -> asio::awaitable<void> {
    co_await (signal.async_wait() && signal.async_wait());
    EXPECT_TRUE(signal.is_set());
    co_await signal.async_wait();  // already set: at once
  }, 2);
  setter.join();
}

TEST(ShutdownSignal, WaitIsCancellable) {
  ShutdownSignal signal;
  testing::run_async([&](asio::io_context&) -> asio::awaitable<void> {
    auto result = co_await (signal.async_wait() || sleep_for(10ms));
    // Index 1 means the timer won, so the || operator cancelled the wait.
    EXPECT_EQ(result.index(), 1u);
    signal.set();
    result = co_await (signal.async_wait() || sleep_for(10s));
    EXPECT_EQ(result.index(), 0u);
  });
}

TEST(ShutdownSignal, PendingWaitIsDroppedWithItsContext) {
  ShutdownSignal signal;
  std::weak_ptr<int> frame_marker;
  {
    asio::io_context io;
    auto marker = std::make_shared<int>(0);
    frame_marker = marker;
    asio::co_spawn(io, [signal, marker]() mutable -> asio::awaitable<void> { co_await signal.async_wait(); },
                   asio::detached);
    io.run_for(10ms);
  }
  // An expired marker shows the coroutine frame holding it was destroyed with io, without any set.
  EXPECT_TRUE(frame_marker.expired());
  signal.set();
}

}  // namespace
}  // namespace kolvi
