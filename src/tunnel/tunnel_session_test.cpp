#include "tunnel/tunnel_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.hpp"
#include "base/frame_blocks.hpp"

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

// A connected pair after the handshake: `ours` runs the session's reader and writer in the
// given role, `peer` is Beast's WebSocket at the other end, which refuses any frame RFC 6455
// does not allow.
struct Pair {
  Ws ours;
  Ws peer;
};

asio::awaitable<Pair> connected_pair(asio::io_context& io, bool ours_is_client) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  Ws connecting(io);
  co_await connecting.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  Ws accepted(beast::tcp_stream(co_await acceptor.async_accept(asio::use_awaitable)));
  accepted.read_message_max(tunnel_message_limit);
  connecting.read_message_max(tunnel_message_limit);
  co_await (accepted.async_accept(asio::use_awaitable) && connecting.async_handshake("127.0.0.1", "/", asio::use_awaitable));
  if (ours_is_client) co_return Pair{std::move(connecting), std::move(accepted)};
  co_return Pair{std::move(accepted), std::move(connecting)};
}

// The peer (the relay, or the tunnel client) writes frames; our reader runs on the other side
// and delivers them to the stream registered as 9. The peer's closing handshake completes on
// our answer. A run of full pieces, then small frames, then a full one again: the reader's
// room grows for the run and shrinks after it, and no byte is lost or moved on the way.
TEST(TunnelSessionReader, DeliversWholePayloadsInBuffersOfTheirOwnSize) {
  const std::string large = pattern(100000);
  const std::string split = pattern(40000);
  std::vector<std::string> run;
  for (int i = 0; i < 12; ++i) {
    run.push_back(pattern(32768));
    run.back()[0] = static_cast<char>(i);
  }
  for (int i = 0; i < 5; ++i) run.push_back(std::string(1 + i * 100, static_cast<char>('a' + i)));
  run.push_back(pattern(32768));
  for (bool client : {false, true}) {
    bool closed_cleanly = false;
    auto items = testing::run_async([&](asio::io_context& io) -> asio::awaitable<std::vector<Item>> {
      auto [ours, peer] = co_await connected_pair(io, client);
      peer.auto_fragment(false);
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), client);

      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      auto frames = handle->register_stream_with_id(9);
      auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };

      // Built out here: GCC 12 cannot take string literals into a coroutine lambda's frame.
      // Messages longer than a body piece are WebSocket messages.
      const std::string split_frame = frame_bytes(9, FrameKind::WsBinary, split);
      const std::string too_short("\x00\x00", 2);
      const std::string text = "ok";
      const std::vector<std::size_t> cuts = {2, 13};
      const std::vector<std::string> binary = {frame_bytes(9, FrameKind::Data, ""), frame_bytes(9, FrameKind::WsBinary, large),
                                               frame_bytes(8, FrameKind::Data, "other")};
      std::vector<std::string> run_frames;
      for (const auto& piece : run) run_frames.push_back(frame_bytes(9, FrameKind::Data, piece));
      const std::string end_frame = frame_bytes(9, FrameKind::End, "");
      auto write = [&]() -> asio::awaitable<void> {
        // The frame header itself cut in two, then a large piece.
        co_await write_in_pieces(peer, split_frame, cuts);
        peer.binary(true);
        co_await peer.async_write(asio::buffer(too_short), asio::use_awaitable);
        peer.text(true);
        co_await peer.async_write(asio::buffer(text), asio::use_awaitable);  // text: ignored
        peer.binary(true);
        for (const auto& message : binary) co_await peer.async_write(asio::buffer(message), asio::use_awaitable);
        for (const auto& message : run_frames) co_await peer.async_write(asio::buffer(message), asio::use_awaitable);
        co_await peer.async_write(asio::buffer(end_frame), asio::use_awaitable);
        auto [ec] = co_await peer.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        closed_cleanly = !ec;
      };
      auto read = [&]() -> asio::awaitable<std::vector<Item>> {
        std::vector<Item> got;
        while (auto item = co_await frames->async_receive(asio::use_awaitable))
          got.push_back({item->kind, std::string(item->payload), item->payload.capacity()});
        co_return got;
      };
      auto session = [&]() -> asio::awaitable<void> {
        // Late, so that the frames wait in the socket and reads come back full.
        co_await testing::sleep_for(std::chrono::milliseconds(300));
        co_await (tunnel_session_writer(wire, rx, std::chrono::hours(1)) || tunnel_session_reader(wire, *handle, never_opens));
      };
      co_return co_await (session() && write() && read());
    });
    EXPECT_TRUE(closed_cleanly) << client;
    std::vector<Item> want = {
        {8, split, split.size()},
        {2, "", 0},
        {8, large, large.size()},
    };
    for (const auto& piece : run)
      want.push_back({2, piece, piece.size() == 32768 ? frame_blocks::block_size : piece.size()});
    want.push_back({3, "", 0});
    ASSERT_EQ(items.size(), want.size()) << client;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(items[i].kind, want[i].kind) << i;
      EXPECT_EQ(items[i].payload.size(), want[i].payload.size()) << i;
      EXPECT_TRUE(items[i].payload == want[i].payload) << i;
      EXPECT_EQ(items[i].room, want[i].room) << i;
    }
  }
}

// A Data frame larger than any body piece, in either role: its stream is given up (what came
// before stays, then the queue ends without a last frame) and the peer is told with one Abort;
// later frames of that stream are dropped, and the other streams go on.
TEST(TunnelSessionReader, GivesUpAStreamWhoseBodyPieceIsTooLarge) {
  struct Outcome {
    std::vector<Item> nine;
    bool nine_ended = false;
    std::vector<Item> eight;
    std::vector<protocol::TunnelFrame> told;
    std::vector<std::string> told_payloads;
    bool nine_registered = true;
  };
  for (bool client : {false, true}) {
    auto out = testing::run_async([&](asio::io_context& io) -> asio::awaitable<Outcome> {
      auto [ours, peer] = co_await connected_pair(io, client);
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), client);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      auto nine = handle->register_stream_with_id(9);
      auto eight = handle->register_stream_with_id(8);
      auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };
      const std::vector<std::string> messages = {
          frame_bytes(9, FrameKind::Data, pattern(data_piece_limit)),
          frame_bytes(9, FrameKind::Data, pattern(data_piece_limit + 1)),
          frame_bytes(9, FrameKind::Data, "late"),
          frame_bytes(9, FrameKind::End, ""),
          frame_bytes(8, FrameKind::WsBinary, pattern(data_piece_limit + 1)),
          frame_bytes(8, FrameKind::Data, "other"),
      };
      auto write = [&]() -> asio::awaitable<void> {
        peer.binary(true);
        for (const auto& m : messages) co_await peer.async_write(asio::buffer(m), asio::use_awaitable);
        co_await testing::sleep_for(std::chrono::milliseconds(300));
      };
      co_await (tunnel_session_reader(wire, *handle, never_opens) || write());
      Outcome o;
      while (auto item = nine->try_receive()) o.nine.push_back({item->kind, std::string(item->payload), 0});
      o.nine_ended = !(co_await nine->async_receive(asio::use_awaitable));
      while (auto item = eight->try_receive()) o.eight.push_back({item->kind, std::string(item->payload), 0});
      while (auto encoded = rx.try_receive()) {
        if (encoded->empty()) continue;  // a wake-up for the writer
        o.told_payloads.emplace_back(protocol::as_chars(*encoded));
      }
      for (const auto& bytes : o.told_payloads) o.told.push_back(protocol::decode_tunnel_frame(bytes));
      o.nine_registered = handle->find_stream(9).has_value();
      co_return o;
    });
    ASSERT_EQ(out.nine.size(), 1u) << client;
    EXPECT_EQ(out.nine[0].kind, 2) << client;
    EXPECT_TRUE(out.nine[0].payload == pattern(data_piece_limit)) << client;
    EXPECT_TRUE(out.nine_ended) << client;
    EXPECT_FALSE(out.nine_registered) << client;
    ASSERT_EQ(out.eight.size(), 2u) << client;
    EXPECT_EQ(out.eight[0].kind, 8) << client;
    EXPECT_EQ(out.eight[0].payload.size(), data_piece_limit + 1) << client;
    EXPECT_EQ(out.eight[1].payload, "other") << client;
    ASSERT_EQ(out.told.size(), 1u) << client;
    EXPECT_EQ(out.told[0].stream_id, 9u) << client;
    EXPECT_EQ(out.told[0].kind, FrameKind::Abort) << client;
  }
}

// Heads far larger than any head either end reads arrive as heads that do not read (empty),
// whether they open a stream or are delivered to one; one at the limit, and other kinds of
// that size, arrive whole.
TEST(TunnelSessionReader, TakesAHeadFarTooLargeForOneThatDoesNotRead) {
  struct Case {
    FrameKind kind;
    std::size_t size;
    std::size_t arrives;
  };
  const std::size_t limit = tunnel_head_payload_limit;
  const std::vector<Case> cases = {
      {FrameKind::HttpRequest, limit, limit},  {FrameKind::HttpRequest, limit + 1, 0},
      {FrameKind::WsOpen, limit + 1, 0},       {FrameKind::HttpResponse, limit, limit},
      {FrameKind::HttpResponse, limit + 1, 0}, {FrameKind::WsOpenOk, limit + 1, 0},
      {FrameKind::WsText, limit + 1, limit + 1},
  };
  for (bool client : {false, true}) {
    auto sizes = testing::run_async([&](asio::io_context& io) -> asio::awaitable<std::vector<std::size_t>> {
      auto [ours, peer] = co_await connected_pair(io, client);
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), client);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      // Each case on a stream of its own: the queues' byte bound holds no two of these.
      std::vector<std::optional<StreamQueue::Receiver>> delivered(cases.size());
      for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].kind != FrameKind::HttpRequest && cases[i].kind != FrameKind::WsOpen)
          delivered[i] = handle->register_stream_with_id(static_cast<std::uint32_t>(100 + i));
      std::vector<std::size_t> seen(cases.size(), SIZE_MAX);
      auto on_open = [&](const protocol::TunnelFrame& frame) {
        if (frame.kind != FrameKind::HttpRequest && frame.kind != FrameKind::WsOpen) return OpenOutcome::not_an_open;
        seen[frame.stream_id - 100] = frame.payload.size();
        return OpenOutcome::opened;
      };
      std::vector<std::string> messages;
      for (std::size_t i = 0; i < cases.size(); ++i)
        messages.push_back(frame_bytes(static_cast<std::uint32_t>(100 + i), cases[i].kind, std::string(cases[i].size, '[')));
      auto write = [&]() -> asio::awaitable<void> {
        peer.binary(true);
        for (const auto& m : messages) co_await peer.async_write(asio::buffer(m), asio::use_awaitable);
        co_await testing::sleep_for(std::chrono::milliseconds(300));
      };
      co_await (tunnel_session_reader(wire, *handle, on_open) || write());
      for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!delivered[i]) continue;
        auto item = delivered[i]->try_receive();
        seen[i] = item && item->kind == static_cast<std::uint8_t>(cases[i].kind) ? item->payload.size() : SIZE_MAX;
      }
      co_return seen;
    });
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sizes[i], cases[i].arrives) << client << " case " << i;
  }
}

// Our writer in either role, read by Beast: a ping first, then each queued frame as one binary
// message of its own, masked exactly when we are the client (Beast refuses the wrong kind);
// a ping from the peer is answered with its payload.
TEST(TunnelSessionWriter, WritesMessagesAndControlFramesBeastReads) {
  const std::vector<std::size_t> sizes = {0, 1, 120, 121, 65530, 65531, 100000, 1 << 20};
  for (bool client : {false, true}) {
    std::vector<std::string> controls;
    std::vector<std::string> messages;
    bool all_binary = true;
    testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
      auto [ours, peer] = co_await connected_pair(io, client);
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), client);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };
      peer.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) controls.push_back("ping:" + std::string(payload));
        if (kind == websocket::frame_type::pong) {
          controls.push_back("pong:" + std::string(payload));
          // Ends the read below, once it waits again.
          asio::post(io, [&peer] { beast::get_lowest_layer(peer).socket().cancel(); });
        }
      });
      const std::string ping_payload = "are you there";
      auto queue = [&]() -> asio::awaitable<void> {
        for (auto n : sizes) co_await send_tunnel_frame(*handle, 4, FrameKind::Data, pattern(n));
      };
      auto peer_side = [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          buffer.clear();
          co_await peer.async_read(buffer, asio::use_awaitable);
          all_binary = all_binary && peer.got_binary();
          messages.push_back(beast::buffers_to_string(buffer.data()));
        }
        co_await peer.async_ping(websocket::ping_data(ping_payload), asio::use_awaitable);
        co_await peer.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(peer).socket().close();  // our reader sees the end
      };
      auto session = [&]() -> asio::awaitable<void> {
        co_await (tunnel_session_writer(wire, rx, std::chrono::hours(1)) || tunnel_session_reader(wire, *handle, never_opens));
      };
      co_await (session() && queue() && peer_side());
    });
    EXPECT_TRUE(all_binary) << client;
    ASSERT_EQ(messages.size(), sizes.size()) << client;
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(messages[i] == frame_bytes(4, FrameKind::Data, pattern(sizes[i]))) << i;
    EXPECT_EQ(controls, (std::vector<std::string>{"ping:", "pong:are you there"})) << client;
  }
}

// Frames RFC 6455 does not allow end the connection: masked frames from the relay, unmasked
// ones from a client, a continuation with no message begun.
TEST(TunnelSessionReader, DropsTheConnectionOnFramesTheStandardForbids) {
  struct Case {
    bool ours_is_client;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {true, std::string("\x82\x85\x01\x02\x03\x04\x01\x02\x03\x04\x05", 11)},  // masked, to the client
      {false, std::string("\x82\x05\x00\x00\x00\x09\x02", 7)},                  // unmasked, to the relay
      {true, std::string("\x80\x05\x00\x00\x00\x09\x02", 7)},                   // a stray continuation
      {true, std::string("\xc2\x05\x00\x00\x00\x09\x02", 7)},                   // RSV1
  };
  for (const auto& c : cases) {
    bool ended = testing::run_async([&](asio::io_context& io) -> asio::awaitable<bool> {
      auto [ours, peer] = co_await connected_pair(io, c.ours_is_client);
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), c.ours_is_client);
      auto [tx, rx] = OutgoingQueue::create(outgoing_queue_capacity);
      auto handle = new_tunnel_handle(std::move(tx));
      auto frames = handle->register_stream_with_id(9);
      auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };
      co_await asio::async_write(beast::get_lowest_layer(peer).socket(), asio::buffer(c.bytes), asio::use_awaitable);
      co_await tunnel_session_reader(wire, *handle, never_opens);
      // Nothing was delivered, and the connection is closed.
      co_return !frames->try_receive() && !wire.socket().is_open();
    });
    EXPECT_TRUE(ended) << c.bytes.size();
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
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), false);
      const auto started = Clock::now();
      auto first = co_await (tunnel_session_reader(wire, *handle, never_opens, limit) || sleep(limit * 10));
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
      TunnelWire wire(wire_transport(ours), beast::get_lowest_layer(ours).socket(), false);
      auto first = co_await (tunnel_session_reader(wire, *handle, never_opens, silence, stall) || write());
      Held held{first.index() == 0, handle->find_stream(9).has_value(), std::nullopt};
      // Empty items are the reader's wake-ups for the writer (a pong to send), not frames.
      while (auto encoded = rx.try_receive()) {
        if (encoded->empty()) continue;
        held.told = protocol::decode_tunnel_frame(protocol::as_chars(*encoded));
        break;
      }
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
