#pragma once
// The two loops both ends of a tunnel connection run once it is authenticated: the writer
// (pings on a fixed grid, queued frames between them) and the reader (frames to their streams).
// Brings in Beast: for the tunnel's own .cpp files.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/limits.hpp"
#include "protocol/frame.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace kolvi::tunnel {

// Largest WebSocket message the relay takes from a browser (the WebSocket layer's default).
inline constexpr std::size_t public_message_limit = 16 * 1024 * 1024;
// One frame carries one whole message of either side, so both ends of a tunnel take the
// largest of them with its frame header: a reviewer's message must never drop the tunnel.
inline constexpr std::size_t tunnel_message_limit =
    std::max(public_message_limit, http::websocket_message_limit) + protocol::tunnel_frame_header_size;

template <class Socket>
void close_tunnel_socket(Socket& ws) {
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Holds back partial segments while more frames are queued, so a burst of frames (a response's
// head, body and end; many streams at once) crosses as few packets as the bytes need.
template <class Socket>
void cork_tunnel_socket(Socket& ws, bool on) {
  const int value = on ? 1 : 0;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Closes the connection when it stops, which also unblocks the reader.
template <class Socket>
boost::asio::awaitable<void> tunnel_session_writer(Socket& ws, OutgoingQueue::Receiver& outgoing,
                                                   std::chrono::milliseconds ping_interval) {
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  using Clock = OutgoingQueue::Clock;
  auto next_ping = Clock::now();
  bool corked = false;
  ws.binary(true);
  for (;;) {
    if (Clock::now() >= next_ping) {
      auto [ec] = co_await ws.async_ping({}, tuple_awaitable);
      if (ec) break;
      // Ticks stay on their grid; one missed while sending is due at once.
      next_ping += ping_interval;
      continue;
    }
    std::optional<protocol::EncodedFrame> frame = outgoing.try_receive();
    if (frame) {
      if (!corked) cork_tunnel_socket(ws, corked = true);
    } else {
      // Nothing more queued: what is held back goes out before we wait.
      if (corked) cork_tunnel_socket(ws, corked = false);
      auto [ec, waited] = co_await outgoing.async_receive_until(next_ping, tuple_awaitable);
      if (ec == boost::asio::error::timed_out) continue;
      if (ec || !waited) break;
      frame = std::move(waited);
    }
    auto [wec, n] = co_await ws.async_write(boost::asio::buffer(*frame), tuple_awaitable);
    if (wec) break;
  }
  close_tunnel_socket(ws);
}

// What the reader's owner did with a frame that may open a stream.
enum class OpenOutcome { not_an_open, opened, refused };

// A peer that is there is heard from every ping interval (15 s) at least: its pings, its pongs,
// its frames. A connection that has said nothing for three intervals, while the reader was free
// to hear it, is gone: a network that drops every packet (a NAT mapping lost, a laptop on
// another network) fails no read for many minutes, and the tunnel would stay dead until then.
inline constexpr std::chrono::seconds tunnel_silence_limit{45};

// On the relay, the consumers of the stream queues are reviewers' browsers, which may stop
// reading an answer for good (a paused video, a fetch whose body the page never reads). Waiting
// for one of them held up every stream of the tunnel: every other reviewer's requests ran into
// the relay's 30-second wait for a head. A browser that has taken nothing for 10 s while its
// queue was full loses that one answer instead.
inline constexpr std::chrono::seconds browser_stall_limit{10};

struct TunnelHearing {
  using Clock = std::chrono::steady_clock;
  Clock::time_point heard = Clock::now();
  // The reader waits for room in a queue, not for the peer: that time does not count.
  bool held = false;
  void hear() { heard = Clock::now(); }
};

// Ends when the peer has been silent for `limit`; cancelled when the reader ends first.
inline boost::asio::awaitable<void> tunnel_silence_watch(TunnelHearing& hearing, std::chrono::milliseconds limit) {
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_at(hearing.heard + limit);
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec) co_return;
    if (hearing.held) {
      hearing.hear();
      continue;
    }
    if (TunnelHearing::Clock::now() >= hearing.heard + limit) co_return;
  }
}

// Text messages and frames that do not decode are dropped: the tunnel stays up. `on_open(frame)`
// sees each frame first and may take it as the start of a new stream; a refused one is answered
// with Abort. Other frames go to their stream's queue, waiting for room: a slow consumer holds
// up the whole tunnel, as back-pressure should.
//
// A message is read in two steps: its start into bytes of the reader's own, enough for the
// frame header and a small payload, after which the WebSocket layer knows how much of the
// message is left; then the rest straight into a buffer of the payload's size, which the
// stream's task takes over as it is. A large payload is not copied but for its first bytes,
// and no queued frame holds room that a larger one needed before it.
template <class Socket, class OnOpen>
boost::asio::awaitable<void> read_tunnel_frames(Socket& ws, TunnelHandle& handle, OnOpen& on_open,
                                                TunnelHearing& hearing, std::chrono::milliseconds stall_limit) {
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  constexpr std::size_t header_size = protocol::tunnel_frame_header_size;
  // About what the WebSocket layer reads ahead with a frame's header, so that a small message
  // takes one read.
  constexpr std::size_t start_size = 2048;
  // What a piece of a message that comes in several WebSocket frames adds at a time.
  constexpr std::size_t fragment_room = 16 * 1024;
  using protocol::FrameKind;
  char start[start_size];
  for (;;) {
    std::size_t got = 0;
    bool done = false;
    boost::system::error_code ec;
    while (got < header_size && !done) {
      auto [rec, n] = co_await ws.async_read_some(boost::asio::buffer(start + got, start_size - got), tuple_awaitable);
      hearing.hear();
      ec = rec;
      if (ec) break;
      got += n;
      done = ws.is_message_done();
    }
    if (ec) break;
    FramePayload payload;
    const std::size_t early = got > header_size ? got - header_size : 0;
    // The rest of the frame when it is the message's last, which it usually is.
    const std::size_t rest = done ? 0 : ws.read_size_hint(fragment_room);
    if (early + rest > 0) {
      std::memcpy(payload.grow(early + rest), start + header_size, early);
      payload.truncate(early);
    }
    while (!done) {
      const std::size_t want = ws.read_size_hint(fragment_room);
      char* at = payload.grow(want);
      auto [rec, n] = co_await ws.async_read_some(boost::asio::buffer(at, want), tuple_awaitable);
      hearing.hear();
      payload.truncate(payload.size() - want + n);
      ec = rec;
      if (ec) break;
      done = ws.is_message_done();
    }
    if (ec) break;
    if (ws.got_text()) continue;
    protocol::TunnelFrame frame;
    bool decoded = got >= header_size;
    if (decoded) {
      try {
        frame = protocol::decode_tunnel_frame(std::string_view(start, header_size));
      } catch (const Error&) {
        decoded = false;
      }
    }
    if (!decoded) continue;
    payload.fit();
    frame.payload = payload;
    const OpenOutcome opened = on_open(frame);
    if (opened == OpenOutcome::opened) continue;
    if (opened == OpenOutcome::refused) {
      hearing.held = true;
      co_await send_tunnel_frame(handle, frame.stream_id, FrameKind::Abort, "");
      hearing.held = false;
      hearing.hear();
      continue;
    }
    // A stream's last frame leaves the registry before it is delivered: whoever takes it from
    // the queue finds the stream gone, and so knows that the peer ended it.
    const bool last = frame.kind == FrameKind::End || frame.kind == FrameKind::WsClose || frame.kind == FrameKind::Abort;
    if (auto sender = last ? handle.take_stream(frame.stream_id) : handle.find_stream(frame.stream_id)) {
      StreamFrame item(static_cast<std::uint8_t>(frame.kind), std::move(payload));
      // Room in the stream's queue takes the frame at once; a full one holds up the tunnel.
      if (sender->try_send(item) != StreamQueue::Sender::TrySend::full) continue;
      hearing.held = true;
      boost::system::error_code sec;
      bool stalled = false;
      if (stall_limit.count() == 0) {
        sec = std::get<0>(co_await sender->async_send(std::move(item), tuple_awaitable));
      } else {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stall_limit);
        auto first = co_await (sender->async_send(std::move(item), tuple_awaitable) || timer.async_wait(tuple_awaitable));
        stalled = first.index() == 1;
        if (!stalled) sec = std::get<0>(std::get<0>(first));
      }
      hearing.held = false;
      hearing.hear();
      if (sec) break;
      if (stalled) {
        // A consumer that took nothing for so long must not hold up every other stream: its
        // stream is given up (it sees the end after what it has), and the peer told so.
        handle.remove_stream(frame.stream_id);
        co_await send_tunnel_frame(handle, frame.stream_id, FrameKind::Abort, "");
      }
    }
  }
}

// Reads until the connection ends, fails, or falls silent (see `tunnel_silence_limit`), then
// closes it. With a `stall_limit`, a stream whose full queue has taken nothing for that long is
// given up rather than waited for (see `browser_stall_limit`).
template <class Socket, class OnOpen>
boost::asio::awaitable<void> tunnel_session_reader(Socket& ws, TunnelHandle& handle, OnOpen on_open,
                                                   std::chrono::milliseconds silence_limit = tunnel_silence_limit,
                                                   std::chrono::milliseconds stall_limit = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  TunnelHearing hearing;
  // Pings and pongs are read inside the frame reads, which they do not complete.
  ws.control_callback([&hearing](boost::beast::websocket::frame_type, boost::beast::string_view) { hearing.hear(); });
  co_await (read_tunnel_frames(ws, handle, on_open, hearing, stall_limit) ||
            tunnel_silence_watch(hearing, silence_limit));
  ws.control_callback();
  close_tunnel_socket(ws);
}

}  // namespace kolvi::tunnel
