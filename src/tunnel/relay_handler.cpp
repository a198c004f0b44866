// The relay's order of decisions for every public request: health, origin, tunnel endpoint,
// one-time code, access cookie, tunnel lookup, then a WebSocket or an HTTP request through the
// tunnel.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/utf8.hpp"
#include "http/headers.hpp"
#include "http/refusal.hpp"
#include "http/target.hpp"
#include "http/upgrade.hpp"
#include "protocol/api.hpp"
#include "protocol/tunnel_messages.hpp"
#include "tunnel/relay_internal.hpp"
#include "tunnel/tunnel_heads.hpp"

namespace kolvi::tunnel {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using protocol::FrameKind;
using http::acceptable_upgrade;
using http::filter_set_cookie;
using http::find_cookie;
using http::first_visible_value;
using http::form_value;
using http::header_map_to_pairs;
using http::is_websocket_upgrade;
using http::is_writable_header_value;
using http::parse_header_name;
using http::refuse;
using http::Response;
using http::split_header_list;
using http::split_target;
using http::strip_hop_by_hop_headers;
using http::Target;
using http::trim_header_value;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::string_view kUnknownHost = "This hostname is not configured for kolvi previews.";
constexpr std::string_view kUpgradeRequired = "WebSocket upgrade required.";
constexpr std::string_view kNoCode = "Open the preview from your kolvi review link.";
constexpr std::string_view kCodeRefused = "This preview access expired. Return to the kolvi review link.";
constexpr std::string_view kNoCookie = "Open this site through your kolvi invitation.";
constexpr std::string_view kOffline =
    "The developer's preview is offline. Return to kolvi or try again when reconnected.";
constexpr std::string_view kBadUpgrade = "Invalid WebSocket upgrade.";
constexpr std::string_view kTooManySockets = "Too many concurrent preview connections. Try again shortly.";
constexpr std::string_view kTooManyRequests = "Too many concurrent preview requests. Try again shortly.";
constexpr std::string_view kEncoding = "Tunnel encoding error.";
constexpr std::string_view kDisconnected = "Preview tunnel disconnected.";
constexpr std::string_view kNoWebSocket = "Could not open WebSocket through preview tunnel.";
constexpr std::string_view kBadHead = "Invalid response from tunnel.";
constexpr std::string_view kNoHead = "The local preview did not respond in time.";
constexpr std::string_view kTooLarge = "The upload is larger than the preview accepts (20 MiB).";

constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800";

UpgradeRequest upgrade_request(const HttpExchange::RequestHead& head) {
  // The WebSocket layer speaks HTTP/1.1; an HTTP/1.0 opening request is answered the same way.
  UpgradeRequest req{head};
  req.version(11);
  return req;
}

asio::awaitable<void> health(HttpExchange& ex) {
  Response res{bhttp::status::ok, 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = R"({"ok":true})";
  co_await ex.respond(res);
}

asio::awaitable<void> open_preview(RelayState& state, const RelayOrigin& origin, HttpExchange& ex,
                                   const Target& t) {
  std::optional<std::string> code;
  if (t.query) code = form_value(*t.query, "code");
  if (!code) co_return co_await refuse(ex, 400, kNoCode);
  std::optional<protocol::RelayOpenResponse> opened;
  try {
    const protocol::CliRequest request = protocol::req::RelayOpen{std::move(*code)};
    opened = co_await protocol::api_post<protocol::RelayOpenResponse>(state.api, request);
  } catch (const std::exception&) {
  }
  if (!opened) co_return co_await refuse(ex, 403, kCodeRefused);
  const std::string_view secure = origin.secure ? "; Secure" : "";
  std::string tunnel_cookie = origin.cookie_name + "=" + opened->lease_id.to_string();
  tunnel_cookie.append(kCookieAttributes).append(secure);
  std::string preview_cookie = std::string(origin.secure ? "__Host-" : "") + "kolvi-preview-" +
                               opened->project_id.to_string() + "=" + opened->cookie;
  preview_cookie.append(kCookieAttributes).append(secure);

  Response res{bhttp::status::see_other, 11};
  // A cookie that would break the head is left out; the redirect goes all the same.
  for (const auto* cookie : {&tunnel_cookie, &preview_cookie})
    if (is_writable_header_value(*cookie)) res.insert(bhttp::field::set_cookie, *cookie);
  res.set(bhttp::field::location, "/");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("referrer-policy", "no-referrer");
  res.set("clear-site-data", R"("cache", "storage")");
  co_await ex.respond(res);
}

asio::awaitable<void> open_websocket(const std::shared_ptr<TunnelHandle>& handle, HttpExchange& ex,
                                     const std::string& path_with_query, std::chrono::milliseconds open_wait,
                                     std::chrono::milliseconds idle) {
  const auto& req = ex.request();
  protocol::TunnelWsOpen open;
  open.path = path_with_query;
  open.headers = header_map_to_pairs(req);
  if (!acceptable_upgrade(req)) co_return co_await refuse(ex, 400, kBadUpgrade);

  auto registered = handle->register_stream();
  if (!registered) co_return co_await refuse(ex, 503, kTooManySockets);
  auto [stream_id, frames] = std::move(*registered);

  std::optional<std::string> payload;
  try {
    // JSON carries only UTF-8: a path of other bytes would reach the app as a different path.
    if (is_valid_utf8(open.path)) payload = protocol::serialize_tunnel_ws_open(open);
  } catch (const std::exception&) {
  }
  if (!payload) {
    handle->remove_stream(stream_id);
    co_return co_await refuse(ex, 500, kEncoding);
  }
  if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::WsOpen, *payload)) {
    handle->remove_stream(stream_id);
    co_return co_await refuse(ex, 502, kDisconnected);
  }

  auto [ec, first] = co_await frames.async_receive_until(StreamQueue::Clock::now() + open_wait, tuple_awaitable);
  if (ec || !first || first->kind != static_cast<std::uint8_t>(FrameKind::WsOpenOk)) {
    handle->remove_stream(stream_id);
    // The client may still open the socket after we gave up: told nothing, it would keep that
    // stream, and one of its slots, for as long as the local app keeps the socket.
    co_await send_tunnel_frame(*handle, stream_id, FrameKind::Abort, "");
    co_return co_await refuse(ex, 502, kNoWebSocket);
  }
  std::optional<std::string> chosen;
  try {
    chosen = protocol::deserialize_tunnel_ws_open_ok(first->payload).protocol;
  } catch (const Error&) {
  }
  // Only a subprotocol the browser offered (and one that may be written) is named.
  if (chosen) {
    auto offered = split_header_list(first_visible_value(req, "sec-websocket-protocol"));
    if (std::find(offered.begin(), offered.end(), *chosen) == offered.end() ||
        !is_writable_header_value(*chosen))
      chosen.reset();
  }
  UpgradeRequest upgrade = upgrade_request(req);
  auto connection = ex.take_connection();
  auto executor = connection.stream.get_executor();
  asio::co_spawn(executor,
                 bridge_public_websocket(std::move(connection), std::move(upgrade), std::move(chosen), handle,
                                         stream_id, std::move(frames), idle),
                 asio::detached);
}

// The head from the tunnel as the browser gets it: every writable pair in order, then the
// hop-by-hop headers and content-length removed, and none of the system's own cookies. Each
// value is judged in the trimmed form the header map writes, never as the peer spelled it.
// An answer to HEAD keeps its content-length: no body is framed by it, and it is all that
// answer says about the size. Names go in as the tunnel spells them, folded to lower case.
void copy_response_headers(const protocol::HeaderPairs& pairs, http::FieldList& out, bool head_request) {
  for (const auto& [name, raw_value] : pairs) {
    auto parsed = parse_header_name(name);
    const std::string_view value = trim_header_value(raw_value);
    if (!parsed || !is_writable_header_value(value)) continue;
    const bhttp::field id = bhttp::string_to_field(*parsed);
    if (id == bhttp::field::set_cookie && !filter_set_cookie(value)) continue;
    out.insert(id, *parsed, value);
  }
  strip_hop_by_hop_headers(out);
  if (!head_request) out.erase(bhttp::field::content_length);
}

// The request body's pump, run beside the handler on the connection's strand. The handler
// never returns while it runs: the pump reads from the exchange.
struct PumpWatch {
  explicit PumpWatch(const asio::any_io_executor& executor) : finished(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer finished;
  asio::cancellation_signal cancel;
  std::optional<PumpEnd> result;
};

asio::awaitable<void> stop_pump(PumpWatch& watch) {
  if (watch.result) co_return;
  watch.cancel.emit(asio::cancellation_type::terminal);
  while (!watch.result) co_await watch.finished.async_wait(tuple_awaitable);
}

asio::awaitable<void> forward_request(RelayState& state, const std::shared_ptr<TunnelHandle>& handle,
                                      HttpExchange& ex, const std::string& path_with_query) {
  const auto& req = ex.request();
  std::optional<std::string> payload;
  try {
    // Written straight from the browser's fields, with no pairs copied out first.
    if (is_valid_utf8(path_with_query))
      payload = protocol::serialize_tunnel_http_request_with(
          req.method_string(), path_with_query, header_map_pairs_room(req),
          [&req](std::string& out) { write_header_map_pairs(out, req); });
  } catch (const std::exception&) {
  }
  if (!payload) co_return co_await refuse(ex, 500, kEncoding);

  auto registered = handle->register_stream();
  if (!registered) co_return co_await refuse(ex, 503, kTooManyRequests);
  // The browser's next requests are served beside the tunnel they cross: every frame of theirs
  // then passes between tasks of one thread.
  if (const auto& home = handle->home()) ex.continue_on(*home);
  auto [stream_id, frames] = std::move(*registered);
  if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::HttpRequest, *payload)) {
    handle->remove_stream(stream_id);
    co_return co_await refuse(ex, 502, kDisconnected);
  }
  payload.reset();

  // Most requests carry no body: their End follows the head at once, with no pump task (and no
  // timer or cancellation signal) beside the handler.
  std::shared_ptr<PumpWatch> watch;
  if (ex.body_done()) {
    if (!co_await send_tunnel_frame(*handle, stream_id, FrameKind::End, "")) {
      handle->remove_stream(stream_id);
      co_return co_await refuse(ex, 502, kDisconnected);
    }
  } else {
    auto executor = co_await asio::this_coro::executor;
    watch = std::make_shared<PumpWatch>(executor);
    asio::co_spawn(executor, pump_request_body(ex, handle, stream_id),
                   asio::bind_cancellation_slot(watch->cancel.slot(), [watch](std::exception_ptr, PumpEnd end) {
                     watch->result = end;
                     watch->finished.cancel();
                   }));
  }

  std::exception_ptr failure;
  bool client_unended = false;
  try {
    const auto deadline = StreamQueue::Clock::now() + state.timings.head_wait;
    auto [ec, first] = co_await frames.async_receive_until(deadline, tuple_awaitable);
    std::optional<protocol::TunnelHttpResponse> head;
    bool unreadable = false;
    if (!ec && first && first->kind == static_cast<std::uint8_t>(FrameKind::HttpResponse)) {
      try {
        head = protocol::deserialize_tunnel_http_response(first->payload);
      } catch (const Error&) {
        unreadable = true;
      }
    }
    if (!head) {
      client_unended = handle->remove_stream(stream_id);
      frames.close();
      // A client that gives up on a body we cut at the limit answers nothing: the cut is the
      // reason to name, not time.
      if (watch && !unreadable) co_await stop_pump(*watch);
      if (watch && watch->result == PumpEnd::over_limit)
        co_await refuse(ex, 413, kTooLarge);
      else
        co_await refuse(ex, 502, unreadable ? kBadHead : kNoHead);
    } else {
      // A 1xx head cannot end an exchange: it would leave the browser waiting or switched.
      const unsigned status = head->status >= 200 && head->status <= 999 ? head->status : 502;
      // Into the connection's own head room: no map node or heap block per field.
      auto& out = ex.response_head_room();
      out.status = status;
      copy_response_headers(head->headers, out.fields, req.method() == bhttp::verb::head);
      head.reset();
      first.reset();
      // When the body's first piece is already here, the head waits to go out with it (and
      // with the end too, for a small answer): one write to the browser instead of three.
      std::optional<StreamFrame> piece = frames.try_receive();
      const bool hold = piece && piece->kind == static_cast<std::uint8_t>(FrameKind::Data);
      if (co_await ex.begin_response(out, hold))
        co_await tunnel_response_body(ex, frames, state.timings.frame_wait, std::move(piece));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (watch) co_await stop_pump(*watch);
  // The stream is still registered when we stopped relaying before the client's End or Abort
  // (the browser left, a wait ran out): told nothing, the client would read the answer to its
  // end, and an endless one would hold a slot on both ends for good.
  if (handle->remove_stream(stream_id) || client_unended)
    co_await send_tunnel_frame(*handle, stream_id, FrameKind::Abort, "");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> handle_relay_request(std::shared_ptr<RelayState> state, HttpExchange& ex) {
  const auto& req = ex.request();
  const Target t = split_target(req.target());
  const bool get = req.method() == bhttp::verb::get;

  if (get && t.path == "/__kolvi/health") co_return co_await health(ex);

  const RelayOrigin* found = find_relay_origin(*state, req);
  if (!found) co_return co_await refuse(ex, 400, kUnknownHost);
  const RelayOrigin origin = *found;

  if (get && t.path == "/__kolvi/tunnel") {
    if (!acceptable_upgrade(req)) co_return co_await refuse(ex, 400, kUpgradeRequired);
    UpgradeRequest upgrade = upgrade_request(req);
    auto connection = ex.take_connection();
    auto executor = connection.stream.get_executor();
    asio::co_spawn(executor, serve_tunnel(state, std::move(connection), std::move(upgrade)), asio::detached);
    co_return;
  }

  if (get && t.path == "/__kolvi/open") co_return co_await open_preview(*state, origin, ex, t);

  auto cookie = find_cookie(req, origin.cookie_name);
  std::optional<Uuid> lease_id;
  if (cookie) lease_id = Uuid::parse(*cookie);
  if (!lease_id) co_return co_await refuse(ex, 403, kNoCookie);

  auto handle = lookup_tunnel(*state, *lease_id);
  if (!handle) co_return co_await refuse(ex, 502, kOffline);

  if (get && is_websocket_upgrade(req))
    co_return co_await open_websocket(handle, ex, t.path_with_query, state->timings.ws_open_wait,
                                      state->timings.ws_idle);

  co_await forward_request(*state, handle, ex, t.path_with_query);
}

}  // namespace kolvi::tunnel
