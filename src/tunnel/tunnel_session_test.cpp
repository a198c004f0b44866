#include "tunnel/tunnel_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.hpp"

namespace kolvi::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using protocol::FrameKind;

using Ws = websocket::stream<beast::tcp_stream>;

struct Item {
  std::uint8_t kind;
  std::string payload;
  std::size_t room;  // what the payload's buffer holds
};

std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 31 + 7);
  return out;
}

std::string frame_bytes(std::uint32_t id, FrameKind kind, const std::string& payload) {
  return std::string(protocol::as_chars(protocol::encode_tunnel_frame(id, kind, payload)));
}

// One message as several WebSocket frames, cut at the given sizes (the rest goes last).
asio::awaitable<void> write_in_pieces(Ws& ws, const std::string& message, const std::vector<std::size_t>& cuts) {
  ws.binary(true);
  std::size_t at = 0;
  for (auto cut : cuts) {
    co_await ws.async_write_some(false, asio::buffer(message.data() + at, cut), asio::use_awaitable);
    at += cut;
  }
  co_await ws.async_write_some(true, asio::buffer(message.data() + at, message.size() - at), asio::use_awaitable);
}

// The peer (the relay, or the tunnel client) writes frames; our reader runs on the other side
// and delivers them to the stream registered as 9.
TEST(TunnelSessionReader, DeliversWholePayloadsInBuffersOfTheirOwnSize) {
  const std::string large = pattern(100000);
  const std::string split = pattern(40000);
  auto items = testing::run_async([&](asio::io_context& io) -> asio::awaitable<std::vector<Item>> {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Ws peer(io);
    co_await peer.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    Ws ours(beast::tcp_stream(co_await acceptor.async_accept(asio::use_awaitable)));
    ours.read_message_max(tunnel_message_limit);
    peer.auto_fragment(false);
    co_await (ours.async_accept(asio::use_awaitable) && peer.async_handshake("127.0.0.1", "/", asio::use_awaitable));

    auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
    auto handle = new_tunnel_handle(std::move(tx));
    auto frames = handle->register_stream_with_id(9);
    auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };

    // Built out here: GCC 12 cannot take string literals into a coroutine lambda's frame.
    const std::string split_frame = frame_bytes(9, FrameKind::Data, split);
    const std::string too_short("\x00\x00", 2);
    const std::string text = "ok";
    const std::vector<std::size_t> cuts = {2, 13};
    const std::vector<std::string> binary = {frame_bytes(9, FrameKind::Data, ""), frame_bytes(9, FrameKind::Data, large),
                                             frame_bytes(8, FrameKind::Data, "other"), frame_bytes(9, FrameKind::End, "")};
    auto write = [&]() -> asio::awaitable<void> {
      // The frame header itself cut in two, then a large piece.
      co_await write_in_pieces(peer, split_frame, cuts);
      peer.binary(true);
      co_await peer.async_write(asio::buffer(too_short), asio::use_awaitable);
      peer.text(true);
      co_await peer.async_write(asio::buffer(text), asio::use_awaitable);  // text: ignored
      peer.binary(true);
      for (const auto& message : binary) co_await peer.async_write(asio::buffer(message), asio::use_awaitable);
      co_await peer.async_close(websocket::close_code::normal, asio::use_awaitable);
    };
    auto read = [&]() -> asio::awaitable<std::vector<Item>> {
      std::vector<Item> got;
      while (auto item = co_await frames->async_receive(asio::use_awaitable))
        got.push_back({item->kind, std::string(item->payload), item->payload.capacity()});
      co_return got;
    };
    co_return co_await (tunnel_session_reader(ours, *handle, never_opens) && write() && read());
  });
  const std::vector<Item> want = {
      {2, split, split.size()},
      {2, "", 0},
      {2, large, large.size()},
      {3, "", 0},
  };
  ASSERT_EQ(items.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].payload.size(), want[i].payload.size()) << i;
    EXPECT_TRUE(items[i].payload == want[i].payload) << i;
    EXPECT_EQ(items[i].room, want[i].room) << i;
  }
}

// A connected peer that sends nothing, not even a pong: the reader takes the connection for
// gone after the silence limit. One whose frames wait in a full stream queue is not silent;
// with a stall limit, that stream alone is given up and the peer told with Abort.
TEST(TunnelSessionReader, EndsASilentConnectionButNotOneHeldByAFullQueue) {
  using Clock = std::chrono::steady_clock;
  constexpr auto limit = std::chrono::milliseconds(500);
  struct Outcome {
    bool silent_ended;
    Clock::duration silent_after;
    bool held_ended;
    bool stalled_ended;
    bool stalled_registered;
    std::optional<protocol::TunnelFrame> told;
  };
  auto outcome = testing::run_async([&](asio::io_context& io) -> asio::awaitable<Outcome> {
    auto sleep = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
      asio::steady_timer timer(io, d);
      co_await timer.async_wait(asio::use_awaitable);
    };
    auto connect = [&](tcp::acceptor& acceptor, Ws& peer, Ws& ours) -> asio::awaitable<void> {
      co_await peer.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      ours.next_layer().socket() = co_await acceptor.async_accept(asio::use_awaitable);
      co_await (ours.async_accept(asio::use_awaitable) && peer.async_handshake("127.0.0.1", "/", asio::use_awaitable));
    };
    auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Outcome out{};
    const std::string piece = frame_bytes(9, FrameKind::Data, "x");
    {
      Ws peer(io), ours(io);
      co_await connect(acceptor, peer, ours);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      const auto started = Clock::now();
      auto first = co_await (tunnel_session_reader(ours, *handle, never_opens, limit) || sleep(limit * 10));
      out.silent_ended = first.index() == 0;
      out.silent_after = Clock::now() - started;
    }
    // A stream whose queue fills and is never read, then `limit * 4` of the peer pinging or not.
    struct Held {
      bool ended;
      bool registered;
      std::optional<protocol::TunnelFrame> told;
    };
    auto hold_a_stream = [&](std::chrono::milliseconds silence, std::chrono::milliseconds stall,
                             bool pinging) -> asio::awaitable<Held> {
      Ws peer(io), ours(io);
      co_await connect(acceptor, peer, ours);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      auto frames = handle->register_stream_with_id(9);  // never read
      peer.binary(true);
      auto write = [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < stream_queue_capacity + 5; ++i)
          co_await peer.async_write(asio::buffer(piece), asio::use_awaitable);
        for (int i = 0; i < 8; ++i) {
          if (pinging) co_await peer.async_ping({}, asio::use_awaitable);
          co_await sleep(limit / 2);
        }
      };
      auto first = co_await (tunnel_session_reader(ours, *handle, never_opens, silence, stall) || write());
      Held held{first.index() == 0, handle->find_stream(9).has_value(), std::nullopt};
      if (auto encoded = rx.try_receive()) held.told = protocol::decode_tunnel_frame(protocol::as_chars(*encoded));
      co_return held;
    };
    out.held_ended = (co_await hold_a_stream(limit, {}, false)).ended;
    // The peer's pings keep the connection heard; only the stream stalls.
    Held stalled = co_await hold_a_stream(limit * 10, limit, true);
    out.stalled_ended = stalled.ended;
    out.stalled_registered = stalled.registered;
    out.told = stalled.told;
    co_return out;
  });
  EXPECT_TRUE(outcome.silent_ended);
  EXPECT_GE(outcome.silent_after, limit);
  EXPECT_FALSE(outcome.held_ended);
  EXPECT_FALSE(outcome.stalled_ended);
  EXPECT_FALSE(outcome.stalled_registered);
  ASSERT_TRUE(outcome.told);
  EXPECT_EQ(outcome.told->stream_id, 9u);
  EXPECT_EQ(outcome.told->kind, FrameKind::Abort);
}

TEST(FramePayload, GrowsInPlaceOfTheBytesAndFitsTheRoom) {
  FramePayload p;
  EXPECT_TRUE(p.empty());
  std::memcpy(p.grow(3), "abc", 3);
  EXPECT_EQ(p, "abc");
  EXPECT_EQ(p.capacity(), 3u);
  char* more = p.grow(10000);
  std::memset(more, 'x', 10000);
  p.truncate(3 + 5);
  EXPECT_EQ(p, "abcxxxxx");
  EXPECT_GT(p.capacity(), 8000u);
  p.fit();
  EXPECT_EQ(p.capacity(), 8u);
  EXPECT_EQ(p, "abcxxxxx");
  FramePayload moved = std::move(p);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(moved, "abcxxxxx");
  EXPECT_EQ(FramePayload(std::string_view("")).capacity(), 0u);
}

}  // namespace
}  // namespace kolvi::tunnel
