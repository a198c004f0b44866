#pragma once
// Shared by the gateway's .cpp files; brings in Beast.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poisonable_mutex.hpp"
#include "gateway/gateway.hpp"
#include "http/server.hpp"

namespace kolvi::gateway {

// The HTTP vocabulary the gateway's files speak.
using http::endpoint_text;
using http::filter_request_headers;
using http::filter_set_cookie;
using http::find_cookie;
using http::first_visible_value;
using http::HeaderMap;
using http::http_listen;
using http::HttpExchange;
using http::HttpHandler;
using http::HttpServer;
using http::is_websocket_upgrade;
using http::split_header_list;
using http::strip_hop_by_hop_headers;
using http::TcpEndpoint;
using http::trim_header_value;

extern const std::string_view widget_js;

using Clock = std::chrono::steady_clock;
// Access cookie value -> instant until which the web app's confirmation holds.
using CheckCache = std::unordered_map<std::string, Clock::time_point>;
inline constexpr std::size_t kCheckCacheCapacity = 256;
inline constexpr auto kCheckCacheLifetime = std::chrono::seconds(3);
// A request in the last second of a confirmation's life starts its renewal in the background.
inline constexpr auto kRenewWindow = std::chrono::seconds(1);
inline constexpr std::size_t kFeedbackLimit = 7'340'032;
inline constexpr std::size_t kInjectLimit = 1'048'576;

class LocalAppClient;

// One preview-check in flight, shared by the requests that wait for its answer.
struct CheckCall;
// Access cookie value -> the latest call asking about it.
using CheckCalls = std::unordered_map<std::string, std::shared_ptr<CheckCall>>;

struct GatewayState {
  explicit GatewayState(protocol::ApiContext context) : api(std::move(context)) {}
  protocol::ApiContext api;
  std::string public_host;    // the Host every request must carry, byte for byte
  std::string public_origin;  // the Origin of feedback posts
  std::string cookie_name;
  std::string review_url;
  TcpEndpoint app_addr;
  std::shared_ptr<LocalAppClient> client;
  UsageCounter usage;
  Uuid lease_id;
  PoisonableMutex<CheckCache> check_cache;
  PoisonableMutex<CheckCalls> check_calls;
  bool secure = false;
  // The monotonic clock; replaceable so tests can move time.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal: the status, the fixed plain-text headers and the sentence as the body.
Response plain_refusal(unsigned status, std::string_view sentence);
// Answers the exchange with that refusal.
boost::asio::awaitable<void> refuse(HttpExchange& exchange, unsigned status, std::string_view sentence);

// Whether `cookie` has a confirmation valid at `now`. A poisoned cache holds nothing.
bool check_cache_valid(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now);
// Records a confirmation asked for at `now`; at capacity, expired entries are pruned first, and
// if the cache is still full nothing is recorded.
void record_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now);
void forget_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie);

// Whether the web app grants `cookie`. A non-navigation is admitted on a confirmation younger
// than 3 seconds, and in the last second of one it starts the renewal in the background; a
// navigation always waits for an answer asked for after it arrived. Requests of one cookie
// share one call; a failed call drops the cookie's confirmation.
boost::asio::awaitable<bool> confirm_access(std::shared_ptr<GatewayState> state, const std::string& cookie,
                                            bool navigation);

// The value of the first pair named `name` of an application/x-www-form-urlencoded query.
std::optional<std::string> form_value(std::string_view query, std::string_view name);

// True when a header value may be written: no control byte other than tab.
bool is_writable_header_value(std::string_view value) noexcept;

// The gateway's only handler.
boost::asio::awaitable<void> handle_gateway_request(std::shared_ptr<GatewayState> state, HttpExchange& exchange);

// The local app's HTTP client: keep-alive connections, 4 s connect, 30 s per exchange.
std::shared_ptr<LocalAppClient> make_local_app_client(const TcpEndpoint& app_addr);

// Forwards the request to the local app and passes its answer back (widget injection, usage).
boost::asio::awaitable<void> proxy_to_local_app(GatewayState& state, HttpExchange& exchange,
                                                const std::string& path_with_query);

// The checks the WebSocket server would apply, made first so that our sentence is the only
// refusal a browser can get.
bool acceptable_upgrade(const boost::beast::http::request_header<>& req);

// The parts of a request target that are looked at.
struct Target {
  std::string_view path;                  // before the query; never percent-decoded
  std::optional<std::string_view> query;  // after the first "?"
  std::string path_with_query;            // the origin-form target, "/" when there is none
};
Target split_target(std::string_view target);

// Accepts the browser's WebSocket (or refuses it) and starts the pass-through task.
boost::asio::awaitable<void> accept_websocket(const std::shared_ptr<GatewayState>& state, HttpExchange& exchange,
                                              const std::string& path_with_query);

}  // namespace kolvi::gateway
