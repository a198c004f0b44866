#include "tunnel/tunnel_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>
#include <variant>

#include "base/worker_contexts.hpp"
#include "protocol/api.hpp"
#include "protocol/tunnel_messages.hpp"
#include "tunnel/tunnel_handle.hpp"
#include "tunnel/tunnel_session.hpp"
#include "tunnel/tunnel_streams.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using protocol::FrameKind;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds max_backoff{15};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

struct Target {
  bool tls = false;
  std::string host;       // as in the URL ("[::1]" for IPv6)
  std::string authority;  // host[:port], the Host header
  std::uint16_t port = 0;
};

Target target_of(const std::string& url_text) {
  const Url url = Url::parse(url_text);
  Target t;
  t.tls = url.scheme() == "wss";
  t.host = std::string(url.host().value_or(""));
  t.port = url.port_or_known_default().value_or(t.tls ? 443 : 80);
  t.authority = t.host;
  if (url.port()) t.authority += ":" + std::to_string(*url.port());
  return t;
}

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(bare_host(host), ec);
  return !ec;
}

std::shared_ptr<ssl::context> make_tls_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  const std::string roots = protocol::trusted_root_certificates();
  boost::system::error_code ec;
  context->add_certificate_authority(asio::buffer(roots), ec);
  return context;
}

// Frames are small and written one message at a time: Nagle would hold a frame that follows an
// unacknowledged one until the relay's delayed ACK, tens of milliseconds per request.
void set_no_delay(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
}

// Connects TCP (and TLS) and performs the WebSocket handshake; false when any step fails.
template <class Socket>
asio::awaitable<bool> open_socket(Socket& ws, const Target& target, std::chrono::milliseconds timeout) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(bare_host(target.host), std::to_string(target.port), as_tuple_awaitable);
  if (rec) co_return false;
  auto& transport = beast::get_lowest_layer(ws);
  transport.expires_after(timeout);
  auto [cec, ep] = co_await transport.async_connect(endpoints, as_tuple_awaitable);
  if (cec) co_return false;
  set_no_delay(transport);
  // Beast does the handshake and writes TunnelAuth; everything after is framed by the session
  // itself (tunnel_session.hpp).
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    auto& tls = ws.next_layer();
    if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return false;
    tls.set_verify_callback(ssl::host_name_verification(bare_host(target.host)));
    auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple_awaitable);
    if (tec) co_return false;
  }
  auto [hec] = co_await ws.async_handshake(target.authority, "/__kolvi/tunnel", as_tuple_awaitable);
  // From here the session's own pings and silence limit look after the connection.
  transport.expires_never();
  co_return !hec;
}

// Sends TunnelAuth and waits for exactly the text "ok"; anything else fails the attempt.
// The answer is read by the session's own reader: the relay's first ping and frames may come
// in the same read as "ok", and must stay in its buffer.
template <class Socket, class Stream>
asio::awaitable<bool> authenticate(Socket& ws, TunnelWire<Stream>& wire, const std::string& auth,
                                   std::chrono::milliseconds timeout) {
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(asio::buffer(auth), as_tuple_awaitable); ec) co_return false;

  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  timer.async_wait([&wire](boost::system::error_code ec) {
    if (!ec) wire.socket().close();
  });
  WireMessage answer;
  // Nothing longer than "ok" can be it.
  const auto ec = co_await wire.read(answer, 16);
  timer.cancel();
  co_return !ec && answer.opcode == protocol::ws_wire::Opcode::text && answer.payload.empty() &&
      std::string_view(answer.head, answer.head_size) == "ok";
}

asio::awaitable<void> shutdown_watch(ShutdownSignal& shutdown) { co_await shutdown.async_wait(as_tuple_awaitable); }

struct ClientState {
  std::string url;
  Target target;
  std::string auth;
  tcp::endpoint gateway_addr;
  std::shared_ptr<GatewayConnections> gateway;  // kept-alive connections for tunneled requests
  ShutdownSignal shutdown;
  NoticeSink notice;
  TunnelClientTimings timings;
  std::shared_ptr<ssl::context> tls;
  Backoff backoff;
};

// One connection: true when it was authenticated and a session ran.
template <class Socket>
asio::awaitable<bool> connect_and_serve(ClientState& state, Socket& ws) {
  if (!co_await open_socket(ws, state.target, state.timings.connect_timeout)) co_return false;
  TunnelWire wire(wire_transport(ws), beast::get_lowest_layer(ws).socket(), true);
  if (!co_await authenticate(ws, wire, state.auth, state.timings.auth_timeout)) co_return false;
  if (state.backoff.connected_once) state.notice("Preview tunnel reconnected.");

  auto [tx, rx] = new_outgoing_queue();
  auto handle = new_tunnel_handle(std::move(tx));
  // Streams stay on the connection's worker: their frames pass through its queues.
  const auto session_executor = co_await asio::this_coro::executor;
  const TunnelWorkerHold hold(session_executor);
  auto running = std::make_shared<RunningRequests>();
  running->bulk_worker = other_worker(session_executor, connection_executor(session_executor));
  auto open_stream = [&handle, &state, &session_executor, &running](const protocol::TunnelFrame& frame) {
    // An Abort for a stream the relay had already ended: it stopped relaying the answer.
    if (frame.kind == FrameKind::Abort && !handle->find_stream(frame.stream_id)) running->stop(frame.stream_id);
    if (frame.kind != FrameKind::HttpRequest && frame.kind != FrameKind::WsOpen) return OpenOutcome::not_an_open;
    auto frames = handle->register_stream_with_id(frame.stream_id);
    if (!frames) return OpenOutcome::refused;
    const auto executor = nearby_executor(session_executor);
    auto task = frame.kind == FrameKind::HttpRequest
                    ? forward_tunnel_request(handle, state.gateway, running, running->add(frame.stream_id, executor),
                                             frame.stream_id, std::string(frame.payload), std::move(*frames))
                    : open_tunnel_websocket(handle, state.gateway_addr, frame.stream_id, std::string(frame.payload),
                                            std::move(*frames));
    asio::co_spawn(executor, std::move(task), asio::detached);
    return OpenOutcome::opened;
  };
  wire.data_budget = &handle->data_budget();
  co_await (tunnel_session_writer(wire, rx, state.timings.ping_interval) ||
            tunnel_session_reader(wire, *handle, open_stream, tunnel_silence_limit, stream_stall_limit) ||
            shutdown_watch(state.shutdown));
  // Wind-down: streams end, then the writer's queue, then the connection (with `ws`).
  wire.data_budget = nullptr;
  handle->data_budget().close();
  handle->close_all_streams();
  handle.reset();
  rx.close();
  co_return true;
}

asio::awaitable<void> client_loop(ClientState& state) {
  const auto cancel_state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (state.shutdown.is_set() || cancelled(cancel_state)) co_return;
    const auto executor = co_await asio::this_coro::executor;
    bool had_session;
    if (state.target.tls) {
      TlsSocket ws(executor, *state.tls);
      had_session = co_await connect_and_serve(state, ws);
    } else {
      PlainSocket ws(executor);
      had_session = co_await connect_and_serve(state, ws);
    }
    if (state.shutdown.is_set() || cancelled(cancel_state)) co_return;
    had_session ? state.backoff.after_session() : state.backoff.after_failed_attempt();
    state.notice(state.backoff.notice());
    asio::steady_timer timer(executor, state.timings.backoff_second * state.backoff.delay.count());
    auto woken = co_await (timer.async_wait(as_tuple_awaitable) || state.shutdown.async_wait(as_tuple_awaitable));
    if (woken.index() == 1 || cancelled(cancel_state)) co_return;
  }
}

}  // namespace

std::string tunnel_url(const Url& preview_url) {
  std::string url = preview_url.scheme() == "https" ? "wss://" : "ws://";
  url += preview_url.host().value_or("");
  if (preview_url.port()) url += ":" + std::to_string(*preview_url.port());
  url += "/__kolvi/tunnel";
  return url;
}

void Backoff::after_session() {
  connected_once = true;
  attempt = 1;
  delay = std::chrono::seconds(1);
}

void Backoff::after_failed_attempt() {
  if (attempt < UINT32_MAX) ++attempt;
  delay = std::min(delay * 2, max_backoff);
}

std::string Backoff::notice() const {
  return "Preview tunnel disconnected. Reconnecting in " + std::to_string(delay.count()) + "s (attempt " +
         std::to_string(attempt) + ")...";
}

asio::awaitable<void> run_tunnel_client(Url preview_url, std::string tunnel_secret, Uuid lease_id,
                                        tcp::endpoint gateway_addr, ShutdownSignal shutdown, NoticeSink notice,
                                        TunnelClientTimings timings) {
  const auto base = co_await asio::this_coro::executor;
  ClientState state;
  state.url = tunnel_url(preview_url);
  state.auth = protocol::serialize_tunnel_auth({1, lease_id, std::move(tunnel_secret)});
  state.gateway_addr = gateway_addr;
  state.gateway = std::make_shared<GatewayConnections>(gateway_addr);
  state.shutdown = std::move(shutdown);
  state.notice = std::move(notice);
  state.timings = timings;
  try {
    state.target = target_of(state.url);
  } catch (const Error&) {
    // A URL we cannot connect to: every attempt fails, as the schedule says.
    state.target = Target{};
  }
  if (state.target.tls) state.tls = make_tls_context();
  // The connection's reader and writer share one worker context (or strand).
  co_await asio::co_spawn(connection_executor(base), client_loop(state), asio::use_awaitable);
}

}  // namespace kolvi::tunnel
