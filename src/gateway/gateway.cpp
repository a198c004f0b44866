// Gateway setup, the order of decisions for every request, access control, and the gateway's
// own resources (code exchange, widget script, feedback endpoint).
#include "gateway/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <utility>

#include "base/heap_trim.hpp"
#include "gateway/gateway_internal.hpp"
#include "gateway/html_rewriter.hpp"
#include "protocol/api.hpp"

namespace kolvi::gateway {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Texts sent to the browser through refuse. Each one gets its HTTP status at the call site, for
// example kWrongHost with 400 and kCheckFailed with 403.
constexpr std::string_view kWrongHost = "This hostname is not assigned to the preview.";
constexpr std::string_view kNoCode = "Open the preview from your kolvi review link.";
constexpr std::string_view kCodeRefused = "This preview access expired. Return to the kolvi review link.";
constexpr std::string_view kBadSessionCookie = "Preview access could not be set up. Return to the kolvi review link.";
constexpr std::string_view kNoCookie = "Open this site through your kolvi invitation.";
constexpr std::string_view kCheckFailed = "Preview access ended. Return to your kolvi invitation.";
constexpr std::string_view kFeedbackMethod = "This feedback endpoint accepts POST.";
constexpr std::string_view kFeedbackOrigin = "Open feedback from the preview page.";
constexpr std::string_view kFeedbackTooLarge = "This feedback is too large.";
constexpr std::string_view kFeedbackInvalid = "This feedback request is invalid.";
constexpr std::string_view kFeedbackUnavailable = "Feedback is temporarily unavailable. Try again.";
constexpr std::string_view kNotFound = "Preview resource unavailable.";
constexpr std::string_view kUnsupported = "Unsupported preview request.";

// An HTTP/1.1 response (version 11). no-store and nosniff keep the JSON body from being cached or
// content-sniffed.
Response json_answer(unsigned status, std::string body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("x-content-type-options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// A request counts as a navigation when Sec-Fetch-Dest is "document". Otherwise it counts when
// Accept contains "text/html" anywhere, for example "text/html,application/xhtml+xml". Only the
// first visible value of each header is read.
bool is_navigation(const HeaderMap& headers) {
  if (auto dest = first_visible_value(headers, bhttp::field::sec_fetch_dest); dest && *dest == "document") return true;
  auto accept = first_visible_value(headers, bhttp::field::accept);
  return accept && accept->find("text/html") != std::string_view::npos;
}

// Trades the query's one-time code for a session cookie. A missing code gives 400. Any failure of
// the exchange call, whether a rejection or a transport error, gives the same 403.
asio::awaitable<void> exchange_code(GatewayState& s, HttpExchange& ex, const Target& t) {
  std::optional<std::string> code;
  if (t.query) code = form_value(*t.query, "code");
  if (!code) co_return co_await refuse(ex, 400, kNoCode);
  std::optional<protocol::PreviewSession> session;
  try {
    // A named request: GCC mishandles temporaries inside co_await expressions.
    const protocol::CliRequest request = protocol::req::PreviewExchange{s.lease_id, std::move(*code)};
    session = co_await protocol::api_post<protocol::PreviewSession>(s.api, request);
  } catch (const std::exception&) {
  }
  if (!session) co_return co_await refuse(ex, 403, kCodeRefused);
  // Max-Age 28800 seconds is eight hours. Secure is added only when the preview is served over
  // https.
  std::string cookie = s.cookie_name + "=" + session->cookie + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800" +
                       (s.secure ? "; Secure" : "");
  // A value with a control byte would split the answer: refuse rather than write it.
  if (!is_writable_header_value(cookie)) co_return co_await refuse(ex, 500, kBadSessionCookie);
  // A 303 to "/" makes the browser load the root with the new cookie. no-referrer keeps the
  // code-bearing URL from being passed on as a referrer.
  Response res{bhttp::status::see_other, 11};
  res.set(bhttp::field::set_cookie, cookie);
  res.set(bhttp::field::location, "/");
  res.set(bhttp::field::cache_control, "no-store");
  res.set("referrer-policy", "no-referrer");
  co_await ex.respond(res);
}

// Room for parsing a feedback body, given back at the latest when this goes.
class TakenRoom {
 public:
  TakenRoom() = default;
  TakenRoom(const TakenRoom&) = delete;
  TakenRoom& operator=(const TakenRoom&) = delete;
  ~TakenRoom() { give_back(); }
  // Any earlier hold is given back first, so at most one amount is held at a time.
  void hold(std::shared_ptr<ByteBudget> budget, std::size_t n) {
    give_back();
    budget_ = std::move(budget);
    n_ = n;
  }
  // Called once the value is gone. Its many small blocks stay with this thread's allocator
  // unless it is asked to return them, and the next large value may be parsed on another.
  void give_back() {
    // Nothing held means no trim and no give-back, so repeated calls are harmless. std::exchange
    // zeroes n_, so the amount goes back only once.
    if (n_ == 0) return;
    trim_free_heap(heap_kept_free);
    budget_->give_back(std::exchange(n_, 0));
  }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::size_t n_ = 0;
};

// The checks run in order: method must be POST, Origin must equal the preview origin exactly, and
// the body must be read within kFeedbackLimit and feedback_body_time. When read_body yields
// nothing, the answer is 413.
asio::awaitable<void> feedback(GatewayState& s, HttpExchange& ex, const std::string& cookie) {
  const auto& req = ex.request();
  if (req.method() != bhttp::verb::post) co_return co_await refuse(ex, 405, kFeedbackMethod);
  auto origin = first_visible_value(req, bhttp::field::origin);
  if (!origin || *origin != s.public_origin) co_return co_await refuse(ex, 403, kFeedbackOrigin);
  auto body = co_await ex.read_body(kFeedbackLimit, s.feedback_body_time);
  if (!body) co_return co_await refuse(ex, 413, kFeedbackTooLarge);

  // A body of many small values waits its turn to be parsed, and holds it until its value is gone.
  const std::size_t cost = feedback_parse_cost(*body);
  TakenRoom room;
  // Bodies costing at most kFeedbackParseSmall skip the budget. Larger ones first try to take room
  // without waiting, then wait for it. A failed or refused wait answers 502.
  if (cost > kFeedbackParseSmall) {
    auto budget = s.feedback_room;
    if (!budget->try_take(cost)) {
      auto [ec, taken] = co_await budget->async_take(cost, asio::as_tuple(asio::use_awaitable));
      if (ec || !taken) co_return co_await refuse(ex, 502, kFeedbackUnavailable);
    }
    room.hold(std::move(budget), cost);
  }
  std::optional<protocol::Json> input;
  try {
    input = protocol::read_json(*body);  // depth-limited: deep nesting is refused, not a crash
  } catch (const std::exception&) {
  }
  if (!input) {
    // Room is released before the refusal is written, so a slow client never holds it.
    room.give_back();
    co_return co_await refuse(ex, 400, kFeedbackInvalid);
  }
  // The raw body is no longer needed once parsed.
  body.reset();

  std::optional<protocol::Json> answer;
  std::optional<std::pair<int, std::string>> refused;
  try {
    const protocol::CliRequest request = protocol::req::PreviewReview{s.lease_id, cookie, std::move(*input)};
    answer = co_await protocol::api_post<protocol::Json>(s.api, request);
  } catch (const Rejected& r) {
    // Only the web app's 4xx rejections reach the browser, with their status and message. Any
    // other failure falls through to the 502 at the end.
    if (r.status() >= 400 && r.status() <= 499) refused.emplace(r.status(), r.message());
  } catch (const std::exception&) {
  }
  // The value went with the request; the answer, read as one as well, goes once written out.
  std::string out;
  const bool answered = answer.has_value();
  // The answer is serialized, then the parsed values are dropped and the room is returned before
  // writing. A slow reader holds only the string.
  if (answered) protocol::write_json_value(out, *answer);
  answer.reset();
  room.give_back();
  if (answered) {
    Response res = json_answer(200, std::move(out));
    co_return co_await ex.respond(res);
  }
  if (refused) {
    out = "{\"message\":";
    // write_json_string escapes the message, so any text fits inside the JSON object.
    protocol::write_json_string(out, refused->second);
    out += "}";
    Response res = json_answer(static_cast<unsigned>(refused->first), std::move(out));
    co_return co_await ex.respond(res);
  }
  co_await refuse(ex, 502, kFeedbackUnavailable);
}

// Only GET of the widget script is served. Any other method or /__kolvi/ path gets 404. Access is
// confirmed before this is reached.
asio::awaitable<void> own_resource(HttpExchange& ex, const Target& t) {
  if (ex.request().method() == bhttp::verb::get && t.path == "/__kolvi/widget.js") {
    Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/javascript; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.set("x-content-type-options", "nosniff");
    res.body() = std::string(widget_js);
    co_return co_await ex.respond(res);
  }
  co_await refuse(ex, 404, kNotFound);
}

}  // namespace

std::size_t feedback_parse_cost(std::string_view body) noexcept {
  // About what a value takes once parsed: its node, and the node of its object member or the
  // array's room for it (measured: 7 MiB of "{}," held some 215 MiB, 92 bytes a value).
  constexpr std::size_t kValueCost = 96;
  // Every ',', '[' and '{' counts as one value, including those inside strings. For example,
  // {"a":1,"b":[2,3]} has four and costs 4 × 96 = 384 bytes. An empty body costs 0.
  std::size_t values = 0;
  for (char c : body) values += c == ',' || c == '[' || c == '{';
  return values * kValueCost;
}

// ---- the handler ----

asio::awaitable<void> handle_gateway_request(std::shared_ptr<GatewayState> state, HttpExchange& ex) {
  GatewayState& s = *state;
  const auto& req = ex.request();
  // The decisions run in a fixed order: host, code exchange, cookie presence, feedback, access
  // confirmation, own resources, target shape, WebSocket, and then the proxy.
  const Target t = split_target(req.target());

  auto host = first_visible_value(req, bhttp::field::host);
  // Host must equal public_host exactly, including its port when the preview URL had one, for
  // example "localhost:8080".
  if (!host || *host != s.public_host) co_return co_await refuse(ex, 400, kWrongHost);

  // Handled before the cookie check, because a visitor opening the link has no cookie yet.
  if (req.method() == bhttp::verb::get && t.path == "/__kolvi/open") co_return co_await exchange_code(s, ex, t);

  const auto cookie = find_cookie_value(req, s.cookie_name);
  if (!cookie) co_return co_await refuse(ex, 403, kNoCookie);

  // Feedback is not confirmed here; the cookie goes to the web app with the review call instead.
  if (t.path == "/__kolvi/review") {
    const std::string value(*cookie);
    co_return co_await feedback(s, ex, value);
  }

  // Most requests are admitted on the confirmation at hand, without a call or a wait.
  const bool navigation = is_navigation(req);
  // A non-navigation is admitted when a cached confirmation is still valid. A navigation always
  // goes to confirm_access, which wants an answer asked for after it arrived.
  if (navigation || !admitted_on_confirmation(state, *cookie, co_await asio::this_coro::executor)) {
    std::string value(*cookie);
    if (!co_await confirm_access(state, std::move(value), navigation)) co_return co_await refuse(ex, 403, kCheckFailed);
  }

  if (t.path.starts_with("/__kolvi/")) co_return co_await own_resource(ex, t);

  std::string_view target = req.target();
  // Only origin-form targets reach the app. "*", absolute URLs and "//host/..." fail the '/'
  // checks, and CONNECT is refused outright.
  if (!target.starts_with('/') || target.starts_with("//") || req.method() == bhttp::verb::connect)
    co_return co_await refuse(ex, 400, kUnsupported);

  if (req.method() == bhttp::verb::get && is_websocket_upgrade(req))
    co_return co_await accept_websocket(state, ex, t.path_with_query);

  co_await proxy_to_local_app(s, ex, t.path_with_query);
}

// ---- setup ----

GatewayRouter build_gateway_router(protocol::ApiContext api, const TcpEndpoint& app_addr, Uuid lease_id,
                                   const Url& preview_url, Uuid project_id, UsageCounter usage) {
  auto state = std::make_shared<GatewayState>(std::move(api));
  state->secure = preview_url.scheme() == "https";
  // The __Host- prefix is used only under https, because browsers accept it only with Secure and
  // Path=/. The project id in the name keeps each project's cookie separate.
  state->cookie_name = std::string(state->secure ? "__Host-" : "") + "kolvi-preview-" + project_id.to_string();
  if (auto host = preview_url.host()) {
    state->public_host = std::string(*host);
    if (auto port = preview_url.port()) state->public_host += ":" + std::to_string(*port);
  }
  // The review page lives on the web app's origin, not on the preview's.
  state->review_url = state->api.origin.origin() + "/review/" + project_id.to_string();
  state->widget_tag = widget_script_tag(state->review_url);
  state->public_origin = preview_url.origin();
  state->app_addr = app_addr;
  state->client = make_local_app_client(app_addr);
  state->usage = std::move(usage);
  state->lease_id = lease_id;
  return state;
}

struct GatewayListener::Impl {
  tcp::acceptor acceptor;
};

GatewayListener::GatewayListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GatewayListener::GatewayListener(GatewayListener&&) noexcept = default;
GatewayListener& GatewayListener::operator=(GatewayListener&&) noexcept = default;
GatewayListener::~GatewayListener() = default;

GatewayListener GatewayListener::bind(const asio::any_io_executor& executor, std::uint16_t port) {
  // Listens on loopback only. Port 0 lets the system choose, and port() reads back the port
  // actually bound.
  auto acceptor = http_listen(executor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  return GatewayListener(std::make_unique<Impl>(Impl{std::move(acceptor)}));
}

std::uint16_t GatewayListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string GatewayListener::address() const { return endpoint_text(impl_->acceptor.local_endpoint()); }

GatewayServer::GatewayServer(GatewayListener listener, GatewayRouter router, bool behind_tunnel) {
  // Read before the acceptor is moved out of the listener, since port() asks the acceptor.
  port_ = listener.port();
  // Each request gets its own copy of the shared router, which keeps the gateway state alive while
  // it runs.
  HttpHandler handler = [router = std::move(router)](HttpExchange& ex) { return handle_gateway_request(router, ex); };
  // Heads the tunnel client rebuilt from what the relay took may be longer than the original;
  // a browser that reaches the gateway directly keeps the usual limit.
  http::HttpServerOptions options;
  // Only tunnelled heads get the larger gateway_request_head_limit.
  if (behind_tunnel) options.header_limit = http::gateway_request_head_limit;
  server_ = std::make_unique<HttpServer>(std::move(listener.impl_->acceptor), std::move(handler), options);
}

GatewayServer::GatewayServer(GatewayServer&&) noexcept = default;
GatewayServer& GatewayServer::operator=(GatewayServer&&) noexcept = default;
GatewayServer::~GatewayServer() = default;

std::uint16_t GatewayServer::port() const { return port_; }

// Forwards the server's end, so a caller can race it against other work.
asio::awaitable<Error> GatewayServer::wait_end() { return server_->wait_end(); }

}  // namespace kolvi::gateway
