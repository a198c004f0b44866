#pragma once
// The two loops both ends of a tunnel connection run once it is authenticated: the writer
// (pings on a fixed grid, queued frames between them) and the reader (frames to their streams).
// Brings in Beast: for the tunnel's own .cpp files.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <vector>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/limits.hpp"
#include "protocol/frame.hpp"
#include "protocol/ws_wire.hpp"
#include "tunnel/tunnel_handle.hpp"

namespace kolvi::tunnel {

// Largest WebSocket message the relay takes from a browser: the gateway's, so that a message
// that passes on the local road passes through the tunnel too.
inline constexpr std::size_t public_message_limit = http::websocket_message_limit;
// One frame carries one whole message of either side, so both ends of a tunnel take the
// largest of them with its frame header: a reviewer's message must never drop the tunnel.
inline constexpr std::size_t tunnel_message_limit =
    std::max(public_message_limit, http::websocket_message_limit) + protocol::tunnel_frame_header_size;
// A head travels as JSON at most three times the size of the head it carries (a byte that is
// not UTF-8 is written as three), and no head either end reads passes `forwarded_head_limit`.
// A head frame beyond this comes from a broken or hostile peer: parsing it would hold hundreds
// of MiB of fields per stream, so it is taken as a head that does not read.
inline constexpr std::size_t tunnel_head_payload_limit = 4 * std::size_t{http::forwarded_head_limit};

inline bool is_tunnel_head_kind(protocol::FrameKind kind) {
  using protocol::FrameKind;
  return kind == FrameKind::HttpRequest || kind == FrameKind::HttpResponse || kind == FrameKind::WsOpen ||
         kind == FrameKind::WsOpenOk;
}

template <class Socket>
void close_tunnel_socket(Socket& ws) {
  boost::system::error_code ec;
  auto& socket = boost::beast::get_lowest_layer(ws).socket();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The transport under a WebSocket stream: the session reads and writes its frames there itself
// once Beast has done the handshake (and the relay's wait for TunnelAuth).
template <class NextLayer>
auto& wire_transport(boost::beast::websocket::stream<NextLayer>& ws) {
  if constexpr (std::is_same_v<NextLayer, boost::beast::tcp_stream>) {
    return ws.next_layer().socket();
  } else {
    return ws.next_layer();
  }
}

// A peer that is there is heard from every ping interval (15 s) at least: its pings, its pongs,
// its frames. A connection that has said nothing for three intervals, while the reader was free
// to hear it, is gone: a network that drops every packet (a NAT mapping lost, a laptop on
// another network) fails no read for many minutes, and the tunnel would stay dead until then.
inline constexpr std::chrono::seconds tunnel_silence_limit{45};

// The consumers of the stream queues may stop taking for good: on the relay, reviewers'
// browsers (a paused video, a fetch whose body the page never reads); on the client, the local
// app behind the gateway (a server stuck on one socket or upload). Waiting for one of them held
// up every stream of the tunnel: every other reviewer's requests ran into the relay's 30-second
// wait for a head. A consumer that has taken nothing for 10 s while its queue was full loses
// that one stream instead.
inline constexpr std::chrono::seconds stream_stall_limit{10};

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

// A message or control frame as the connection's reader hands it over: a data message whole,
// its first bytes (the tunnel frame's header) in `head` and the rest in `payload`, in room of
// its own size; a control frame with its payload in `payload`.
struct WireMessage {
  protocol::ws_wire::Opcode opcode = protocol::ws_wire::Opcode::binary;
  char head[protocol::tunnel_frame_header_size] = {};
  std::size_t head_size = 0;
  FramePayload payload;
};

// Both directions of a tunnel connection after the handshake, framed here rather than by
// Beast: the reader takes frames from a buffer of its own and reads a large payload straight
// into its room, together with what follows it; the writer sends queued frames in batches, one
// gather write each, masking a client's in place. The writer is the only one: the pong and the
// close reply the reader asks for wait in `pong` and `close_reply` until it is between frames.
template <class Stream>
class TunnelWire {
 public:
  using Opcode = protocol::ws_wire::Opcode;
  using error_code = boost::system::error_code;

  // `client`: ours are the masked frames and the peer's are not; the other way round otherwise.
  TunnelWire(Stream& stream, boost::asio::ip::tcp::socket& socket, bool client)
      : stream_(stream), socket_(socket), client_(client), buffer_(std::make_unique<std::uint8_t[]>(small_room)) {
    if (client) keys_ = std::make_unique<protocol::ws_wire::MaskKeys>();
  }
  TunnelWire(const TunnelWire&) = delete;
  TunnelWire& operator=(const TunnelWire&) = delete;

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // The next whole data message of at most `limit` bytes, or the next control frame. An error
  // for a failed read and for anything RFC 6455 does not allow here (unmasked from a client,
  // masked from a server, a reserved bit, a bad length, a continuation out of place); the
  // connection is then to be dropped.
  boost::asio::awaitable<error_code> read(WireMessage& out, std::size_t limit) {
    namespace wire = protocol::ws_wire;
    for (;;) {
      wire::FrameHeader h;
      for (;;) {
        const auto parsed = wire::parse_frame_header(buffer_.get() + begin_, end_ - begin_, h);
        if (parsed == wire::ParseResult::complete) break;
        if (parsed == wire::ParseResult::invalid) co_return protocol_error();
        if (auto ec = co_await fill(end_ - begin_ + 1)) co_return ec;
      }
      if (h.masked == client_) co_return protocol_error();
      begin_ += h.size;
      if (wire::is_control(h.opcode)) {
        const auto n = static_cast<std::size_t>(h.length);
        if (h.opcode == Opcode::close && n == 1) co_return protocol_error();
        if (auto ec = co_await fill(n)) co_return ec;
        std::uint8_t* at = buffer_.get() + begin_;
        if (h.masked) wire::apply_mask(at, n, h.key, 0);
        out.opcode = h.opcode;
        out.head_size = 0;
        out.payload = FramePayload(std::string_view(reinterpret_cast<const char*>(at), n));
        begin_ += n;
        co_return error_code{};
      }
      if ((h.opcode == Opcode::continuation) != in_message_) co_return protocol_error();
      if (!in_message_) {
        in_message_ = true;
        message_ = WireMessage{};
        message_.opcode = h.opcode;
        message_size_ = 0;
      }
      if (h.length > limit - message_size_) co_return make_error_code(boost::system::errc::message_size);
      message_size_ += h.length;
      if (auto ec = co_await read_payload(h)) co_return ec;
      if (h.fin) {
        in_message_ = false;
        message_.payload.fit();
        out = std::move(message_);
        co_return error_code{};
      }
    }
  }

  // One control frame (or the short text of the authentication) of at most 125 bytes.
  boost::asio::awaitable<error_code> write_control(Opcode opcode, std::string_view payload) {
    namespace wire = protocol::ws_wire;
    std::uint8_t frame[wire::max_header_size + wire::max_control_payload];
    payload = payload.substr(0, wire::max_control_payload);
    std::uint8_t key[4];
    const std::uint8_t* masking = nullptr;
    if (keys_) {
      keys_->next(key);
      masking = key;
    }
    const std::size_t h = wire::write_frame_header(frame, true, opcode, payload.size(), masking);
    if (!payload.empty()) std::memcpy(frame + h, payload.data(), payload.size());
    if (masking) wire::apply_mask(frame + h, payload.size(), key, 0);
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(frame, h + payload.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  // Each frame as one binary message, all in one write; a client's are masked in place. The
  // Data payloads go back to `data_budget` once written.
  boost::asio::awaitable<error_code> write_messages(std::vector<protocol::EncodedFrame>& frames) {
    namespace wire = protocol::ws_wire;
    headers_.resize(frames.size() * wire::max_header_size);
    buffers_.clear();
    std::size_t total = 0;
    std::size_t data = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (data_budget && frames[i].size() >= protocol::tunnel_frame_header_size &&
          frames[i][4] == static_cast<std::uint8_t>(protocol::FrameKind::Data))
        data += frames[i].size() - protocol::tunnel_frame_header_size;
      std::uint8_t* header = headers_.data() + i * wire::max_header_size;
      std::uint8_t key[4];
      const std::uint8_t* masking = nullptr;
      if (keys_) {
        keys_->next(key);
        masking = key;
      }
      auto& frame = frames[i];
      const std::size_t h = wire::write_frame_header(header, true, Opcode::binary, frame.size(), masking);
      if (masking) wire::apply_mask(frame.data(), frame.size(), key, 0);
      buffers_.emplace_back(header, h);
      buffers_.emplace_back(frame.data(), frame.size());
      total += h + frame.size();
    }
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    error_code ec;
    if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
      ec = std::get<0>(co_await boost::asio::async_write(stream_, buffers_, tuple));
    } else {
      // TLS seals each buffer of a gather write as a record of its own: one piece instead.
      linear_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(linear_), buffers_);
      ec = std::get<0>(co_await boost::asio::async_write(stream_, boost::asio::buffer(linear_), tuple));
      if (linear_.capacity() > 256 * 1024) linear_ = {};
    }
    if (data_budget && data > 0) data_budget->give_back(data);
    co_return ec;
  }

  // Left by the reader for the writer: the payload of the latest ping to answer, and whether
  // the peer's close is to be answered (with a close without code, valid whatever it said).
  std::optional<std::string> pong;
  bool close_reply = false;
  // Told of every read that completes, pings and pongs included, while a session reads.
  TunnelHearing* hearing = nullptr;
  // Where the writer gives back the Data payload bytes it sent, when someone counts them.
  ByteBudget* data_budget = nullptr;

 private:
  // Room for many small frames per read; a payload larger than this skips it. While full
  // frames stream in, the room is larger, so that a read takes the rest of one payload and the
  // next ones with it (a system call and a wake-up per several frames rather than per frame);
  // once reads come in small again, and the room is empty, it is small again: an idle
  // connection keeps only the small room.
  static constexpr std::size_t small_room = 4 * 1024;
  static constexpr std::size_t large_room = 64 * 1024;
  static constexpr std::size_t direct_read_size = 2 * 1024;

  // The room for the next reads, sized by the last ones: grown after a read of a payload that
  // filled all it was offered, shrunk after several in a row that brought less than the small
  // room (a burst of small frames now and then keeps no large room, nor makes it anew).
  void size_room(std::size_t offered, std::size_t got, bool payload) {
    if (payload && got == offered) wanted_room_ = large_room;
    small_reads_ = got < small_room ? small_reads_ + 1 : 0;
    if (small_reads_ >= 8) wanted_room_ = small_room;
  }
  void take_wanted_room() {
    if (begin_ != end_ || room_ == wanted_room_) return;
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(wanted_room_);
    room_ = wanted_room_;
    begin_ = end_ = 0;
  }

  static error_code protocol_error() { return make_error_code(boost::system::errc::protocol_error); }

  // At least `need` (at most small_room) bytes in the buffer.
  boost::asio::awaitable<error_code> fill(std::size_t need) {
    if (begin_ == end_) begin_ = end_ = 0;
    take_wanted_room();
    if (room_ - begin_ < need) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < need) {
      const std::size_t offered = room_ - end_;
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buffer_.get() + end_, offered),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      size_room(offered, n, false);
      if (hearing) hearing->hear();
      if (ec) co_return ec;
      end_ += n;
    }
    co_return error_code{};
  }

  // Payload bytes of the message in order: the tunnel frame's header first, then its payload.
  void take(const std::uint8_t* bytes, std::size_t n) {
    const std::size_t to_head = std::min(n, protocol::tunnel_frame_header_size - message_.head_size);
    std::memcpy(message_.head + message_.head_size, bytes, to_head);
    message_.head_size += to_head;
    if (n > to_head) std::memcpy(message_.payload.grow(n - to_head), bytes + to_head, n - to_head);
  }

  boost::asio::awaitable<error_code> read_payload(const protocol::ws_wire::FrameHeader& h) {
    namespace wire = protocol::ws_wire;
    constexpr std::size_t header_size = protocol::tunnel_frame_header_size;
    FramePayload& payload = message_.payload;
    const std::size_t head_left = header_size - message_.head_size;
    // A message in one frame, as ours are: its payload's exact room at once.
    if (h.fin && payload.capacity() == 0 && h.length > head_left) {
      payload.grow(static_cast<std::size_t>(h.length) - head_left);
      payload.truncate(0);
    }
    std::uint64_t left = h.length;
    std::uint64_t offset = 0;
    while (left > 0) {
      if (begin_ == end_) {
        if (message_.head_size == header_size && left >= direct_read_size) {
          // Straight into the payload's room; what comes after it, into the buffer.
          const auto want = static_cast<std::size_t>(left);
          const std::size_t before = payload.size();
          char* at = payload.grow(want);
          std::size_t got = 0;
          while (got < want) {
            take_wanted_room();  // the buffer is empty before each of these reads
            const std::array<boost::asio::mutable_buffer, 2> into{boost::asio::buffer(at + got, want - got),
                                                                  boost::asio::buffer(buffer_.get(), room_)};
            auto [ec, n] = co_await stream_.async_read_some(into, boost::asio::as_tuple(boost::asio::use_awaitable));
            if (hearing) hearing->hear();
            size_room(want - got + room_, n, true);
            if (ec) {
              payload.truncate(before + got);
              co_return ec;
            }
            const std::size_t mine = std::min(n, want - got);
            if (h.masked) wire::apply_mask(reinterpret_cast<std::uint8_t*>(at + got), mine, h.key, offset);
            offset += mine;
            got += mine;
            begin_ = 0;
            end_ = n - mine;
          }
          left = 0;
          break;
        }
        if (auto ec = co_await fill(1)) co_return ec;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
      std::uint8_t* at = buffer_.get() + begin_;
      if (h.masked) wire::apply_mask(at, n, h.key, offset);
      take(at, n);
      begin_ += n;
      offset += n;
      left -= n;
    }
    co_return error_code{};
  }

  Stream& stream_;
  boost::asio::ip::tcp::socket& socket_;
  bool client_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t room_ = small_room;
  std::size_t wanted_room_ = small_room;
  int small_reads_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The message being read, over as many frames as it takes.
  bool in_message_ = false;
  std::uint64_t message_size_ = 0;
  WireMessage message_;
  // The writer's.
  std::unique_ptr<protocol::ws_wire::MaskKeys> keys_;
  std::vector<std::uint8_t> headers_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::vector<std::uint8_t> linear_;
};

template <class NextLayer>
TunnelWire(NextLayer&, boost::asio::ip::tcp::socket&, bool) -> TunnelWire<NextLayer>;

template <class Stream>
void close_tunnel_wire(TunnelWire<Stream>& wire) {
  boost::system::error_code ec;
  wire.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  wire.socket().close(ec);
}

// Lets the writer know that the reader left it a control frame to send. When the queue is
// full the writer is busy, and looks at what was left between its writes anyway.
inline void wake_tunnel_writer(TunnelHandle& handle) {
  protocol::EncodedFrame nothing;
  handle.outgoing().try_send(nothing);
}

// Closes the connection when it stops, which also unblocks the reader.
template <class Stream>
boost::asio::awaitable<void> tunnel_session_writer(TunnelWire<Stream>& wire, OutgoingQueue::Receiver& outgoing,
                                                   std::chrono::milliseconds ping_interval) {
  using Opcode = protocol::ws_wire::Opcode;
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  // What one gather write takes at most: a read's worth for the peer, and few enough buffers.
  constexpr std::size_t max_batch_frames = 32;
  constexpr std::size_t max_batch_bytes = 256 * 1024;
  using Clock = OutgoingQueue::Clock;
  auto next_ping = Clock::now();
  std::vector<protocol::EncodedFrame> batch;
  batch.reserve(max_batch_frames);
  auto add = [&batch](protocol::EncodedFrame& frame) {
    if (!frame.empty()) batch.push_back(std::move(frame));  // empty: the reader's wake-up
  };
  for (;;) {
    if (wire.close_reply) {
      (void)co_await wire.write_control(Opcode::close, std::string_view());
      break;
    }
    if (Clock::now() >= next_ping) {
      if (co_await wire.write_control(Opcode::ping, std::string_view())) break;
      // Ticks stay on their grid; one missed while sending is due at once.
      next_ping += ping_interval;
      continue;
    }
    if (wire.pong) {
      const std::string payload = std::move(*wire.pong);
      wire.pong.reset();
      if (co_await wire.write_control(Opcode::pong, payload)) break;
      continue;
    }
    batch.clear();
    std::size_t bytes = 0;
    while (batch.size() < max_batch_frames && bytes < max_batch_bytes) {
      std::optional<protocol::EncodedFrame> frame = outgoing.try_receive();
      if (!frame) break;
      bytes += frame->size();
      add(*frame);
    }
    if (batch.empty()) {
      if (wire.pong || wire.close_reply) continue;
      auto [ec, waited] = co_await outgoing.async_receive_until(next_ping, tuple_awaitable);
      if (ec == boost::asio::error::timed_out) continue;
      if (ec || !waited) break;
      bytes += waited->size();
      add(*waited);
      // What was queued with it goes in the same write.
      while (!batch.empty() && batch.size() < max_batch_frames && bytes < max_batch_bytes) {
        std::optional<protocol::EncodedFrame> frame = outgoing.try_receive();
        if (!frame) break;
        bytes += frame->size();
        add(*frame);
      }
      if (batch.empty()) continue;
    }
    if (co_await wire.write_messages(batch)) break;
  }
  close_tunnel_wire(wire);
}

// What the reader's owner did with a frame that may open a stream.
enum class OpenOutcome { not_an_open, opened, refused };

// Text messages and frames that do not decode are dropped: the tunnel stays up. Pings are
// answered through the writer; a close is answered and then ends the connection. `on_open(frame)`
// sees each frame first and may take it as the start of a new stream; a refused one is answered
// with Abort. Other frames go to their stream's queue, waiting for room: a slow consumer holds
// up the whole tunnel, as back-pressure should, up to `stall_limit` when one is given.
template <class Stream, class OnOpen>
boost::asio::awaitable<void> read_tunnel_frames(TunnelWire<Stream>& wire, TunnelHandle& handle, OnOpen& on_open,
                                                TunnelHearing& hearing, std::chrono::milliseconds stall_limit) {
  constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
  constexpr std::size_t header_size = protocol::tunnel_frame_header_size;
  using Opcode = protocol::ws_wire::Opcode;
  using protocol::FrameKind;
  WireMessage message;
  for (;;) {
    if (co_await wire.read(message, tunnel_message_limit)) break;
    if (message.opcode == Opcode::ping) {
      wire.pong.emplace(message.payload);
      wake_tunnel_writer(handle);
      continue;
    }
    if (message.opcode == Opcode::close) {
      // Nothing after a close counts; the writer answers it and then closes the connection.
      wire.close_reply = true;
      wake_tunnel_writer(handle);
      while (!co_await wire.read(message, tunnel_message_limit)) {
      }
      break;
    }
    if (message.opcode != Opcode::binary || message.head_size < header_size) continue;
    protocol::TunnelFrame frame;
    try {
      frame = protocol::decode_tunnel_frame(std::string_view(message.head, header_size));
    } catch (const Error&) {
      continue;
    }
    if (is_tunnel_head_kind(frame.kind) && message.payload.size() > tunnel_head_payload_limit)
      message.payload = FramePayload();
    frame.payload = message.payload;
    const OpenOutcome opened = on_open(frame);
    if (opened == OpenOutcome::opened) continue;
    if (opened == OpenOutcome::refused) {
      hearing.held = true;
      co_await send_tunnel_frame(handle, frame.stream_id, FrameKind::Abort, "");
      hearing.held = false;
      hearing.hear();
      continue;
    }
    // Neither end sends a body piece larger than this. A peer that does is broken or hostile,
    // and each such frame would be held whole in its stream's queue (128 streams of 64 MiB
    // pieces): the stream is given up instead, so its body ends broken, and the peer told.
    if (frame.kind == FrameKind::Data && message.payload.size() > data_piece_limit) {
      message.payload = FramePayload();
      if (handle.take_stream(frame.stream_id)) {
        hearing.held = true;
        co_await send_tunnel_frame(handle, frame.stream_id, FrameKind::Abort, "");
        hearing.held = false;
        hearing.hear();
      }
      continue;
    }
    // A stream's last frame leaves the registry before it is delivered: whoever takes it from
    // the queue finds the stream gone, and so knows that the peer ended it.
    const bool last = frame.kind == FrameKind::End || frame.kind == FrameKind::WsClose || frame.kind == FrameKind::Abort;
    if (auto sender = last ? handle.take_stream(frame.stream_id) : handle.find_stream(frame.stream_id)) {
      StreamFrame item(static_cast<std::uint8_t>(frame.kind), std::move(message.payload));
      // Room in the stream's queue takes the frame at once; a full one holds up the tunnel.
      if (sender->try_send(item) != StreamQueue::Sender::TrySend::full) continue;
      hearing.held = true;
      boost::system::error_code sec;
      bool stalled = false;
      if (stall_limit.count() == 0) {
        sec = std::get<0>(co_await sender->async_send(std::move(item), tuple_awaitable));
      } else {
        using namespace boost::asio::experimental::awaitable_operators;
        // Counted from the consumer's last take, not from now: each of many stalled consumers
        // would otherwise hold up the tunnel for the whole limit in turn.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, sender->last_take() + stall_limit);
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
// given up rather than waited for (see `stream_stall_limit`).
template <class Stream, class OnOpen>
boost::asio::awaitable<void> tunnel_session_reader(TunnelWire<Stream>& wire, TunnelHandle& handle, OnOpen on_open,
                                                   std::chrono::milliseconds silence_limit = tunnel_silence_limit,
                                                   std::chrono::milliseconds stall_limit = {}) {
  using namespace boost::asio::experimental::awaitable_operators;
  TunnelHearing hearing;
  wire.hearing = &hearing;
  co_await (read_tunnel_frames(wire, handle, on_open, hearing, stall_limit) ||
            tunnel_silence_watch(hearing, silence_limit));
  wire.hearing = nullptr;
  close_tunnel_wire(wire);
}

}  // namespace kolvi::tunnel
