#pragma once
// The two loops both ends of a tunnel connection run once it is authenticated: the writer
// (pings on a fixed grid, queued frames between them) and the reader (frames to their streams).
// Brings in Beast: for the tunnel's own .cpp files.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <stdexcept>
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

// A dynamic buffer over one message's bytes, for the WebSocket layer to read a whole message
// into; the stream item then takes those bytes as they are. Grows without zeroing.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(protocol::EncodedFrame& bytes) noexcept : bytes_(bytes) { bytes_.clear(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return bytes_.max_size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  const_buffers_type data() const noexcept { return {bytes_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("tunnel message too long");
    bytes_.resize(size_ + n);
    return {bytes_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, bytes_.size() - size_); }
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    size_ -= n;
  }

 private:
  protocol::EncodedFrame& bytes_;
  std::size_t size_ = 0;
};

// Text messages and frames that do not decode are dropped: the tunnel stays up. `on_open(frame)`
// sees each frame first and may take it as the start of a new stream; a refused one is answered
// with Abort. Other frames go to their stream's queue, waiting for room: a slow consumer holds
// up the whole tunnel, as back-pressure should.
template <class Socket, class OnOpen>
boost::asio::awaitable<void> tunnel_session_reader(Socket& ws, TunnelHandle& handle, OnOpen on_open) {
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  using protocol::FrameKind;
  constexpr std::size_t header = protocol::tunnel_frame_header_size;
  // A whole Data piece fits without the buffer growing on the way.
  constexpr std::size_t message_room = 32 * 1024 + header;
  protocol::EncodedFrame message;
  for (;;) {
    // A message handed on leaves nothing behind; room taken by a large one is given back.
    if (message.capacity() < message_room || message.capacity() > 1024 * 1024) {
      message = protocol::EncodedFrame();
      message.reserve(message_room);
    }
    MessageBuffer buffer(message);
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec) break;
    message.resize(buffer.size());
    if (ws.got_text()) continue;
    protocol::TunnelFrame frame;
    bool decoded = true;
    try {
      frame = protocol::decode_tunnel_frame(protocol::as_chars(message));
    } catch (const Error&) {
      decoded = false;
    }
    if (!decoded) continue;
    const OpenOutcome opened = on_open(frame);
    if (opened == OpenOutcome::opened) continue;
    if (opened == OpenOutcome::refused) {
      co_await send_tunnel_frame(handle, frame.stream_id, FrameKind::Abort, "");
      continue;
    }
    // A stream's last frame leaves the registry before it is delivered: whoever takes it from
    // the queue finds the stream gone, and so knows that the peer ended it.
    const bool last = frame.kind == FrameKind::End || frame.kind == FrameKind::WsClose || frame.kind == FrameKind::Abort;
    if (auto sender = last ? handle.take_stream(frame.stream_id) : handle.find_stream(frame.stream_id)) {
      // A small message is copied out instead, so that a queued item never holds a whole piece
      // of room for a few bytes; the buffer then serves the next message.
      FramePayload payload = 2 * message.size() < message.capacity() ? FramePayload(frame.payload)
                                                                      : FramePayload(std::move(message), header);
      StreamFrame item(static_cast<std::uint8_t>(frame.kind), std::move(payload));
      auto [sec, queued] = co_await sender->async_send(std::move(item), tuple_awaitable);
      if (sec) break;
    }
  }
  close_tunnel_socket(ws);
}

}  // namespace kolvi::tunnel
