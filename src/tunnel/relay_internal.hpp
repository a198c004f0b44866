#pragma once
// Shared by the relay's .cpp files; brings in Beast.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "http/server.hpp"
#include "tunnel/relay.hpp"

namespace kolvi::tunnel {

using http::HttpExchange;
using http::HttpHandler;
using http::HttpServer;
using http::http_listen;

using RelaySocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

inline constexpr std::size_t relay_piece_size = data_piece_limit;
inline constexpr std::uint64_t relay_body_limit = 20'971'520;

// The relay's only handler.
boost::asio::awaitable<void> handle_relay_request(std::shared_ptr<RelayState> state, HttpExchange& exchange);

// One task per tunnel connection: accepts the upgrade, authenticates, registers, carries frames.
boost::asio::awaitable<void> serve_tunnel(std::shared_ptr<RelayState> state, HttpExchange::Connection connection,
                                          UpgradeRequest request);

// How the request body ended, as the handler needs to know.
enum class PumpEnd { end, abort, over_limit, tunnel_gone, cancelled };

// Sends the request body into the stream: Data pieces of at most 32 KiB, then End, or Abort
// when the body fails or passes 20 MiB. Cancelled, it sends Abort (the body will not complete).
boost::asio::awaitable<PumpEnd> pump_request_body(HttpExchange& exchange, std::shared_ptr<TunnelHandle> handle,
                                                  std::uint32_t stream_id);

// Streams the Data payloads of the stream (starting with `first`, a frame already taken from
// it, when there is one) as the response body. Only End completes the body; Abort, another
// kind, a closed stream or `frame_wait` of silence cut it, so that the browser never takes a
// partial body for a whole one.
boost::asio::awaitable<void> tunnel_response_body(HttpExchange& exchange, StreamQueue::Receiver& frames,
                                                  std::chrono::milliseconds frame_wait,
                                                  std::optional<StreamFrame> first = std::nullopt);

// Accepts the browser's WebSocket (101, with `protocol` when chosen) and carries messages
// between it and the tunnel stream until either side stops.
boost::asio::awaitable<void> bridge_public_websocket(HttpExchange::Connection connection, UpgradeRequest request,
                                                     std::optional<std::string> protocol,
                                                     std::shared_ptr<TunnelHandle> handle, std::uint32_t stream_id,
                                                     StreamQueue::Receiver frames, std::chrono::milliseconds idle);

}  // namespace kolvi::tunnel
