// Bodies of tunneled HTTP requests: the public request body pumped into the stream, and the
// stream's Data frames streamed back as the response body.
#include <array>
#include <optional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tunnel/relay_internal.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
using protocol::FrameKind;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<PumpEnd> pump_request_body(HttpExchange& exchange, std::shared_ptr<TunnelHandle> handle,
                                           std::uint32_t stream_id) {
  // One piece at a time: the body is never gathered, and a chunk that crosses the limit is
  // a piece at most, none of whose bytes are sent.
  std::array<char, relay_piece_size> piece;
  std::uint64_t total = 0;
  auto finish = [&](FrameKind kind, PumpEnd end) -> asio::awaitable<PumpEnd> {
    co_await send_tunnel_frame(*handle, stream_id, kind, "");
    co_return end;
  };
  bool cancelled = false;
  try {
    for (;;) {
      std::size_t n = 0;
      bool failed = false;
      try {
        n = co_await exchange.read_body_some(asio::buffer(piece));
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failed = true;
      }
      if (failed) co_return co_await finish(FrameKind::Abort, PumpEnd::abort);
      if (n == 0) co_return co_await finish(FrameKind::End, PumpEnd::end);
      total += n;  // cannot wrap: every step adds at most one piece to a value capped below
      if (total > relay_body_limit) co_return co_await finish(FrameKind::Abort, PumpEnd::over_limit);
      if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::Data, std::string_view(piece.data(), n)))
        co_return PumpEnd::tunnel_gone;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = true;  // no co_await inside a handler
  }
  // The request ended on our side before its body did: the local app must not see it whole.
  // The cancellation is spent, so this last frame is still queued.
  co_await asio::this_coro::reset_cancellation_state();
  co_return co_await finish(FrameKind::Abort, cancelled ? PumpEnd::cancelled : PumpEnd::abort);
}

asio::awaitable<void> tunnel_response_body(HttpExchange& exchange, StreamQueue::Receiver& frames,
                                           std::chrono::milliseconds frame_wait, std::optional<StreamFrame> first) {
  const auto is = [](const std::optional<StreamFrame>& item, FrameKind kind) {
    return item && item->kind == static_cast<std::uint8_t>(kind);
  };
  std::optional<StreamFrame> item = std::move(first);
  for (;;) {
    // A frame already queued is taken without arming a timer: during a fast download the
    // queue is rarely empty.
    boost::system::error_code ec;
    if (!item) item = frames.try_receive();
    if (!item) {
      auto deadline = StreamQueue::Clock::now() + frame_wait;
      auto [waited_ec, waited] = co_await frames.async_receive_until(deadline, tuple_awaitable);
      ec = waited_ec;
      item = std::move(waited);
    }
    if (ec || !is(item, FrameKind::Data)) {
      frames.close();
      if (!ec && is(item, FrameKind::End)) {
        co_await exchange.end_response();
      } else {
        // Abort, silence or a vanished tunnel: the browser must see a broken body.
        exchange.cut_response();
      }
      co_return;
    }
    // When the End is already queued behind this piece, both go out in one write.
    std::optional<StreamFrame> next = frames.try_receive();
    if (is(next, FrameKind::End)) {
      frames.close();
      co_return co_await exchange.end_response(asio::buffer(item->payload));
    }
    co_await exchange.write_body(asio::buffer(item->payload));
    item = std::move(next);
  }
}

}  // namespace kolvi::tunnel
