// The relay's end of a tunnel connection: authentication through the web app, registration
// under the lease, then the writer (pings and queued frames) and the reader (frames to their
// streams) until the connection ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/worker_contexts.hpp"
#include "http/limits.hpp"
#include "protocol/api.hpp"
#include "protocol/tunnel_messages.hpp"
#include "tunnel/relay_internal.hpp"
#include "tunnel/tunnel_session.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using protocol::FrameKind;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

void close_socket(RelaySocket& ws) { close_tunnel_socket(ws); }

// A close message without code or reason, written straight to the socket: after a read that
// was cut short the WebSocket layer refuses to write, and the peer's answer is not awaited.
asio::awaitable<void> refuse_tunnel(RelaySocket& ws) {
  auto& stream = beast::get_lowest_layer(ws);
  static constexpr unsigned char close_frame[] = {0x88, 0x00};
  stream.expires_after(std::chrono::seconds(2));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(close_frame), tuple_awaitable);
  if (!ec) {
    // Give the peer a moment to read it before the connection goes.
    error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_send, sec);
    char scratch[4096];
    for (std::size_t total = 0; total < 1024 * 1024;) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (rec) break;
      total += got;
    }
  }
  close_socket(ws);
}

// The first message, when it is a text within `wait`; nullopt for anything else.
asio::awaitable<std::optional<std::string>> read_auth_text(RelaySocket& ws, std::chrono::milliseconds wait,
                                                           bool& closed_by_peer) {
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(executor, wait);
  bool control_seen = false;
  auto& socket = beast::get_lowest_layer(ws).socket();
  timer->async_wait([done, &socket](error_code ec) {
    error_code ignored;
    if (!ec && !*done) socket.cancel(ignored);
  });
  // A ping or pong before the authentication is a failure too: stop the read once it is seen.
  ws.control_callback([&, done](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) return;
    control_seen = true;
    asio::post(executor, [done, &socket] {
      error_code ignored;
      if (!*done) socket.cancel(ignored);
    });
  });
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
  *done = true;
  timer->cancel();
  ws.control_callback();
  closed_by_peer = ec == websocket::error::closed;
  if (ec || control_seen || !ws.got_text()) co_return std::nullopt;
  co_return beast::buffers_to_string(buffer.data());
}

}  // namespace

asio::awaitable<void> serve_tunnel(std::shared_ptr<RelayState> state, HttpExchange::Connection connection,
                                   UpgradeRequest request) {
  RelaySocket ws(std::move(connection.stream));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  // Beast reads only TunnelAuth and writes only "ok" or the refusal; the session frames its
  // own messages (tunnel_session.hpp). Anyone may connect here: before the web app has vouched
  // for a peer, what it sends is held to what a request head may be, not to a tunnel's frames.
  ws.read_message_max(http::request_head_limit);
  {
    auto [ec] = co_await ws.async_accept(request, tuple_awaitable);
    if (ec) co_return;
  }

  bool closed_by_peer = false;
  auto text = co_await read_auth_text(ws, state->timings.auth_wait, closed_by_peer);
  std::optional<protocol::TunnelAuth> auth;
  if (text) {
    try {
      auth = protocol::deserialize_tunnel_auth(*text);
    } catch (const Error&) {
    }
    if (auth && auth->version != 1) auth.reset();
  }
  bool accepted = false;
  if (auth) {
    try {
      const protocol::CliRequest check = protocol::req::RelayAuth{auth->lease_id, auth->tunnel_secret};
      co_await protocol::api_send(state->api, check);
      accepted = true;
    } catch (const std::exception&) {
    }
  }
  if (!accepted) {
    // A close from the peer has already been answered by the WebSocket layer.
    if (!closed_by_peer) co_await refuse_tunnel(ws);
    close_socket(ws);
    co_return;
  }
  // Registered before "ok", so a peer that has read "ok" is reachable at once. Frames queued
  // meanwhile wait for the writer, which starts only after "ok" has gone out.
  auto [tx, rx] = new_outgoing_queue();
  auto handle = new_tunnel_handle(std::move(tx));
  handle->set_home(co_await asio::this_coro::executor);
  const Uuid lease_id = auth->lease_id;
  const std::uint64_t serial = register_tunnel(*state, lease_id, handle);
  {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(std::string_view("ok")), tuple_awaitable);
    if (ec) {
      handle->close_all_streams();
      unregister_tunnel(*state, lease_id, serial);
      close_socket(ws);
      co_return;
    }
  }

  const auto executor = co_await asio::this_coro::executor;
  const TunnelWorkerHold hold(executor);
  // Frames that would open a stream come only from this side; from the peer they are ignored.
  auto never_opens = [](const protocol::TunnelFrame&) { return OpenOutcome::not_an_open; };
  TunnelWire wire(wire_transport(ws), beast::get_lowest_layer(ws).socket(), false);
  co_await (tunnel_session_writer(wire, rx, state->timings.ping_interval) ||
            tunnel_session_reader(wire, *handle, never_opens, tunnel_silence_limit, stream_stall_limit));

  handle->close_all_streams();
  unregister_tunnel(*state, lease_id, serial);
  handle.reset();
  rx.close();
  close_socket(ws);
}

}  // namespace kolvi::tunnel
