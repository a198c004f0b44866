#include "tunnel/tunnel_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

#include "base/async_test_support.hpp"

namespace kolvi::tunnel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using protocol::FrameKind;
// GCC 12 cannot compile co_await inside gtest's assertion macros: results go through locals.

struct Tunnel {
  OutgoingQueue::Receiver writer;
  std::shared_ptr<TunnelHandle> handle;
  Tunnel() {
    auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
    writer = std::move(rx);
    handle = new_tunnel_handle(std::move(tx));
  }
};

void poison(TunnelHandle& handle) {
  EXPECT_THROW(handle.streams_for_test().with_lock([](auto&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

asio::awaitable<std::vector<std::string>> drain(StreamQueue::Receiver& rx) {
  std::vector<std::string> out;
  while (auto item = co_await rx.async_receive()) out.emplace_back(item->payload);
  co_return out;
}

TEST(TunnelHandle, AtMost128OpenStreams) {
  Tunnel t;
  std::vector<StreamQueue::Receiver> open;
  for (std::uint32_t i = 0; i < max_open_streams; ++i) {
    auto rx = t.handle->register_stream_with_id(1000 + i);
    ASSERT_TRUE(rx);
    open.push_back(std::move(*rx));
  }
  EXPECT_FALSE(t.handle->register_stream_with_id(5000));
  EXPECT_FALSE(t.handle->register_stream_with_id(1000)) << "a full map refuses even an open id";
  EXPECT_FALSE(t.handle->register_stream());
  t.handle->remove_stream(1003);
  EXPECT_TRUE(t.handle->register_stream_with_id(5000));
  EXPECT_FALSE(t.handle->register_stream_with_id(5001));
}

TEST(TunnelHandle, RelayIdsCountFromOneAndRefusalsUseNone) {
  Tunnel t;
  auto first = t.handle->register_stream();
  auto second = t.handle->register_stream();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->first, 1u);
  EXPECT_EQ(second->first, 2u);
  std::vector<StreamQueue::Receiver> filler;
  for (std::uint32_t i = 0; i < max_open_streams - 2; ++i) filler.push_back(std::move(*t.handle->register_stream_with_id(100 + i)));
  EXPECT_FALSE(t.handle->register_stream());
  t.handle->remove_stream(100);
  auto third = t.handle->register_stream();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, 3u);
}

TEST(TunnelHandle, ReplacingAnOpenIdEndsTheEarlierQueueAfterItsItems) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    auto old_rx = t.handle->register_stream_with_id(7);
    {
      auto tx = t.handle->find_stream(7);
      co_await tx->async_send(StreamFrame{2, "early"});
    }
    auto new_rx = t.handle->register_stream_with_id(7);
    {
      auto tx = t.handle->find_stream(7);
      co_await tx->async_send(StreamFrame{2, "late"});
    }
    auto old_items = co_await drain(*old_rx);
    EXPECT_EQ(old_items, std::vector<std::string>{"early"});
    t.handle->close_all_streams();
    auto new_items = co_await drain(*new_rx);
    EXPECT_EQ(new_items, std::vector<std::string>{"late"});
  });
}

TEST(TunnelHandle, RemoveAndCloseAll) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    t.handle->remove_stream(42);  // never registered: nothing happens
    auto a = t.handle->register_stream_with_id(1);
    auto b = t.handle->register_stream_with_id(2);
    t.handle->remove_stream(1);
    t.handle->remove_stream(1);
    EXPECT_FALSE(t.handle->find_stream(1));
    EXPECT_TRUE(t.handle->find_stream(2));
    auto a_end = co_await a->async_receive();
    EXPECT_EQ(a_end.has_value(), false);
    t.handle->close_all_streams();
    EXPECT_FALSE(t.handle->find_stream(2));
    auto b_end = co_await b->async_receive();
    EXPECT_EQ(b_end.has_value(), false);
  });
}

TEST(TunnelHandle, SendTunnelFrameQueuesEncodedFramesUntilTheWriterGoes) {
  testing::run_async([](asio::io_context& io) -> asio::awaitable<void> {
    Tunnel t;
    bool queued = co_await send_tunnel_frame(*t.handle, 9, FrameKind::End, "");
    EXPECT_TRUE(queued);
    auto frame = co_await t.writer.async_receive();
    EXPECT_EQ(*frame, (protocol::EncodedFrame{0, 0, 0, 9, 3}));

    // Fill the queue; one more sender waits, and fails when the writer goes.
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) co_await send_tunnel_frame(*t.handle, 1, FrameKind::Data, "x");
    auto stop_writer = [](OutgoingQueue::Receiver& writer) -> asio::awaitable<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      co_await timer.async_wait(asio::use_awaitable);
      writer.close();
      co_return true;
    };
    auto [waiting, stopped] = co_await (send_tunnel_frame(*t.handle, 1, FrameKind::Data, "y") && stop_writer(t.writer));
    EXPECT_FALSE(waiting);
    bool after = co_await send_tunnel_frame(*t.handle, 1, FrameKind::Data, "z");
    EXPECT_FALSE(after);
  });
}

TEST(TunnelHandle, AnAbandonedSendQueuesNothing) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) co_await send_tunnel_frame(*t.handle, 1, FrameKind::Data, "x");
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto result = co_await (send_tunnel_frame(*t.handle, 2, FrameKind::Data, "late") || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(result.index(), 1u);
    { auto keep = std::move(t.handle); }
    std::size_t count = 0;
    for (;;) {
      auto frame = co_await t.writer.async_receive();
      if (!frame) break;
      ++count;
      EXPECT_EQ((*frame)[3], 1) << "the abandoned frame of stream 2 was queued";
    }
    EXPECT_EQ(count, outgoing_queue_capacity);
  });
}

TEST(TunnelHandle, PoisonedRegistryFindsNothingButFramesStillGoOut) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    auto open = t.handle->register_stream_with_id(1);
    poison(*t.handle);
    EXPECT_FALSE(t.handle->register_stream_with_id(2));
    EXPECT_FALSE(t.handle->register_stream());
    EXPECT_FALSE(t.handle->find_stream(1));
    t.handle->remove_stream(1);
    t.handle->close_all_streams();
    bool queued = co_await send_tunnel_frame(*t.handle, 1, FrameKind::Abort, "");
    EXPECT_TRUE(queued);
  });
}

}  // namespace
}  // namespace kolvi::tunnel
