#include "tunnel/tunnel_streams.hpp"

#include <array>
#include <span>
#include <utility>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/heap_trim.hpp"
#include "base/idle_socket.hpp"
#include "base/worker_contexts.hpp"
#include "base/utf8.hpp"
#include "http/head_text.hpp"
#include "http/limits.hpp"
#include "http/listed_response_parser.hpp"
#include "http/plain_head.hpp"
#include "protocol/tunnel_messages.hpp"
#include "tunnel/tunnel_heads.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using protocol::FrameKind;
using http::is_visible_header_value;
using http::is_writable_header_value;
using http::parse_header_name;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_data_piece = data_piece_limit;
constexpr std::size_t pieces_per_read = 8;
// An answer body at least this long is read away from the tunnel's own worker.
constexpr std::uint64_t bulk_body_size = 1024 * 1024;
constexpr std::chrono::seconds connect_timeout{4};
constexpr std::chrono::seconds total_timeout{30};

bool is_method_token(std::string_view method) noexcept {
  if (method.empty()) return false;
  for (char ch : method) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

std::string authority_of(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// The Data frame for the first `filled` payload bytes of `frame`. A well-filled one goes as it
// is; a small one is copied out and `frame` is kept for the next read, so that queued events do
// not hold a whole piece each.
protocol::EncodedFrame data_frame(protocol::EncodedFrame& frame, std::uint32_t stream_id, std::size_t filled) {
  constexpr std::size_t header = protocol::tunnel_frame_header_size;
  if (2 * filled < frame.size() - header)
    return protocol::encode_tunnel_frame(stream_id, FrameKind::Data,
                                         std::string_view(reinterpret_cast<const char*>(frame.data()) + header, filled));
  frame.resize(header + filled);
  protocol::write_tunnel_frame_header(frame.data(), stream_id, static_cast<std::uint8_t>(FrameKind::Data));
  return std::exchange(frame, {});
}

// Room for the next piece to read: a whole one while the tunnel's queue has it to spare, a small
// one otherwise. A larger piece left from before is let go rather than held through the wait.
std::size_t size_piece(protocol::EncodedFrame& frame, ByteBudget& budget, std::size_t want) {
  constexpr std::size_t header = protocol::tunnel_frame_header_size;
  const std::size_t size = budget.begin_read(want);
  if (size < want && frame.capacity() > header + size) frame = {};
  frame.resize(header + size);
  return size;
}

// Takes room for `filled` bytes in the tunnel's queue, waiting behind the other streams while
// there is none; false when the tunnel is gone.
asio::awaitable<bool> take_room(ByteBudget& budget, std::size_t filled) {
  if (budget.try_take(filled)) co_return true;
  auto [ec, taken] = co_await budget.async_take(filled, as_tuple_awaitable);
  co_return !ec && taken;
}

// Queues Abort for the stream; whether it could be queued does not matter.
asio::awaitable<void> send_abort(TunnelHandle& handle, std::uint32_t stream_id) {
  co_await send_tunnel_frame(handle, stream_id, FrameKind::Abort, "");
}

// As many as the tunnel has streams: below that, a burst of requests closes the connections it
// cannot keep and opens new ones for the next, a connect, an accept and a close per request.
constexpr std::size_t max_idle_connections = max_open_streams;
// The gateway closes a connection left idle for 30 seconds; ours are given up well before.
constexpr std::chrono::seconds max_idle_age{20};

}  // namespace

std::optional<tcp::socket> GatewayConnections::take_idle(bool unchecked) {
  for (;;) {
    std::optional<Idle> idle;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return std::nullopt;
      idle.emplace(std::move(idle_.back()));
      idle_.pop_back();
    }
    if (std::chrono::steady_clock::now() - idle->since < max_idle_age &&
        (unchecked ? idle->socket.is_open() : idle_socket_still_open(idle->socket)))
      return std::move(idle->socket);
  }
}

void GatewayConnections::give_back(tcp::socket socket) {
  Idle idle{std::move(socket), std::chrono::steady_clock::now()};
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_connections) idle_.push_back(std::move(idle));
}

std::shared_ptr<RunningRequests::Entry> RunningRequests::add(std::uint32_t id, asio::any_io_executor executor) {
  auto entry = std::make_shared<Entry>(std::move(executor));
  std::shared_ptr<Entry> replaced;
  std::lock_guard lock(mutex_);
  replaced = std::exchange(entries_[id], entry);
  return entry;
}

void RunningRequests::remove(std::uint32_t id, const Entry& entry) {
  std::shared_ptr<Entry> removed;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.get() != &entry) return;
  removed = std::move(it->second);
  entries_.erase(it);
}

asio::any_io_executor RunningRequests::Entry::executor() const {
  std::lock_guard lock(mutex_);
  return executor_;
}

void RunningRequests::Entry::move_to(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

namespace {

// Closes the task's connection where the task runs; one that moved meanwhile is followed.
void close_where_it_runs(std::shared_ptr<RunningRequests::Entry> entry) {
  const auto executor = entry->executor();
  asio::post(executor, [entry = std::move(entry), executor]() mutable {
    if (entry->executor() != executor) return close_where_it_runs(std::move(entry));
    // Never given back to the pool: the answer on it was not read to its end.
    boost::system::error_code ignored;
    if (entry->gateway) entry->gateway->close(ignored);
  });
}

}  // namespace

void RunningRequests::stop(std::uint32_t id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = it->second;
  }
  entry->stopped = true;
  close_where_it_runs(std::move(entry));
}

bool is_valid_tunnel_path(std::string_view path) noexcept {
  if (path.empty() || path[0] != '/' || path.starts_with("//")) return false;
  return path.find_first_of("\r\n") == std::string_view::npos;
}

asio::awaitable<void> forward_tunnel_request(std::shared_ptr<TunnelHandle> handle,
                                             std::shared_ptr<GatewayConnections> gateway,
                                             std::shared_ptr<RunningRequests> running,
                                             std::shared_ptr<RunningRequests::Entry> entry, std::uint32_t stream_id,
                                             std::string payload, StreamQueue::Receiver frames) {
  // Destroyed with the task's frame, after everything else in it: nothing runs on the task's
  // executor in between, so the pointer to the connection never dangles where it is used.
  struct Leave {
    RunningRequests& running;
    RunningRequests::Entry& entry;
    std::uint32_t id;
    ~Leave() {
      entry.gateway = nullptr;
      running.remove(id, entry);
    }
  } leave{*running, *entry, stream_id};
  // Stopped by the relay (the reviewer left), the request sends nothing more.
  const auto stopped = [&entry] { return entry->stopped.load(); };
  // A request that cannot reach its end is given up, and its entry with it: the relay will
  // not send End after our Abort, so the slot would otherwise stay taken.
  auto give_up = [&]() -> asio::awaitable<void> {
    if (!stopped()) co_await send_abort(*handle, stream_id);
    handle->remove_stream(stream_id);
  };

  protocol::TunnelHttpRequest request;
  bool readable = true;
  try {
    request = protocol::deserialize_tunnel_http_request(payload);
  } catch (const Error&) {
    readable = false;  // no co_await inside a handler
  }
  if (!readable) {
    co_await give_up();
    co_return;
  }
  if (!is_valid_tunnel_path(request.path) || !is_method_token(request.method)) {
    co_await give_up();
    co_return;
  }

  // Built as a field list and written as text: no map, node or heap block per field.
  GatewayRequestHead head(request.headers);
  if (!head.has_host()) head.set_host(authority_of(gateway->address()));
  const bhttp::verb verb = bhttp::string_to_verb(request.method);
  const std::optional<std::uint64_t> announced = head.announced_length();

  // The first body item decides the framing: no body, or chunks as they come.
  // A body is whole only when the relay ends it: after an Abort, or a queue that ended without
  // a word (the tunnel went away, or the id now belongs to a newer stream, which an Abort or a
  // removal of ours would hit), the gateway must never see a complete, shorter request.
  auto [first_ec, first] = co_await frames.async_receive(as_tuple_awaitable);
  if (first_ec || !first) co_return;
  if (first->kind == static_cast<std::uint8_t>(FrameKind::Abort)) {
    co_await give_up();
    co_return;
  }
  const bool has_body = first->kind == static_cast<std::uint8_t>(FrameKind::Data);
  const bool chunked = has_body && !announced;
  if (announced) {
    // Ended before the length it announced: a short body must not pass for the whole.
    if (!has_body && *announced > 0) {
      co_await give_up();
      co_return;
    }
    head.set_content_length(*announced);
  } else if (chunked) {
    head.set_chunked();
  } else if (verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch) {
    head.set_content_length(0);
  }

  // Written once, in one piece: a tenth of what the serializer costs, byte for byte the same.
  std::string head_text;
  head.append_text(head_text, request.method, request.path);

  const auto deadline = std::chrono::steady_clock::now() + total_timeout;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<beast::tcp_stream> stream;
  // Room for a usual head and what follows it in the same read; a body of known length is
  // then read straight into its frames, any other through this buffer, grown for it.
  beast::flat_buffer buffer;
  buffer.reserve(4 * 1024);
  // The answer's head, read into a field list: no map node or heap block per field.
  http::ListedResponseHead answer;
  answer.fields.reserve(16, 1024);  // one block each for a usual head
  std::optional<http::ListedResponseParser> parser;
  std::optional<http::PlainResponseHead> plain_answer;  // the head read without the parser
  for (int attempt = 0;; ++attempt) {
    if (stopped()) co_return;
    std::optional<tcp::socket> idle;
    if (attempt == 0) idle = gateway->take_idle(!has_body);
    // A kept-alive connection the gateway closed just as we took it: a request without a body
    // goes once more on a new connection, since nothing of it is lost.
    const bool may_retry = idle.has_value() && !has_body;
    if (idle) {
      stream.emplace(std::move(*idle));
      entry->gateway = &stream->socket();
    } else {
      stream.emplace(executor);
      entry->gateway = &stream->socket();
      stream->expires_after(connect_timeout);
      auto [connect_ec] = co_await stream->async_connect(gateway->address(), as_tuple_awaitable);
      if (connect_ec) {
        co_await give_up();
        co_return;
      }
      // The head and each body piece are separate writes: no Nagle wait between them.
      boost::system::error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
    }
    stream->expires_at(deadline);

    if (auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(head_text), as_tuple_awaitable); ec) {
      if (may_retry) continue;
      co_await give_up();
      co_return;
    }
    if (has_body) {
      std::optional<StreamFrame> item = std::move(first);
      std::uint64_t sent = 0;
      for (;;) {
        if (!item || item->kind != static_cast<std::uint8_t>(FrameKind::Data)) break;
        if (!item->payload.empty()) {
          sent += item->payload.size();
          if (announced && sent > *announced) {
            co_await give_up();  // more than announced: the gateway would take the rest for a new request
            co_return;
          }
          const auto piece = asio::buffer(item->payload);
          auto [ec, n] = chunked ? co_await asio::async_write(*stream, bhttp::make_chunk(piece), as_tuple_awaitable)
                                 : co_await asio::async_write(*stream, piece, as_tuple_awaitable);
          if (ec) {
            co_await give_up();
            co_return;
          }
        }
        auto [ec, next] = co_await frames.async_receive(as_tuple_awaitable);
        if (ec || !next) co_return;  // closing short of the body's end breaks the request
        item = std::move(next);
      }
      // The relay gave up on the body, or it ended short of its length: the gateway must see a
      // broken request, never a complete short one, so the request is not finished.
      if (item->kind == static_cast<std::uint8_t>(FrameKind::Abort) || (announced && sent != *announced)) {
        co_await give_up();
        co_return;
      }
      if (chunked) {
        auto [ec, n] = co_await asio::async_write(*stream, bhttp::make_chunk_last(), as_tuple_awaitable);
        if (ec) {
          co_await give_up();
          co_return;
        }
      }
    }

    boost::system::error_code head_ec;
    buffer.clear();
    parser.reset();
    // A usual answer's head comes whole in the first read: plain, it is read in one pass;
    // anything else goes to the parser with the bytes read so far.
    {
      auto [ec, n] = co_await stream->async_read_some(buffer.prepare(buffer.capacity()), as_tuple_awaitable);
      buffer.commit(n);
      if (ec) head_ec = ec == asio::error::eof ? bhttp::error::end_of_stream : ec;
    }
    if (!head_ec) {
      const auto data = buffer.data();
      if (auto plain = http::read_plain_response_head({static_cast<const char*>(data.data()), data.size()},
                                                             http::forwarded_head_limit,
                                                             verb == bhttp::verb::head, answer)) {
        buffer.consume(plain->size);
        plain_answer = *plain;
        break;
      }
    }
    for (; !head_ec;) {
      parser.emplace(answer);
      // Any head the gateway passes on, so that an answer that works locally works here too.
      parser->header_limit(http::forwarded_head_limit);
      parser->body_limit(boost::none);
      if (verb == bhttp::verb::head) parser->skip(true);
      auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, *parser, as_tuple_awaitable);
      if (ec) {
        head_ec = ec;
        break;
      }
      const unsigned status = answer.status;
      if (status < 100 || status >= 200 || status == 101) break;  // 1xx interim answers are skipped
    }
    if (!head_ec) break;
    if (may_retry && buffer.size() == 0) continue;
    co_await give_up();
    co_return;
  }
  frames.close();
  if (stopped()) co_return;

  // The record is written straight from the answer's fields, with no pairs copied out first.
  const std::string response_payload = protocol::serialize_tunnel_http_response_with(
      static_cast<std::uint16_t>(answer.status), answer.fields.capacity(),
      [&answer](std::string& out) { write_field_list_pairs(out, answer.fields); });
  if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::HttpResponse, response_payload)) co_return;

  // Whatever has arrived goes out at once: an event stream must not wait for a full piece.
  // Bytes read before a failure or the time limit are still the answer's: they go first.
  constexpr std::size_t header = protocol::tunnel_frame_header_size;
  // Each piece is a frame of its own; a long body is read several pieces at a time, one system
  // call for them all. Any other read goes into the first.
  std::array<protocol::EncodedFrame, pieces_per_read> pieces;
  std::array<asio::mutable_buffer, pieces_per_read> rooms;
  protocol::EncodedFrame& frame = pieces[0];
  // Each piece waits for room in the tunnel's queue, as the bytes of every other stream do:
  // many slow reviewers then cost the queue's room once, not a queue's worth each.
  ByteBudget& budget = handle->data_budget();
  auto send_piece = [&](protocol::EncodedFrame& piece, std::size_t filled) -> asio::awaitable<bool> {
    if (!co_await take_room(budget, filled)) co_return false;
    if (stopped()) {
      budget.give_back(filled);
      co_return false;
    }
    co_return co_await send_encoded_frame(*handle, data_frame(piece, stream_id, filled));
  };
  // A plain head always has a length when a body follows it.
  std::optional<std::uint64_t> length;
  if (plain_answer)
    length = plain_answer->content_length;
  else if (auto announced = parser->content_length())
    length = *announced;
  const bool body_done = plain_answer ? !plain_answer->has_body : parser->is_done();
  const bool known_length = !body_done && length && (plain_answer || !parser->chunked());
  // The rest of the answer from `from`, piece by piece: false when it was given up (Abort sent,
  // or the tunnel or the relay's interest gone), true once it has been read to its end.
  auto forward_body = [&](beast::tcp_stream& from) -> asio::awaitable<bool> {
    if (known_length) {
      // Known length: the bytes need no parser, only counting.
      std::uint64_t left = *length;
      std::optional<ByteBudget::Sharer> sharing;
      if (left >= bulk_body_size) sharing.emplace(budget);
      bool flowing = false;  // the last read filled all its room: more is waiting
      while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, max_data_piece));
        std::size_t filled = 0;
        boost::system::error_code ec;
        if (buffer.size() > 0) {
          // Room for what came with the head and no more: this piece is not counted in the
          // tunnel's budget, and a full one held by every stream waiting for room would be.
          const std::size_t ready = std::min(want, buffer.size());
          frame.resize(header + ready);
          filled = asio::buffer_copy(asio::buffer(frame.data() + header, ready), buffer.data());
          buffer.consume(filled);
        } else {
          // Several whole pieces while the body flows, as many as this stream's even part of
          // the budget holds, when the budget has room for them all.
          std::size_t count = 1;
          if (flowing && sharing)
            count = std::min<std::uint64_t>({left / max_data_piece, pieces_per_read,
                                             std::max<std::size_t>(1, budget.fair_share() / max_data_piece)});
          if (count > 1 && budget.begin_read(count * max_data_piece) != count * max_data_piece) count = 1;
          std::size_t room = 0;
          if (count > 1) {
            for (std::size_t i = 0; i < count; ++i) {
              pieces[i].resize(header + max_data_piece);
              rooms[i] = asio::buffer(pieces[i].data() + header, max_data_piece);
            }
            room = count * max_data_piece;
          } else {
            room = size_piece(frame, budget, want);
            rooms[0] = asio::buffer(frame.data() + header, room);
          }
          auto [rec, n] = co_await from.async_read_some(std::span(rooms.data(), count), as_tuple_awaitable);
          budget.end_read(room);
          if (stopped()) co_return false;
          ec = rec;
          filled = n;
          flowing = n == room && room >= max_data_piece;
        }
        left -= filled;
        for (std::size_t i = 0; filled > 0; ++i) {
          const std::size_t mine = std::min(filled, max_data_piece);
          filled -= mine;
          if (!co_await send_piece(pieces[i], mine)) co_return false;
        }
        // Room a short read left unused is not held while the next one waits.
        for (std::size_t i = 1; i < pieces_per_read; ++i) pieces[i] = {};
        if (ec) {
          co_await give_up();
          co_return false;
        }
      }
    } else if (!body_done) {
      if (buffer.capacity() < 64 * 1024) buffer.reserve(64 * 1024);  // a read per piece, not per 512 bytes
      while (!parser->is_done()) {
        const std::size_t size = size_piece(frame, budget, max_data_piece);
        parser->body.data = frame.data() + header;
        parser->body.size = size;
        auto [ec, n] = co_await bhttp::async_read_some(from, buffer, *parser, as_tuple_awaitable);
        budget.end_read(size);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (stopped()) co_return false;
        const std::size_t filled = size - parser->body.size;
        if (filled > 0 && !co_await send_piece(frame, filled)) co_return false;
        if (ec) {
          co_await give_up();
          co_return false;
        }
      }
    }
    co_return true;
  };
  // A long answer is read on another worker: this one writes every stream's frames to the
  // relay, and reading the gateway's bytes beside that would make one core carry both.
  std::optional<asio::any_io_executor> away;
  if (known_length && *length - std::min<std::uint64_t>(*length, buffer.size()) >= bulk_body_size)
    away = running->bulk_worker;
  if (!away) {
    if (!co_await forward_body(*stream)) co_return;
  } else {
    entry->gateway = nullptr;
    tcp::socket moved = stream->release_socket();
    stream.reset();
    move_socket(moved, *away);
    entry->move_to(*away);
    running->bulk_bodies.fetch_add(1);
    const bool whole = co_await asio::co_spawn(
        *away,
        [&]() -> asio::awaitable<bool> {
          beast::tcp_stream there(std::move(moved));
          there.expires_at(deadline);
          entry->gateway = &there.socket();
          const bool read = co_await forward_body(there);
          entry->gateway = nullptr;
          moved = there.release_socket();
          co_return read;
        },
        asio::use_awaitable);
    entry->move_to(executor);
    // What that worker's heap kept from the bodies goes back once the last of them is read:
    // its threads allocate little else, so the heap would hold it for good.
    if (running->bulk_bodies.fetch_sub(1) == 1) trim_free_heap(heap_kept_free);
    if (moved.is_open()) move_socket(moved, executor);
    stream.emplace(std::move(moved));
    entry->gateway = &stream->socket();
    if (!whole) co_return;
  }
  co_await send_tunnel_frame(*handle, stream_id, FrameKind::End, "");
  handle->remove_stream(stream_id);
  // Bytes past the answer would be read as the start of the next one.
  if (!stopped() && answer.status != 101 && answer.fields.keep_alive(answer.version) && buffer.size() == 0) {
    entry->gateway = nullptr;
    gateway->give_back(stream->release_socket());
  }
}

namespace {

using GatewaySocket = websocket::stream<beast::tcp_stream>;

// Relay to local socket: ends on WsClose, Abort, the end of the queue or a failed send.
asio::awaitable<void> pump_tunnel_to_local(GatewaySocket& ws, StreamQueue::Receiver& frames) {
  for (;;) {
    auto [ec, item] = co_await frames.async_receive(as_tuple_awaitable);
    if (ec || !item) break;
    const auto kind = static_cast<FrameKind>(item->kind);
    if (kind == FrameKind::WsText || kind == FrameKind::WsBinary) {
      if (kind == FrameKind::WsText && !is_valid_utf8(item->payload)) break;
      ws.text(kind == FrameKind::WsText);
      auto [wec, n] = co_await ws.async_write(asio::buffer(item->payload), as_tuple_awaitable);
      if (wec) break;
    } else if (kind == FrameKind::WsClose || kind == FrameKind::Abort) {
      // The closing handshake waits for the peer's answer: bound it.
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
      co_await ws.async_close(websocket::close_reason{}, as_tuple_awaitable);
      break;
    }
  }
  // Unblocks the other direction whether or not Beast honours the cancellation.
  beast::get_lowest_layer(ws).socket().close();
}

// Local socket to relay: ends when the local side closes or fails, or the tunnel is gone.
asio::awaitable<void> pump_local_to_tunnel(GatewaySocket& ws, TunnelHandle& handle, std::uint32_t stream_id) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple_awaitable);
    if (ec == websocket::error::closed) {
      co_await send_tunnel_frame(handle, stream_id, FrameKind::WsClose, "");
      break;
    }
    if (ec) {
      // The gateway's side ended without a close (the local app went away): tell the relay, or
      // the browser's socket would look open, and swallow what it sends, until the idle limit.
      if (ec != asio::error::operation_aborted) co_await send_tunnel_frame(handle, stream_id, FrameKind::Abort, "");
      break;
    }
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!co_await send_tunnel_frame(handle, stream_id, ws.got_text() ? FrameKind::WsText : FrameKind::WsBinary, data))
      break;
  }
  beast::get_lowest_layer(ws).socket().close();
}

std::vector<std::string_view> offered_protocols(std::string_view header) {
  std::vector<std::string_view> out;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

asio::awaitable<void> open_tunnel_websocket(std::shared_ptr<TunnelHandle> handle, tcp::endpoint gateway_addr,
                                            std::uint32_t stream_id, std::string payload, StreamQueue::Receiver frames) {
  // Every failure frees the slot: the relay gives up after Abort and never closes the stream.
  auto give_up = [&]() -> asio::awaitable<void> {
    co_await send_abort(*handle, stream_id);
    handle->remove_stream(stream_id);
  };

  protocol::TunnelWsOpen open;
  bool readable = true;
  try {
    open = protocol::deserialize_tunnel_ws_open(payload);
  } catch (const Error&) {
    readable = false;  // no co_await inside a handler
  }
  if (!readable) {
    co_await give_up();
    co_return;
  }
  if (!is_valid_tunnel_path(open.path)) {
    co_await give_up();
    co_return;
  }

  // Only what the gateway needs; the handshake brings its own key, version and upgrade.
  static constexpr std::string_view passed[] = {"host", "cookie", "origin", "sec-websocket-protocol"};
  std::vector<std::pair<std::string, std::string>> chosen;
  for (auto& [name, value] : open.headers) {
    const auto lower = parse_header_name(name);
    std::string_view wanted;
    for (auto p : passed) {
      if (lower && *lower == p) wanted = p;
    }
    if (wanted.empty() || !is_writable_header_value(value)) continue;
    std::erase_if(chosen, [&](const auto& c) { return c.first == wanted; });
    chosen.emplace_back(std::string(wanted), value);
  }
  std::vector<std::string_view> offered;
  for (auto& [name, value] : chosen) {
    if (name == "sec-websocket-protocol") offered = offered_protocols(value);
  }

  GatewaySocket ws(co_await asio::this_coro::executor);
  // Whatever the gateway takes from the local app, it may pass on to us.
  ws.read_message_max(http::websocket_message_limit);
  ws.auto_fragment(false);
  auto& tcp_layer = beast::get_lowest_layer(ws);
  if (auto [ec] = co_await tcp_layer.async_connect(gateway_addr, as_tuple_awaitable); ec) {
    co_await give_up();
    co_return;
  }
  boost::system::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);  // messages pass one by one
  ws.set_option(websocket::stream_base::decorator([&chosen](websocket::request_type& req) {
    for (auto& [name, value] : chosen) req.set(name, value);
  }));
  websocket::response_type answer;
  auto [hs_ec] = co_await ws.async_handshake(answer, authority_of(gateway_addr), open.path, as_tuple_awaitable);
  if (hs_ec) {
    co_await give_up();
    co_return;
  }
  tcp_layer.expires_never();

  // Beast does not check the chosen subprotocol: one of ours when we offered some, none otherwise.
  std::optional<std::string> protocol;
  auto named = answer.find(bhttp::field::sec_websocket_protocol);
  if (named != answer.end()) {
    const std::string_view value = named->value();
    bool ours = false;
    for (auto o : offered) ours = ours || o == value;
    if (!ours) {
      co_await give_up();
      co_return;
    }
    if (is_visible_header_value(value)) protocol = std::string(value);
  } else if (!offered.empty()) {
    co_await give_up();
    co_return;
  }

  // Built in a local: GCC 12 destroys a brace-built temporary inside co_await twice.
  const protocol::TunnelWsOpenOk opened{protocol};
  const std::string opened_payload = protocol::serialize_tunnel_ws_open_ok(opened);
  if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::WsOpenOk, opened_payload)) {
    handle->remove_stream(stream_id);
    co_return;
  }
  co_await (pump_tunnel_to_local(ws, frames) || pump_local_to_tunnel(ws, *handle, stream_id));
  handle->remove_stream(stream_id);
}

}  // namespace kolvi::tunnel
