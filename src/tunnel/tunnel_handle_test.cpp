/*
 * Tests the handle's registry limits, its id counting, stream replacement and closing, and the
 * send helper's behaviour on a full queue, a closed queue and cancellation. They also cover the
 * byte bounds of both queue kinds, a poisoned registry, and the reuse of FramePayload blocks.
 * Tunnel builds a fresh outgoing queue and handle and keeps the writer end, so tests can read from
 * it or close it. Async tests run through testing::run_async and race a send against a timer or a
 * closer with awaitable operators.
 */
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
  // Only the sender half goes into the handle; the receiver stays here as the writer.
  Tunnel() {
    auto [tx, rx] = new_outgoing_queue();
    writer = std::move(rx);
    handle = new_tunnel_handle(std::move(tx));
  }
};

void poison(TunnelHandle& handle) {
  // Throwing inside with_lock is what marks the registry poisoned, and the exception is expected
  // to propagate out of it.
  EXPECT_THROW(handle.streams_for_test().with_lock([](auto&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

// Collects payloads until async_receive yields an empty optional, which happens only once the
// queue is closed and empty; while any sender lives, this waits.
asio::awaitable<std::vector<std::string>> drain(StreamQueue::Receiver& rx) {
  std::vector<std::string> out;
  while (auto item = co_await rx.async_receive()) out.emplace_back(item->payload);
  co_return out;
}

TEST(TunnelHandle, AtMost128OpenStreams) {
  Tunnel t;
  std::vector<StreamQueue::Receiver> open;
  // Ids 1000 to 1127 fill the map to exactly max_open_streams.
  for (std::uint32_t i = 0; i < max_open_streams; ++i) {
    auto rx = t.handle->register_stream_with_id(1000 + i);
    ASSERT_TRUE(rx);
    open.push_back(std::move(*rx));
  }
  EXPECT_FALSE(t.handle->register_stream_with_id(5000));
  EXPECT_FALSE(t.handle->register_stream_with_id(1000)) << "a full map refuses even an open id";
  EXPECT_FALSE(t.handle->register_stream());
  // Freeing one slot admits exactly one more registration.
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
  // 126 peer-chosen ids bring the map, with the two counter ids, to 128.
  for (std::uint32_t i = 0; i < max_open_streams - 2; ++i) filler.push_back(std::move(*t.handle->register_stream_with_id(100 + i)));
  EXPECT_FALSE(t.handle->register_stream());
  t.handle->remove_stream(100);
  // The refusal above drew no id, so the counter still stands at 3.
  auto third = t.handle->register_stream();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, 3u);
}

TEST(TunnelHandle, ReplacingAnOpenIdEndsTheEarlierQueueAfterItsItems) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    auto old_rx = t.handle->register_stream_with_id(7);
    {
      // The scope drops this extra sender; while it lived, the old queue would stay open and the
      // drain below would never end.
      auto tx = t.handle->find_stream(7);
      co_await tx->async_send(StreamFrame{2, "early"});
    }
    // Replacing id 7 destroys the old queue's last sender, so that queue ends after "early".
    auto new_rx = t.handle->register_stream_with_id(7);
    {
      auto tx = t.handle->find_stream(7);
      co_await tx->async_send(StreamFrame{2, "late"});
    }
    auto old_items = co_await drain(*old_rx);
    EXPECT_EQ(old_items, std::vector<std::string>{"early"});
    // The new queue's sender is still in the map, so the queue must be closed before draining it.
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
    // Removing twice is harmless: the second call finds nothing.
    t.handle->remove_stream(1);
    t.handle->remove_stream(1);
    EXPECT_FALSE(t.handle->find_stream(1));
    EXPECT_TRUE(t.handle->find_stream(2));
    // Removal dropped the queue's only sender, so the receiver sees the end at once.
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
    // && waits for both sides; the closer fires after 20 ms, while the send is parked on the full
    // queue.
    auto [waiting, stopped] = co_await (send_tunnel_frame(*t.handle, 1, FrameKind::Data, "y") && stop_writer(t.writer));
    EXPECT_FALSE(waiting);
    // With the writer gone, a send returns false at once without waiting.
    bool after = co_await send_tunnel_frame(*t.handle, 1, FrameKind::Data, "z");
    EXPECT_FALSE(after);
  });
}

TEST(TunnelHandle, AnAbandonedSendQueuesNothing) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) co_await send_tunnel_frame(*t.handle, 1, FrameKind::Data, "x");
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // || cancels the losing side; index 1 means the timer won and the send was abandoned.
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
    // Exactly the 256 filler frames arrive, and none comes from the abandoned send.
    EXPECT_EQ(count, outgoing_queue_capacity);
  });
}

// Frames are counted by their bytes as well as their number: a stream queue takes 64 pieces
// of a body, but only about as many bytes of large WebSocket messages, or a reader would hold
// 64 of them for a consumer that reads slowly.
TEST(TunnelHandle, AStreamQueueHoldsLargeMessagesByTheirSize) {
  Tunnel t;
  auto rx = t.handle->register_stream_with_id(1);
  auto tx = t.handle->find_stream(1);
  ASSERT_TRUE(rx && tx);
  using R = StreamQueue::Sender::TrySend;
  // 64 pieces of 32768 bytes reach both bounds together: 64 items and 64 × 32768 = 2 MiB.
  for (std::size_t i = 0; i < stream_queue_capacity; ++i) {
    StreamFrame piece(2, FramePayload(std::string(32768, 'p')));
    ASSERT_EQ(tx->try_send(piece), R::queued) << "a full piece of a body, number " << i;
  }
  StreamFrame one_more(2, FramePayload("x"));
  // Even one byte is refused here, as both the count and the byte total are at their limits.
  EXPECT_EQ(tx->try_send(one_more), R::full);
  // Emptying the queue resets both bounds to zero.
  while (rx->try_receive()) {
  }
  const std::string mib(1 << 20, 'm');
  for (int i = 0; i < 2; ++i) {
    StreamFrame message(8, FramePayload(mib));
    // Two 1 MiB messages fill the 2 MiB byte budget with only two items.
    EXPECT_EQ(tx->try_send(message), R::queued) << i;
  }
  StreamFrame third(8, FramePayload(mib));
  EXPECT_EQ(tx->try_send(third), R::full) << "2 MiB of messages wait for their consumer";
  rx->try_receive();
  // Receiving one message freed 1 MiB, and a refused frame stays with the caller, so `third` can
  // be offered again.
  EXPECT_EQ(tx->try_send(third), R::queued);
  // One message larger than the whole budget still goes, alone.
  while (rx->try_receive()) {
  }
  // 5 MiB exceeds the 2 MiB budget yet enters the empty queue, and the one-byte frame behind it is
  // refused.
  StreamFrame huge(8, FramePayload(std::string(5 << 20, 'h')));
  EXPECT_EQ(tx->try_send(huge), R::queued);
  EXPECT_EQ(tx->try_send(one_more), R::full);
}

// The same for the connection's outgoing queue: 256 full pieces go in without a wait, 8 MiB
// of large messages do, and the next waits for the writer.
TEST(TunnelHandle, TheOutgoingQueueHoldsLargeMessagesByTheirSize) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    const std::string piece(32768, 'p');
    // 256 × (32768 + header) bytes is the outgoing byte limit, so all 256 pieces fit with their
    // headers.
    for (std::size_t i = 0; i < outgoing_queue_capacity; ++i) {
      protocol::EncodedFrame frame = protocol::encode_tunnel_frame(1, FrameKind::Data, piece);
      EXPECT_EQ(t.handle->outgoing().try_send(frame), OutgoingQueue::Sender::TrySend::queued) << i;
    }
    while (t.writer.try_receive()) {
    }
    const std::string mib(1 << 20, 'm');
    // That limit is 8 MiB plus 256 headers, so eight 1 MiB messages with a header each fit and a
    // ninth does not.
    for (int i = 0; i < 8; ++i) co_await send_tunnel_frame(*t.handle, 2, FrameKind::WsBinary, mib);
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto waited = co_await (send_tunnel_frame(*t.handle, 2, FrameKind::WsBinary, mib) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(waited.index(), 1u) << "a ninth MiB waits for the writer";
    // Taking one frame out frees enough room for the waiting message.
    t.writer.try_receive();
    bool queued = co_await send_tunnel_frame(*t.handle, 2, FrameKind::WsBinary, mib);
    EXPECT_TRUE(queued);
  });
}

TEST(TunnelHandle, PoisonedRegistryFindsNothingButFramesStillGoOut) {
  testing::run_async([](asio::io_context&) -> asio::awaitable<void> {
    Tunnel t;
    auto open = t.handle->register_stream_with_id(1);
    // From here on, every registry call sees a poisoned lock.
    poison(*t.handle);
    EXPECT_FALSE(t.handle->register_stream_with_id(2));
    EXPECT_FALSE(t.handle->register_stream());
    EXPECT_FALSE(t.handle->find_stream(1));
    // Removal and closing still return without throwing on a poisoned registry.
    t.handle->remove_stream(1);
    t.handle->close_all_streams();
    // The outgoing queue lies outside the registry lock, so sending is unaffected.
    bool queued = co_await send_tunnel_frame(*t.handle, 1, FrameKind::Abort, "");
    EXPECT_TRUE(queued);
  });
}

// A full Data payload's room is kept for the next one, however the payload moved or grew; any
// other payload's is malloc's. Under ASan a block freed the wrong way or lost shows here.
TEST(FramePayload, AFullPayloadsRoomIsKeptForTheNextOne) {
  const void* room = nullptr;
  {
    FramePayload piece;
    // A first grow of 32768 bytes on an empty payload takes a kept block, as the capacity check
    // confirms.
    std::memset(piece.grow(32768), 'a', 32768);
    piece.fit();  // a kept block stays whole
    EXPECT_EQ(piece.capacity(), kolvi::frame_blocks::block_size);
    room = piece.data();
    FramePayload moved(std::move(piece));
    FramePayload assigned("small");
    // The assignment first drops the small malloc'd payload, then takes over the block pointer
    // unchanged.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), room);
    EXPECT_EQ(std::string_view(assigned), std::string(32768, 'a'));
  }
  FramePayload next;
  // The block given back when the scope ended is handed out again for the next first grow that
  // fits.
  next.grow(32000);
  EXPECT_EQ(next.data(), room);
  // Grown past the block, it leaves it as realloc does, bytes and all.
  std::memset(next.data(), 'b', 32000);
  // Growing 32000 by 40000 needs 72000, beyond the block, so realloc gets max(72000, 2 ×
  // block_size) and the existing bytes come along.
  std::memset(next.grow(40000), 'c', 40000);
  EXPECT_EQ(std::string_view(next).substr(0, 32000), std::string(32000, 'b'));
  EXPECT_EQ(next.size(), 72000u);
  protocol::EncodedFrame frame(32773);
  EXPECT_NE(frame.data(), nullptr);
}

}  // namespace
}  // namespace kolvi::tunnel

