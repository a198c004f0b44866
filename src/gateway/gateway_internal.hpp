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

#include "base/byte_budget.hpp"
#include "base/poisonable_mutex.hpp"
#include "gateway/gateway.hpp"
#include "gateway/request_headers.hpp"
#include "http/headers.hpp"
#include "http/limits.hpp"
#include "http/refusal.hpp"
#include "http/server.hpp"
#include "http/target.hpp"
#include "http/upgrade.hpp"

namespace kolvi::gateway {

// The HTTP vocabulary the gateway's files speak.
using http::acceptable_upgrade;
using http::endpoint_text;
using http::filter_set_cookie;
using http::find_cookie;
using http::find_cookie_value;
using http::first_visible_value;
using http::form_value;
using http::HeaderMap;
using http::http_listen;
using http::HttpExchange;
using http::HttpHandler;
using http::HttpServer;
using http::is_websocket_upgrade;
using http::is_writable_header_value;
using http::plain_refusal;
using http::refuse;
using http::response_head_limit;
using http::Response;
using http::split_header_list;
using http::split_target;
using http::strip_hop_by_hop_headers;
using http::Target;
using http::TcpEndpoint;
using http::trim_header_value;
using http::websocket_message_limit;

extern const std::string_view widget_js;

using Clock = std::chrono::steady_clock;
// Hashes text of any kind alike, so that a map keyed by strings is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
// Access cookie value -> instant until which the web app's confirmation holds.
using CheckCache = std::unordered_map<std::string, Clock::time_point, TextHash, std::equal_to<>>;
inline constexpr std::size_t kCheckCacheCapacity = 256;
inline constexpr auto kCheckCacheLifetime = std::chrono::seconds(3);
// A request in the last second of a confirmation's life starts its renewal in the background.
inline constexpr auto kRenewWindow = std::chrono::seconds(1);
inline constexpr std::size_t kFeedbackLimit = 7'340'032;
// A parsed JSON value costs far more than its text: about 100 bytes a value, so a body of 7 MiB
// of empty objects grows to over 200 MiB. The values feedback parses hold at most this much at
// once (a single larger one alone); those that cost less than the small room need no turn.
inline constexpr std::size_t kFeedbackParseRoom = 64 * 1024 * 1024;
inline constexpr std::size_t kFeedbackParseSmall = 1024 * 1024;
// What parsing `body` may cost beyond its text: a value's worth for each bracket and comma.
std::size_t feedback_parse_cost(std::string_view body) noexcept;

// A feedback body that has not all come by then is given up: as long as the local app's client
// waits for a whole exchange, or the relay for an answer.
inline constexpr std::chrono::milliseconds kFeedbackBodyTime{30'000};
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
  std::string widget_tag;  // the injected tag, made once from `review_url`
  TcpEndpoint app_addr;
  std::shared_ptr<LocalAppClient> client;
  UsageCounter usage;
  Uuid lease_id;
  PoisonableMutex<CheckCache> check_cache;
  PoisonableMutex<CheckCalls> check_calls;
  bool secure = false;
  // The monotonic clock; replaceable so tests can move time.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Replaceable so tests need not wait the whole time.
  std::chrono::milliseconds feedback_body_time = kFeedbackBodyTime;
  // Shared by the feedback bodies being parsed and sent on (see kFeedbackParseRoom).
  std::shared_ptr<ByteBudget> feedback_room = ByteBudget::create(kFeedbackParseRoom);
};

// Whether `cookie` has a confirmation valid at `now`. A poisoned cache holds nothing.
bool check_cache_valid(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now);
// Records a confirmation asked for at `now`; at capacity, expired entries are pruned first, and
// if the cache is still full nothing is recorded.
void record_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie, Clock::time_point now);
void forget_confirmation(PoisonableMutex<CheckCache>& cache, const std::string& cookie);

// Whether a request that is not a navigation is admitted on the cookie's confirmation as it
// stands, without waiting: in the last second of the confirmation's life this starts its
// renewal in the background, on `executor`.
bool admitted_on_confirmation(const std::shared_ptr<GatewayState>& state, std::string_view cookie,
                              const boost::asio::any_io_executor& executor);

// Whether the web app grants `cookie`. A non-navigation is admitted on a confirmation younger
// than 3 seconds, and in the last second of one it starts the renewal in the background; a
// navigation always waits for an answer asked for after it arrived. Requests of one cookie
// share one call; a failed call drops the cookie's confirmation.
boost::asio::awaitable<bool> confirm_access(std::shared_ptr<GatewayState> state, std::string cookie,
                                            bool navigation);

// The answer when the local app cannot be reached or gives no answer (requests and WebSockets).
inline constexpr std::string_view kAppUnavailable =
    "The local app is unavailable. Try again when the developer reconnects.";

// The gateway's only handler.
boost::asio::awaitable<void> handle_gateway_request(std::shared_ptr<GatewayState> state, HttpExchange& exchange);

// The local app's HTTP client: keep-alive connections, 4 s connect, 30 s per exchange.
std::shared_ptr<LocalAppClient> make_local_app_client(const TcpEndpoint& app_addr);

// Forwards the request to the local app and passes its answer back (widget injection, usage).
boost::asio::awaitable<void> proxy_to_local_app(GatewayState& state, HttpExchange& exchange,
                                                const std::string& path_with_query);

// Accepts the browser's WebSocket (or refuses it) and starts the pass-through task.
boost::asio::awaitable<void> accept_websocket(const std::shared_ptr<GatewayState>& state, HttpExchange& exchange,
                                              const std::string& path_with_query);

}  // namespace kolvi::gateway
