// WebSocket pass-through: the gateway accepts the browser's WebSocket itself, opens its own to
// the local app and copies messages both ways until either side ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "gateway/gateway_internal.hpp"
#include "gateway/local_app_connect.hpp"
#include "gateway/same_origin.hpp"

namespace kolvi::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kBadUpgrade = "Invalid WebSocket upgrade.";
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// The most of one message a direction holds at once.
constexpr std::size_t kPassPiece = 64 * 1024;

using WsStream = websocket::stream<beast::tcp_stream>;

// Pings and pongs seen on one socket, waiting to be sent on the other. Control frames may be
// sent while a message is being written, so they do not wait behind it.
struct ControlQueue {
  std::deque<std::pair<websocket::frame_type, std::string>> items;
  bool sending = false;
};

struct Bridge : std::enable_shared_from_this<Bridge> {
  Bridge(WsStream b, WsStream l) : browser(std::move(b)), local(std::move(l)) {}
  WsStream browser;
  WsStream local;
  ControlQueue to_browser;
  ControlQueue to_local;
  // A close frame came from that side, though its read may still end in an error: a side that
  // drops its connection right after its close fails Beast's answer to it.
  bool close_from_browser = false;
  bool close_from_local = false;
  bool ended = false;

  // The first direction to end ends both: closing the sockets fails whatever the other waits on.
  void end() {
    if (ended) return;
    ended = true;
    error_code ec;
    beast::get_lowest_layer(browser).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(browser).socket().close(ec);
    beast::get_lowest_layer(local).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(local).socket().close(ec);
  }
};

asio::awaitable<void> flush_control(std::shared_ptr<Bridge> bridge, WsStream& to, ControlQueue& q) {
  q.sending = true;
  while (!q.items.empty() && !bridge->ended) {
    auto [kind, payload] = std::move(q.items.front());
    q.items.pop_front();
    websocket::ping_data data(payload);
    auto [ec] = kind == websocket::frame_type::ping ? co_await to.async_ping(data, tuple_awaitable)
                                                     : co_await to.async_pong(data, tuple_awaitable);
    if (ec) break;
  }
  q.sending = false;
}

// Sends a close without code or reason and waits a moment for it to go out (the close
// handshake's answer is not awaited beyond that).
asio::awaitable<void> send_close(const std::shared_ptr<Bridge>& bridge, WsStream& to) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kCloseWait);
  to.async_close(websocket::close_reason{}, [timer, bridge](error_code) { timer->cancel(); });
  co_await timer->async_wait(tuple_awaitable);
}

asio::awaitable<void> pump(std::shared_ptr<Bridge> bridge, WsStream& from, WsStream& to, ControlQueue& q,
                           bool& close_seen) {
  auto executor = co_await asio::this_coro::executor;
  std::weak_ptr<Bridge> weak = bridge;
  from.control_callback([weak, executor, &to, &q, &close_seen](websocket::frame_type kind, beast::string_view payload) {
    auto b = weak.lock();
    if (!b || b->ended) return;
    if (kind == websocket::frame_type::close) {
      close_seen = true;
      return;
    }
    // A flood of pings is not queued without bound.
    if (q.items.size() >= 64) return;
    q.items.emplace_back(kind, std::string(payload));
    if (!q.sending) asio::co_spawn(executor, flush_control(b, to, q), asio::detached);
  });
  // A message passes in the pieces it arrives in, each written as a frame of its own before the
  // next is read: whole, a message of up to 64 MiB would be held per direction of every socket,
  // and kept (a buffer keeps its room), so that a few sockets could make the gateway hold GiBs.
  beast::flat_buffer buffer;
  for (bool first = true;;) {
    auto [ec, n] = co_await from.async_read_some(buffer, kPassPiece, tuple_awaitable);
    if (ec == websocket::error::closed || (ec && close_seen && !bridge->ended)) co_return co_await send_close(bridge, to);
    if (ec || bridge->ended) co_return;
    const bool last = from.is_message_done();
    if (first) to.text(from.got_text());
    auto [wec, wn] = co_await to.async_write_some(last, buffer.data(), tuple_awaitable);
    if (wec) co_return;
    buffer.consume(buffer.size());
    first = last;
  }
}

// A side that breaks the protocol (a text that is not UTF-8, a masked frame from the app, a
// malformed frame) is sent a close, and Beast's read then waits for that side to close its
// connection, with no time limit: the other side would stay open and hear nothing for good. A
// side that is no longer open on two ticks in a row ends the bridge.
asio::awaitable<void> end_when_broken(std::weak_ptr<Bridge> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool was_closing = false;;) {
    timer.expires_after(kCloseWait);
    co_await timer.async_wait(tuple_awaitable);
    auto bridge = weak.lock();
    if (!bridge || bridge->ended) co_return;
    const bool closing = !bridge->browser.is_open() || !bridge->local.is_open();
    if (closing && was_closing) co_return bridge->end();
    was_closing = closing;
  }
}

void configure(WsStream& ws) {
  ws.read_message_max(websocket_message_limit);
  ws.auto_fragment(false);
}

// Opens the gateway's own WebSocket to the local app with three of the browser's headers, no
// more. The subprotocol the app chose, when it opened (none when it chose none).
asio::awaitable<std::optional<std::optional<std::string>>> open_local(WsStream& local, const bhttp::fields& filtered,
                                                                     const TcpEndpoint& app_addr,
                                                                     const std::string& path_with_query) {
  std::optional<std::string> offered;
  bhttp::fields passed;
  for (auto name : {bhttp::field::cookie, bhttp::field::origin, bhttp::field::sec_websocket_protocol}) {
    auto it = filtered.find(name);
    if (it != filtered.end() && is_writable_header_value(it->value())) passed.set(name, it->value());
  }
  if (auto it = passed.find(bhttp::field::sec_websocket_protocol); it != passed.end())
    offered = std::string(it->value());

  configure(local);
  local.set_option(websocket::stream_base::decorator([passed](websocket::request_type& r) {
    r.erase(bhttp::field::user_agent);
    for (const auto& f : passed) r.set(f.name(), f.value());
  }));
  // The browser's upgrade waits for this answer: an app that takes the connection and says
  // nothing is given up as an HTTP answer that does not come would be.
  local.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
  if (co_await connect_local_app(beast::get_lowest_layer(local).socket(), app_addr)) co_return std::nullopt;
  error_code ignored;
  beast::get_lowest_layer(local).socket().set_option(tcp::no_delay(true), ignored);  // messages pass one by one
  websocket::response_type res;
  auto [hec] = co_await local.async_handshake(res, local_app_host(app_addr), path_with_query, tuple_awaitable);
  if (hec) co_return std::nullopt;
  // The client does not check the chosen subprotocol itself: it must be one we offered, and
  // none when we offered none.
  auto offered_list = split_header_list(offered);
  auto it = res.find(bhttp::field::sec_websocket_protocol);
  if (it == res.end()) {
    if (!offered_list.empty()) co_return std::nullopt;
    co_return std::optional<std::string>{};
  }
  if (std::find(offered_list.begin(), offered_list.end(), it->value()) == offered_list.end()) co_return std::nullopt;
  co_return std::optional<std::string>{std::string(it->value())};
}

asio::awaitable<void> bridge_websocket(HttpExchange::Connection connection, bhttp::request<bhttp::empty_body> req,
                                       std::optional<std::string> chosen, WsStream local) {
  WsStream browser(std::move(connection.stream));
  configure(browser);
  browser.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (chosen) res.set(bhttp::field::sec_websocket_protocol, *chosen);
  }));
  {
    auto [ec] = co_await browser.async_accept(req, tuple_awaitable);
    if (ec) co_return;
  }
  local.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  auto executor = co_await asio::this_coro::executor;
  auto bridge = std::make_shared<Bridge>(std::move(browser), std::move(local));
  auto done = [bridge](std::exception_ptr) { bridge->end(); };
  asio::co_spawn(executor, pump(bridge, bridge->local, bridge->browser, bridge->to_browser, bridge->close_from_local), done);
  asio::co_spawn(executor, pump(bridge, bridge->browser, bridge->local, bridge->to_local, bridge->close_from_browser),
                 done);
  asio::co_spawn(executor, end_when_broken(bridge), asio::detached);
}

}  // namespace

asio::awaitable<void> accept_websocket(const std::shared_ptr<GatewayState>& state, HttpExchange& ex,
                                       const std::string& path_with_query) {
  const auto& req = ex.request();
  bhttp::fields filtered;
  for (const auto& f : req) filtered.insert(f.name_string(), f.value());
  filter_request_headers(filtered);
  rewrite_request_origin(filtered, state->public_origin, local_app_origin(state->app_addr));
  if (!acceptable_upgrade(req)) co_return co_await refuse(ex, 400, kBadUpgrade);

  // The app's side opens first: a browser whose WebSocket opens must find the app behind it. A
  // dev server's page that lost its socket opens new ones until one opens, then reloads; one
  // opened while the app is down would reload it into an error page. The browser is then told
  // the subprotocol the app chose.
  WsStream local(co_await asio::this_coro::executor);
  auto chosen = co_await open_local(local, filtered, state->app_addr, path_with_query);
  if (!chosen) {
    error_code ec;
    beast::get_lowest_layer(local).socket().close(ec);
    co_return co_await refuse(ex, 502, kAppUnavailable);
  }

  // The WebSocket server speaks HTTP/1.1; an HTTP/1.0 opening request is answered the same way.
  bhttp::request<bhttp::empty_body> upgrade{req};
  upgrade.version(11);
  auto connection = ex.take_connection();
  auto executor = connection.stream.get_executor();
  asio::co_spawn(executor, bridge_websocket(std::move(connection), std::move(upgrade), std::move(*chosen), std::move(local)),
                 asio::detached);
}

}  // namespace kolvi::gateway
