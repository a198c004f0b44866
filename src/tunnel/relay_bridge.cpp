// A public WebSocket carried through the tunnel: browser messages become WsText, WsBinary and
// WsClose frames of the stream, and the stream's frames become browser messages, until either
// direction ends or the browser stays idle for too long.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/utf8.hpp"
#include "base/worker_contexts.hpp"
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

using Clock = std::chrono::steady_clock;

void close_socket(RelaySocket& ws) {
  error_code ec;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

// Ends the connection once the browser has sent nothing (pings and pongs included) for
// `idle`. Lives on the connection's strand.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  IdleWatch(RelaySocket& s, std::chrono::milliseconds i) : ws(&s), idle(i), timer(s.get_executor()) {}
  RelaySocket* ws;
  std::chrono::milliseconds idle;
  asio::steady_timer timer;
  Clock::time_point last = Clock::now();
  bool active = true;

  void arm() {
    timer.expires_at(last + idle);
    timer.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->active) return;
      if (Clock::now() >= self->last + self->idle) {
        self->active = false;
        close_socket(*self->ws);
      } else {
        self->arm();
      }
    });
  }
  void stop() {
    active = false;
    timer.cancel();
  }
};

asio::awaitable<void> browser_to_tunnel(RelaySocket& ws, TunnelHandle& handle, std::uint32_t stream_id,
                                        std::chrono::milliseconds idle) {
  auto watch = std::make_shared<IdleWatch>(ws, idle);
  ws.control_callback([watch](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) watch->last = Clock::now();
  });
  watch->arm();
  // Also when a cancelled send throws: the watch must not outlive the socket it points to.
  struct StopWatch {
    RelaySocket& ws;
    IdleWatch& watch;
    ~StopWatch() {
      watch.stop();
      ws.control_callback();
    }
  } stop_watch{ws, *watch};
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    watch->last = Clock::now();
    if (ec == websocket::error::closed) {
      // Code and reason stay behind: the stream's close carries neither.
      co_await send_tunnel_frame(handle, stream_id, FrameKind::WsClose, "");
      break;
    }
    if (ec) break;
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!co_await send_tunnel_frame(handle, stream_id, ws.got_text() ? FrameKind::WsText : FrameKind::WsBinary, data))
      break;
  }
  close_socket(ws);
}

// Waits for the app as long as it takes: dev servers stay silent until a file changes, and a
// tunnel client that loses the app's side says so with WsClose or Abort. Waits for the browser
// to take a message no longer than it may stay silent: one that pings but never reads would
// keep everything queued for it.
asio::awaitable<void> tunnel_to_browser(RelaySocket& ws, StreamQueue::Receiver& frames, std::chrono::milliseconds idle) {
  Deadline unread(ws.get_executor(), [&ws] { close_socket(ws); });
  for (;;) {
    auto [ec, item] = co_await frames.async_receive(tuple_awaitable);
    if (ec || !item) break;
    const auto kind = static_cast<FrameKind>(item->kind);
    if (kind == FrameKind::WsText || kind == FrameKind::WsBinary) {
      if (kind == FrameKind::WsText &&
          !is_valid_utf8(item->payload))
        break;
      ws.text(kind == FrameKind::WsText);
      unread.expires_after(idle);
      auto [wec, n] = co_await ws.async_write(asio::buffer(item->payload), tuple_awaitable);
      unread.clear();
      if (wec) break;
    } else if (kind == FrameKind::WsClose || kind == FrameKind::Abort) {
      // The closing handshake waits for the browser's answer: bound it.
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(2));
      co_await ws.async_close(websocket::close_reason{}, tuple_awaitable);
      break;
    }
  }
  close_socket(ws);
}

// Pings the browser four times per idle limit. A browser that is still there answers with a
// pong, which keeps its side alive while the page has nothing to say, and whatever sits in front
// of the relay (nginx's read time-out, a load balancer's idle limit) sees traffic on a socket the
// app keeps quiet. A failed ping ends nothing (the other directions see the socket go): this
// ends only with the bridge.
asio::awaitable<void> ping_browser(RelaySocket& ws, std::chrono::milliseconds idle) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto over = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  asio::steady_timer timer(ws.get_executor());
  const websocket::ping_data empty;
  for (bool pinging = true; !over();) {
    if (pinging)
      timer.expires_after(idle / 4);
    else
      timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(tuple_awaitable);
    if (ec || over()) co_return;
    auto [pec] = co_await ws.async_ping(empty, tuple_awaitable);
    pinging = !pec;
  }
}

}  // namespace

asio::awaitable<void> bridge_public_websocket(HttpExchange::Connection connection, UpgradeRequest request,
                                              std::optional<std::string> protocol,
                                              std::shared_ptr<TunnelHandle> handle, std::uint32_t stream_id,
                                              StreamQueue::Receiver frames, std::chrono::milliseconds idle) {
  RelaySocket ws(std::move(connection.stream));
  ws.auto_fragment(false);
  ws.read_message_max(public_message_limit);
  ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (protocol) res.set(bhttp::field::sec_websocket_protocol, *protocol);
  }));
  auto [ec] = co_await ws.async_accept(request, tuple_awaitable);
  if (ec) {
    // The browser went away between the answer and the upgrade: tell the tunnel client, or its
    // side would stay open and hold the stream's slot.
    co_await send_tunnel_frame(*handle, stream_id, FrameKind::WsClose, "");
    handle->remove_stream(stream_id);
    close_socket(ws);
    co_return;
  }
  co_await (browser_to_tunnel(ws, *handle, stream_id, idle) || tunnel_to_browser(ws, frames, idle) || ping_browser(ws, idle));
  // A browser that vanished without a close, or an idle socket, leaves the client's side open,
  // holding the stream's slot: abort it. After a close either way the client has forgotten the
  // stream and drops this.
  co_await send_tunnel_frame(*handle, stream_id, FrameKind::Abort, "");
  handle->remove_stream(stream_id);
  close_socket(ws);
}

}  // namespace kolvi::tunnel
