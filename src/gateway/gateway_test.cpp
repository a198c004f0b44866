// The gateway over real sockets: a stub web app (answering /api/cli) and a stub local app, both
// served by the same serving loop, with the real gateway between the test's client and the app.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/gateway.hpp"
#include "gateway/gateway_internal.hpp"
#include "protocol/api.hpp"

namespace kolvi::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Json;
using Clock = std::chrono::steady_clock;

// Fixed ids, so a call the web app records can be compared with exact text that spells the lease
// id out, as the preview-check and preview-review checks do.
const Uuid kLease = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kProject = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// The project's access cookie as the gateway is expected to name it for a plain-http preview URL:
// the prefix followed by kProject. An https preview URL adds "__Host-" in front, as the
// code-exchange cases expect.
const std::string kCookieName = "kolvi-preview-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// The Host header sent by default. It equals the host and port of the preview URL that SetUp gives
// the gateway, and the refusal cases show that a change of case or a dropped port is refused.
constexpr const char* kHost = "preview.test:8080";

// A byte sequence that does not repeat at 256. Since 31 is odd, i*31 alone would repeat every 256
// bytes, and the i/251 term shifts it: pattern(0) is 0 but pattern(256) is (7936 + 1) & 0xFF = 1.
// A body shifted by a whole period therefore still fails the comparison.
char pattern(std::size_t i) { return static_cast<char>((i * 31 + i / 251) & 0xFF); }

// Folds each byte in by xor, then multiply. Passing the previous result as `h` continues the same
// hash, so the local app, hashing an upload piece by piece, gets the value fnv(upload) gives in
// one call.
std::uint64_t fnv(std::string_view data, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The value of `name` in the target's query, or `fallback` when there is no '?' or no such name.
// The /locate cases rely on it undoing the percent escapes that query_escape puts on a whole URL.
std::string query_value(std::string_view target, std::string_view name, std::string fallback = "") {
  auto q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  return form_value(target.substr(q + 1), name).value_or(fallback);
}

// ---- the stub web app ----

struct WebApp {
  // Guards `calls` and `answers`: handlers run on the three io threads while the test thread reads
  // and changes them.
  std::mutex mutex;
  // Every request body in arrival order, parsed. A body that is not JSON is kept as the parser's
  // non-throwing result, so counts still include it.
  std::vector<Json> calls;
  // Read once per request, after the call is recorded; 0 answers at once.
  std::atomic<int> delay_ms{0};  // before every answer
  // Action -> status and body. The default exchange answer gives cookie "sess-1", the value the
  // fixture's requests carry, so the default check answer of {} grants them.
  std::map<std::string, std::pair<unsigned, std::string>> answers = {
      {"preview-exchange", {200, R"({"cookie":"sess-1"})"}},
      {"preview-check", {200, "{}"}},
      {"preview-review", {200, R"({"z":1,"a":[true]})"}},
  };

  // Takes effect for the next request handled; a request already past the lookup keeps the old
  // answer.
  void answer(const std::string& action, unsigned status, std::string body) {
    std::lock_guard lock(mutex);
    answers[action] = {status, std::move(body)};
  }
  // Copies under the lock, so callers may inspect the result while handlers keep appending. How
  // many calls of an action were made is how the tests see whether the gateway asked the web app.
  std::vector<Json> calls_of(const std::string& action) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (auto& c : calls)
      if (c["action"] == action) out.push_back(c);
    return out;
  }

  // Reads the whole body, up to 64 MiB. A failed read becomes "null", which is no object, so such
  // a call is recorded but answered 404.
  asio::awaitable<void> handle(HttpExchange& ex) {
    auto body = co_await ex.read_body(64 * 1024 * 1024);
    Json call = Json::parse(body.value_or("null"), nullptr, false);
    // Stays when the body is not an object or its action has no entry in `answers`.
    std::pair<unsigned, std::string> answer{404, R"({"message":"unknown"})"};
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      if (call.is_object() && answers.count(call.value("action", ""))) answer = answers[call["action"]];
    }
    // The delay comes after the call is recorded, so a test can see the call counted while the
    // gateway still waits for its answer, as the background-renewal test does.
    if (int delay = delay_ms.load()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(delay));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The status comes from the table; version 11 means HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(answer.first), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = answer.second;
    co_await ex.respond(res);
  }
};

// ---- the stub local app ----

struct LocalApp {
  // Guards `last_headers`, which the WebSocket echo and the tests read from other threads.
  std::mutex mutex;
  std::string last_headers;  // of the last request, "name: value\n" each
  int connections_seen = 0;

  // A bare response head with `status`; an empty `type` leaves Content-Type out.
  static http::response_header<> head(unsigned status, std::string_view type = "") {
    http::response_header<> h;
    h.result(status);
    if (!type.empty()) h.set(http::field::content_type, type);
    return h;
  }

  // Records the request's headers, then picks an answer by path alone; the query only shapes that
  // answer.
  asio::awaitable<void> handle(HttpExchange& ex) {
    std::string target(ex.request().target());
    {
      std::string lines;
      for (const auto& f : ex.request()) {
        std::string name(f.name_string());
        // Lower-cased so that tests can search for "cookie: " and the like, whatever spelling the
        // gateway forwards.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        lines += name + ": " + std::string(f.value()) + "\n";
      }
      std::lock_guard lock(mutex);
      last_headers = lines;
    }
    // With no '?', find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    // An upgrade is handled before the body drain below, since the echo takes the connection over.
    if (path == "/ws") co_return co_await websocket_echo(ex, target);
    // Hashes and counts the body as it arrives, at most 100,000 bytes per read, and answers "count
    // hash". A 12 MiB upload is thus checked without being echoed.
    if (path == "/upload") {
      std::uint64_t count = 0, hash = 1469598103934665603ull;
      std::vector<char> buf(100'000);
      for (;;) {
        std::size_t n = co_await ex.read_body_some(asio::buffer(buf));
        // A read of 0 bytes marks the end of the body.
        if (n == 0) break;
        count += n;
        hash = fnv(std::string_view(buf.data(), n), hash);
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = std::to_string(count) + " " + std::to_string(hash);
      co_return co_await ex.respond(res);
    }
    // Drain any body the gateway forwards.
    co_await ex.read_body(64 * 1024 * 1024);
    // Example: n = 16 MiB + 7 = 16,777,223 gives 335 full pieces of 50,000 and a last one of
    // 27,223.
    if (path == "/stream") {
      // n bytes of a pattern, announced or chunked, in pieces of 50,000 bytes.
      std::size_t n = std::stoull(query_value(target, "n", "0"));
      auto h = head(200, "application/octet-stream");
      // Without a length the body goes out without one; the large-body test expects it to reach
      // the browser chunked.
      if (query_value(target, "chunked") != "1") h.set(http::field::content_length, std::to_string(n));
      // The same length twice, as a framework that adds it on top of the app's own may send it.
      if (query_value(target, "twice") == "1") h.insert(http::field::content_length, std::to_string(n));
      // When begin_response reports false, no body is written.
      if (!co_await ex.begin_response(h)) co_return;
      std::string piece;
      for (std::size_t i = 0; i < n;) {
        std::size_t m = std::min<std::size_t>(50'000, n - i);
        piece.resize(m);
        // Offsets are absolute, so the pieces join into one unbroken pattern the client can check
        // byte by byte.
        for (std::size_t k = 0; k < m; ++k) piece[k] = pattern(i + k);
        co_await ex.write_body(asio::buffer(piece));
        i += m;
      }
      co_return co_await ex.end_response();
    }
    // Announces 1000 bytes (or chunks) but sends 500 and cuts the response. The cut test expects
    // the browser's read to fail incomplete and 500 bytes to be counted.
    if (path == "/cut") {
      auto h = head(200, query_value(target, "type", "application/octet-stream"));
      if (query_value(target, "chunked") != "1") h.set(http::field::content_length, "1000");
      co_await ex.begin_response(h);
      co_await ex.write_body(asio::buffer(std::string(500, 'c')));
      co_return ex.cut_response();
    }
    // The page builder drains nothing more; the body was read above.
    if (path == "/doc") co_return co_await document(ex, target);
    // Every other path answers 200 "headers"; the cases below change only status and headers.
    http::response<http::string_body> res{http::status::ok, 11};
    if (path == "/redirect") {
      res.result(http::status::found);
      res.set(http::field::location, "/elsewhere");
    } else if (path == "/locate") {
      // Where the query says, as a framework that builds absolute URLs from Host answers.
      res.result(http::status::found);
      // The same URL goes in both headers; the tests expect the gateway to rewrite both alike.
      res.set(http::field::location, query_value(target, "to"));
      res.set(http::field::content_location, query_value(target, "to"));
    } else if (path == "/cookies") {
      // Six cookies, of which the tests expect only "theme=dark" and the HttpOnly "sid=2" to reach
      // the browser. The project prefix in any case, the tunnel cookie and a Domain attribute in
      // upper case are all dropped.
      for (auto c : {"kolvi-preview-x=1", "theme=dark", "__Host-kolvi-tunnel=2", "Kolvi-x=1", "sid=1; Path=/; DOMAIN=x",
                     "sid=2; Path=/; HttpOnly"}) {
        res.insert(http::field::set_cookie, c);
        // Another header among the cookies is not one of them.
        if (std::string_view(c) == "theme=dark") res.insert("x-between", "lang=fi");
      }
      // Connection names x-trace, which makes it hop-by-hop; like keep-alive, it is expected to be
      // stripped from the answer.
      res.set(http::field::connection, "x-trace");
      res.set("x-trace", "1");
      res.set("keep-alive", "timeout=5");
    }
    res.body() = "headers";
    co_await ex.respond(res);
  }

  // A page shaped by the query: status, type, encoding, disposition, range, body and framing.
  asio::awaitable<void> document(HttpExchange& ex, const std::string& target) {
    // An unknown kind leaves the body empty.
    std::string kind = query_value(target, "body", "page");
    std::string body;
    if (kind == "page") body = "<html><body><p>x</p></body></html>";
    if (kind == "nobody") body = "<p>no body element</p>";
    // The byte \xe9 alone is not valid UTF-8; the injection cases expect such a page to pass
    // unchanged.
    if (kind == "latin1") body = "<html><body>caf\xe9</body></html>";
    if (kind == "size") {
      // A page of exactly `size` bytes with a body element.
      std::size_t size = std::stoull(query_value(target, "size"));
      std::string start = "<html><body>", end = "</body></html>";
      // Needs `size` of at least 26, the two tags' length. Example: size = 1,048,576 gives
      // 1,048,550 letters 'a' between them.
      body = start + std::string(size - start.size() - end.size(), 'a') + end;
    }
    // Status and type come from the query; the status must parse as a number, or stoi throws out
    // of the handler.
    auto h = head(std::stoi(query_value(target, "status", "200")), query_value(target, "type", "text/html"));
    // Validators the tests expect removed from an injected page and kept on any other.
    h.set(http::field::etag, "\"v1\"");
    h.set(http::field::last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    // Digests of the page as sent, in the spellings apps use; an injected page makes them wrong.
    h.set(http::field::content_md5, "Q2hlY2sgSW50ZWdyaXR5IQ==");
    h.set("Digest", "sha-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=");
    h.set("Content-Digest", "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
    h.set("REPR-DIGEST", "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=:");
    // A name that contains "digest" but is no digest header; it is expected to be kept in every
    // case.
    h.set("x-digest-note", "kept");
    if (auto enc = query_value(target, "enc"); !enc.empty()) h.set(http::field::content_encoding, enc);
    if (auto disp = query_value(target, "disp"); !disp.empty()) h.set(http::field::content_disposition, disp);
    if (query_value(target, "range") == "1") h.set(http::field::content_range, "bytes 0-9/100");
    // A chunked page carries no length.
    if (query_value(target, "chunked") != "1") h.set(http::field::content_length, std::to_string(body.size()));
    if (!co_await ex.begin_response(h)) co_return;
    // In two pieces, so a chunked page arrives in more than one chunk.
    std::size_t half = body.size() / 2;
    co_await ex.write_body(asio::buffer(body.data(), half));
    co_await ex.write_body(asio::buffer(body.data() + half, body.size() - half));
    co_await ex.end_response();
  }

  // Echoes every message; picks the last offered subprotocol unless told to pick none.
  asio::awaitable<void> websocket_echo(HttpExchange& ex, const std::string& target) {
    // A copy of the upgrade request for async_accept, taken before take_connection hands the
    // stream over.
    http::request<http::empty_body> req{ex.request()};
    // The browser's list as forwarded. With proto=none the app answers without choosing one, which
    // the refusal test expects the gateway to turn into a 502 to the browser.
    auto offered = split_header_list(first_visible_value(ex.request(), "sec-websocket-protocol"));
    std::optional<std::string> pick;
    if (!offered.empty() && query_value(target, "proto") != "none") pick = offered.back();
    // After this the exchange no longer owns the connection; only `ws` uses it.
    auto conn = ex.take_connection();
    websocket::stream<beast::tcp_stream> ws(std::move(conn.stream));
    // Puts the chosen subprotocol on the handshake answer; with none chosen, the header is left
    // off.
    ws.set_option(websocket::stream_base::decorator([pick](websocket::response_type& res) {
      if (pick) res.set(http::field::sec_websocket_protocol, *pick);
    }));
    co_await ws.async_accept(req, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      // as_tuple lets a close or error end the loop quietly instead of throwing.
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      // A command that makes the app close with code 4001; the pass-through test expects the
      // browser to see a close without a code.
      if (text == "close-4001") {
        co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (text == "headers") {
        std::lock_guard lock(mutex);
        // The upgrade request's headers as `handle` recorded them, sent back so the test sees what
        // the gateway forwarded.
        text = last_headers;
      }
      // Answers in the same frame kind the message came in.
      ws.text(ws.got_text());
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }
  }
};

// ---- the fixture ----

struct Request {
  // By default a GET of "/" with the Host and the access cookie. Setting `host` or `cookie` to
  // false leaves the fixture's one out, so a case can send its own through `headers`.
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool host = true;
  bool cookie = true;
};

using Reply = http::response<http::string_body>;

class GatewayTest : public ::testing::Test {
 protected:
  // Three threads run io_, so the gateway and both stubs handle requests at once. The client side
  // uses client_io_ synchronously on the test thread.
  void SetUp() override {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    // Both stubs listen on ports the system picks.
    web_server_ = serve([this](HttpExchange& ex) { return web_.handle(ex); });
    app_server_ = serve([this](HttpExchange& ex) { return app_.handle(ex); });
    // Matches kHost, so default requests pass the Host check.
    start_gateway("http://preview.test:8080/", app_server_->local_endpoint());
  }
  void TearDown() override {
    // The gateway goes first, so no exchange reaches a stub being destroyed. Resetting the work
    // guard then lets run() return once stop is called, and the threads can be joined.
    gateway_.reset();
    app_server_.reset();
    web_server_.reset();
    router_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::unique_ptr<HttpServer> serve(HttpHandler handler) {
    return std::make_unique<HttpServer>(http_listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}),
                                        std::move(handler));
  }
  void start_gateway(const std::string& preview_url, const tcp::endpoint& app) {
    // The old gateway is destroyed before the new one binds.
    gateway_.reset();
    // The API client points at the stub web app.
    auto api = protocol::api_context_new(
        Url::parse("http://127.0.0.1:" + std::to_string(web_server_->local_endpoint().port())), "device-token");
    // A fresh counter per gateway, so take_usage sees only this gateway's bytes.
    usage_ = make_usage_counter();
    router_ = build_gateway_router(api, app, kLease, Url::parse(preview_url), kProject, usage_);
    // Port 0 with behind_tunnel false, so the request-head limit for direct serving applies.
    gateway_.emplace(GatewayListener::bind(io_.get_executor(), 0), router_, false);
  }

  // Shares buffer_, so it is for one thread at a time.
  Reply fetch(tcp::socket& s, const Request& r) { return fetch(s, r, buffer_); }
  // With a buffer of its own: for fetches from several threads at once.
  Reply fetch(tcp::socket& s, const Request& r, beast::flat_buffer& buffer) {
    http::request<http::string_body> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    if (r.host) req.set(http::field::host, kHost);
    if (r.cookie) req.set(http::field::cookie, kCookieName + "=sess-1");
    for (auto& [k, v] : r.headers) req.insert(k, v);
    req.body() = r.body;
    // Also prepared for a POST with no body, so that it announces Content-Length: 0.
    if (!r.body.empty() || r.method == "POST") req.prepare_payload();
    // The gateway may answer before it has read the whole body (a refusal); read it anyway.
    boost::system::error_code write_error;
    // A write error is ignored so that a refusal sent early can still be read below.
    http::write(s, req, write_error);
    http::response_parser<http::string_body> parser;
    // No body limit, for the 16 MiB bodies. A HEAD answer is parsed without a body even when it
    // announces a length.
    parser.body_limit(boost::none);
    parser.skip(r.method == "HEAD");
    // This overload throws on error, so a connection closed without an answer fails the test with
    // an exception.
    http::read(s, buffer, parser);
    return parser.release();
  }
  Reply fetch(const Request& r) {
    // Makes one new connection per call.
    auto s = connect();
    return fetch(s, r);
  }
  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect({asio::ip::make_address("127.0.0.1"), gateway_->port()});
    // Cleared so that bytes left from an earlier connection are not parsed as this one's answer.
    buffer_.clear();
    return s;
  }
  // A body passed socket to socket is counted once the kernel has taken it, which can be just
  // after the client has read it: wait a moment for the count to come up to `expected`.
  std::uint64_t take_usage(std::uint64_t expected = 0) {
    // Polls for up to 200 × 10 ms = 2 s, then takes the count and resets it to 0, so each check
    // sees only its own bytes. With `expected` 0 it returns at once.
    for (int i = 0; i < 200 && usage_->load() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return usage_->exchange(0);
  }

  asio::io_context io_;
  // Keeps run() from returning while no work is queued between requests.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  WebApp web_;
  LocalApp app_;
  std::unique_ptr<HttpServer> web_server_, app_server_;
  // The gateway's state; tests reach into it to install a clock or change limits.
  GatewayRouter router_;
  UsageCounter usage_;
  // Optional, so a test can destroy the gateway and build another in place.
  std::optional<GatewayServer> gateway_;
  // Never run: it only backs synchronous sockets.
  asio::io_context client_io_;
  // Read buffer for fetches on one thread; on a kept-alive connection it may hold bytes past one
  // answer.
  beast::flat_buffer buffer_;
};

// A gateway refusal: the status, plain UTF-8 text, no caching, no referrer and exactly the
// expected sentence.
bool is_plain_refusal(const Reply& r, unsigned status, std::string_view sentence) {
  return r.result_int() == status && r[http::field::content_type] == "text/plain; charset=utf-8" &&
         r[http::field::cache_control] == "no-store" && r["referrer-policy"] == "no-referrer" && r.body() == sentence;
}

// ---- access control ----

TEST_F(GatewayTest, RefusesInTheOrderOfItsChecks) {
  // Makes the last feedback case, whose body is valid, reach a failing web app and get 502.
  web_.answer("preview-review", 500, R"({"message":"boom"})");
  // 200 nested arrays, expected to be refused as invalid although well formed.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* what;
    Request request;
    unsigned status;
    std::string sentence;
  } cases[] = {
      {"no host", {.host = false}, 400, "This hostname is not assigned to the preview."},
      {"host case", {.headers = {{"host", "Preview.test:8080"}}, .host = false}, 400,
       "This hostname is not assigned to the preview."},
      {"host without port", {.headers = {{"host", "preview.test"}}, .host = false}, 400,
       "This hostname is not assigned to the preview."},
      {"open without query", {.target = "/__kolvi/open", .cookie = false}, 400,
       "Open the preview from your kolvi review link."},
      {"open without code", {.target = "/__kolvi/open?codes=1", .cookie = false}, 400,
       "Open the preview from your kolvi review link."},
      {"open by POST", {.method = "POST", .target = "/__kolvi/open?code=a", .cookie = false}, 403,
       "Open this site through your kolvi invitation."},
      {"no cookie", {.target = "/page", .cookie = false}, 403, "Open this site through your kolvi invitation."},
      {"other project's cookie",
       {.target = "/", .headers = {{"cookie", "kolvi-preview-00000000-0000-4000-8000-000000000000=sess-1"}},
        .cookie = false},
       403, "Open this site through your kolvi invitation."},
      {"feedback by GET", {.target = "/__kolvi/review"}, 405, "This feedback endpoint accepts POST."},
      {"feedback without cookie", {.target = "/__kolvi/review", .cookie = false}, 403,
       "Open this site through your kolvi invitation."},
      {"feedback without origin", {.method = "POST", .target = "/__kolvi/review", .body = "{}"}, 403,
       "Open feedback from the preview page."},
      {"feedback origin with slash",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080/"}}, .body = "{}"},
       403, "Open feedback from the preview page."},
      {"feedback origin case",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "HTTP://preview.test:8080"}}, .body = "{}"},
       403, "Open feedback from the preview page."},
      {"feedback not JSON",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}},
        .body = R"({"a":1} x)"},
       400, "This feedback request is invalid."},
      {"feedback empty",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}}}, 400,
       "This feedback request is invalid."},
      {"feedback nested too deep",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}}, .body = deep},
       400, "This feedback request is invalid."},
      {"feedback app fails",
       {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}},
        .body = "[1,2]"},
       502, "Feedback is temporarily unavailable. Try again."},
      {"other own path", {.target = "/__kolvi/other"}, 404, "Preview resource unavailable."},
      {"HEAD of the widget", {.method = "HEAD", .target = "/__kolvi/widget.js"}, 404, ""},
      {"open by HEAD", {.method = "HEAD", .target = "/__kolvi/open?code=a"}, 404, ""},
      {"absolute form", {.target = "http://preview.test:8080/page"}, 400, "Unsupported preview request."},
      {"asterisk", {.method = "OPTIONS", .target = "*"}, 400, "Unsupported preview request."},
      {"double slash", {.target = "//evil.test/x"}, 400, "Unsupported preview request."},
      {"connect", {.method = "CONNECT", .target = "/x"}, 400, "Unsupported preview request."},
      {"websocket version 8",
       {.target = "/ws",
        .headers = {{"connection", "Upgrade"},
                    {"upgrade", "websocket"},
                    {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                    {"sec-websocket-version", "8"}}},
       400, "Invalid WebSocket upgrade."},
      {"websocket without key",
       {.target = "/ws",
        .headers = {{"connection", "Upgrade"}, {"upgrade", "WebSocket"}, {"sec-websocket-version", "13"}}},
       400, "Invalid WebSocket upgrade."},
  };
  // Each case uses a new connection. A HEAD answer has no body to compare, so only its status and
  // referrer policy are checked.
  for (const auto& c : cases) {
    auto reply = fetch(c.request);
    if (c.request.method == "HEAD") {
      EXPECT_EQ(reply.result_int(), c.status) << c.what;
      EXPECT_EQ(reply["referrer-policy"], "no-referrer") << c.what;
    } else {
      EXPECT_TRUE(is_plain_refusal(reply, c.status, c.sentence))
          << c.what << ": " << reply.result_int() << " " << reply.body();
    }
  }
  // None of these reached the local app through the proxy, and the refused code exchanges and
  // cookies never asked the web app.
  EXPECT_TRUE(web_.calls_of("preview-exchange").empty());
}

TEST_F(GatewayTest, AccessCheckFailureRefusesAndForgetsTheCookie) {
  // A fetch destination of script makes the request a non-navigation, so a cached confirmation
  // admits it.
  Request script{.target = "/x", .headers = {{"sec-fetch-dest", "script"}}};
  EXPECT_EQ(fetch(script).result_int(), 200);
  web_.answer("preview-check", 403, R"({"message":"gone"})");
  // Still cached: the web app is not asked.
  EXPECT_EQ(fetch(script).result_int(), 200);
  // One check serves both scripts: the second was admitted on the cached confirmation.
  EXPECT_EQ(web_.calls_of("preview-check").size(), 1u);
  // A navigation always asks, fails, and drops the cached entry.
  EXPECT_TRUE(is_plain_refusal(fetch({.target = "/", .headers = {{"sec-fetch-dest", "document"}}}), 403,
                               "Preview access ended. Return to your kolvi invitation."));
  EXPECT_TRUE(is_plain_refusal(fetch(script), 403, "Preview access ended. Return to your kolvi invitation."));
  // Three calls: the first script's, the navigation's, and the script's after the dropped entry.
  EXPECT_EQ(web_.calls_of("preview-check").size(), 3u);
  auto call = web_.calls_of("preview-check").front();
  // Keys come out sorted, so the call compares as exact text.
  EXPECT_EQ(call.dump(), R"({"action":"preview-check","cookie":"sess-1","leaseId":"11111111-2222-4333-8444-555555555555"})");
}

// The test's clock, moved by hand.
struct FakeClock {
  // Shared, so the lambda installed in the state and the test see one time. It is atomic because
  // the gateway reads it from the io threads, and it starts at the real present.
  std::shared_ptr<std::atomic<Clock::rep>> now =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  void install(GatewayState& s) const {
    // Replaces the state's clock; from then on the gateway's time moves only by advance.
    s.now = [now = now] { return Clock::time_point(Clock::duration(now->load())); };
  }
  void advance(std::chrono::milliseconds d) const {
    *now += std::chrono::duration_cast<Clock::duration>(d).count();
  }
};

// Waits (in real time) until `ok` holds; false after 5 s.
template <class F>
bool eventually(F ok) {
  // Makes 500 tries, 10 ms apart, and one last look.
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ok();
}

TEST_F(GatewayTest, CachesConfirmationsOfNonNavigationsForThreeSeconds) {
  // Times from the first step: the first script and the navigation record at 0, valid until 3.0 s.
  // At 1.999 s, 1.001 s is left and no renewal starts. At 2.000 s exactly 1 s is left and a
  // renewal starts, valid until 5.0 s. At 4.999 s another starts, valid until 7.999 s. At 8.0 s
  // that one has expired, so the request asks and waits.
  FakeClock clock;
  clock.install(*router_);
  // Counts preview-check calls.
  auto checks = [&] { return web_.calls_of("preview-check").size(); };

  // Renewals run in the background: the count is awaited, not read at once.
  struct Step {
    const char* what;
    Request request;
    std::chrono::milliseconds advance_before;
    std::size_t checks_after;
  } steps[] = {
      {"script, first", {.target = "/a.js", .headers = {{"sec-fetch-dest", "script"}}}, {}, 1},
      {"script, cached", {.target = "/b.js", .headers = {{"sec-fetch-dest", "script"}}}, {}, 1},
      {"widget, cached", {.target = "/__kolvi/widget.js", .headers = {{"accept", "*/*"}}}, {}, 1},
      {"navigation", {.target = "/", .headers = {{"sec-fetch-dest", "document"}}}, {}, 2},
      {"iframe with html accept", {.target = "/", .headers = {{"sec-fetch-dest", "iframe"}, {"accept", "text/html"}}},
       {}, 3},
      {"capital Document", {.target = "/", .headers = {{"sec-fetch-dest", "Document"}, {"accept", "*/*"}}}, {}, 3},
      {"before the last second", {.target = "/c.js"}, std::chrono::milliseconds(1999), 3},
      {"in the last second: renewed behind it", {.target = "/c.js"}, std::chrono::milliseconds(1), 4},
      {"the renewal holds from when it was asked", {.target = "/d.js"}, std::chrono::milliseconds(2999), 5},
      {"expired: asks and waits", {.target = "/e.js"}, std::chrono::milliseconds(3001), 6},
  };
  for (const auto& s : steps) {
    clock.advance(s.advance_before);
    EXPECT_EQ(fetch(s.request).result_int(), 200) << s.what;
    EXPECT_TRUE(eventually([&] { return checks() >= s.checks_after; })) << s.what;
    // A short wait after the expected count, so that a surplus background check shows up in the
    // next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(checks(), s.checks_after) << s.what;
  }
}

TEST_F(GatewayTest, RenewsInTheBackgroundAndARefusedRenewalEndsAccess) {
  // The first script confirms at 0, valid until 3.0 s. At 2.5 s it is in its last second, so a
  // renewal starts behind the request while the web app takes 1 real second. At 3.1 s the old
  // confirmation has ended, and the renewal, valid until 5.5 s, admits the request without a new
  // call. At 5.1 s the window opens again; that renewal is refused and the entry dropped.
  FakeClock clock;
  clock.install(*router_);
  Request script{.target = "/x", .headers = {{"sec-fetch-dest", "script"}}};
  ASSERT_EQ(fetch(script).result_int(), 200);

  // In the last second of the confirmation a request does not wait for the slow web app.
  web_.delay_ms = 1000;
  clock.advance(std::chrono::milliseconds(2500));
  // Measured by the real clock; the fake one moves only by hand.
  const auto started = Clock::now();
  EXPECT_EQ(fetch(script).result_int(), 200);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(eventually([&] { return web_.calls_of("preview-check").size() == 2u; }));
  // After the old confirmation's end, the renewal (asked 0.5 s before it) admits what waits on it.
  clock.advance(std::chrono::milliseconds(600));
  EXPECT_EQ(fetch(script).result_int(), 200);
  EXPECT_EQ(web_.calls_of("preview-check").size(), 2u);

  // A refused renewal drops the entry: the next request asks and is refused.
  web_.delay_ms = 0;
  web_.answer("preview-check", 401, R"({"message":"gone"})");
  clock.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(fetch(script).result_int(), 200);
  // Waits for the refused background renewal to drop the entry before the next request.
  EXPECT_TRUE(eventually([&] { return !check_cache_valid(router_->check_cache, "sess-1", router_->now()); }));
  EXPECT_TRUE(is_plain_refusal(fetch(script), 403, "Preview access ended. Return to your kolvi invitation."));
  // Four calls: the first, two renewals and the refused request's own.
  EXPECT_EQ(web_.calls_of("preview-check").size(), 4u);
}

// confirm_access on a strand of its own, as a request would run it: "ok", "refused" or "cancelled".
struct Confirmation {
  // Set once by the completion handler; the test thread blocks on `result`.
  std::promise<std::string> promise;
  std::future<std::string> result = promise.get_future();
  // Its slot is bound to the spawned coroutine, so emitting the signal cancels that confirmation.
  asio::cancellation_signal cancel;
};
void confirm(const GatewayRouter& state, bool navigation, Confirmation& c,
             const asio::strand<asio::io_context::executor_type>& strand) {
  // An exception, such as the one cancellation ends the coroutine with, reads as "cancelled";
  // otherwise the boolean answer decides.
  asio::co_spawn(strand, confirm_access(state, "sess-1", navigation),
                 asio::bind_cancellation_slot(c.cancel.slot(), [&c](std::exception_ptr e, bool ok) {
                   c.promise.set_value(e ? "cancelled" : ok ? "ok" : "refused");
                 }));
}

TEST_F(GatewayTest, ASharedCheckServesOnlyTheRequestsItsAnswerIsGoodFor) {
  // A 300 ms web app keeps calls open long enough for others to join. Fake times run from the
  // start of each part: a joined request is answered although the one that began the call was
  // cancelled; a navigation 1 ms after a call began starts its own, and a script then joins the
  // newest; a call asked at T and answered at T + 3 s is stale for the script that joined then,
  // which asks again.
  FakeClock clock;
  clock.install(*router_);
  web_.delay_ms = 300;
  auto checks = [&] { return web_.calls_of("preview-check").size(); };
  // Each confirmation runs on a strand of its own, as separate requests would.
  auto strand = [&] { return asio::make_strand(io_); };
  auto s1 = strand(), s2 = strand(), s3 = strand(), s4 = strand();

  // The request that started the call goes away; the call still answers the one that joined.
  Confirmation first, joined;
  confirm(router_, false, first, s1);
  ASSERT_TRUE(eventually([&] { return checks() == 1; }));
  confirm(router_, false, joined, s2);
  // Emitted on s1, the strand the first confirmation runs on, so the emit does not race with it.
  asio::post(s1, [&] { first.cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(first.result.get(), "cancelled");
  EXPECT_EQ(joined.result.get(), "ok");
  EXPECT_EQ(checks(), 1u);

  // A navigation that arrives after a call started asks afresh; a later non-navigation joins.
  Confirmation nav, script;
  // 5 s on, the earlier confirmation has expired, so the starter must ask.
  clock.advance(std::chrono::seconds(5));
  Confirmation starter;
  confirm(router_, false, starter, s1);
  ASSERT_TRUE(eventually([&] { return checks() == 2; }));
  clock.advance(std::chrono::milliseconds(1));
  confirm(router_, true, nav, s3);
  ASSERT_TRUE(eventually([&] { return checks() == 3; }));
  confirm(router_, false, script, s4);
  EXPECT_EQ(starter.result.get(), "ok");
  EXPECT_EQ(nav.result.get(), "ok");
  EXPECT_EQ(script.result.get(), "ok");
  EXPECT_EQ(checks(), 3u);

  // A non-navigation that joined a call whose answer comes more than 3 s after it was asked for
  // asks afresh.
  clock.advance(std::chrono::seconds(5));
  Confirmation old_call, late;
  confirm(router_, false, old_call, s1);
  ASSERT_TRUE(eventually([&] { return checks() == 4; }));
  // Exactly 3 s: the answer to the call asked before this is no longer younger than 3 s for
  // `late`.
  clock.advance(std::chrono::seconds(3));
  confirm(router_, false, late, s2);
  EXPECT_EQ(old_call.result.get(), "ok");
  EXPECT_EQ(late.result.get(), "ok");
  EXPECT_EQ(checks(), 5u);
}

TEST(CheckCache, HoldsAtMost256AndPrunesOnlyWhenFull) {
  // 256 entries at t0 hold until t0+3 s. "late" at t0+1 finds the cache full and none expired, so
  // it is not recorded. At t0+3 all 256 have expired, because the instant of expiry no longer
  // counts; they are pruned and "later" goes in, valid until t0+6, where it already fails.
  PoisonableMutex<CheckCache> cache;
  auto t0 = Clock::now();
  for (int i = 0; i < 256; ++i) record_confirmation(cache, "c" + std::to_string(i), t0);
  record_confirmation(cache, "late", t0 + std::chrono::seconds(1));
  EXPECT_FALSE(check_cache_valid(cache, "late", t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(check_cache_valid(cache, "c0", t0 + std::chrono::seconds(2)));
  // Once the old ones have expired, recording prunes them and admits the new cookie.
  record_confirmation(cache, "later", t0 + std::chrono::seconds(3));
  EXPECT_TRUE(check_cache_valid(cache, "later", t0 + std::chrono::seconds(4)));
  EXPECT_FALSE(check_cache_valid(cache, "later", t0 + std::chrono::seconds(6)));
  // with_lock's result is dereferenced, since an unpoisoned cache always yields one.
  EXPECT_EQ(*cache.with_lock([](CheckCache& m) { return m.size(); }), 1u);
  forget_confirmation(cache, "later");
  EXPECT_FALSE(check_cache_valid(cache, "later", t0 + std::chrono::seconds(4)));
}

// ---- the code exchange ----

TEST_F(GatewayTest, TradesTheCodeForTheAccessCookie) {
  struct Case {
    // The public host derived from the preview URL is lower case, drops the default https port
    // 443, and keeps an IPv6 literal in brackets. https adds the __Host- prefix and Secure.
    std::string preview_url;
    std::string host;
    std::string set_cookie;
  } cases[] = {
      {"http://preview.test:8080/path?q=1", "preview.test:8080",
       "kolvi-preview-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee=sess-1; Path=/; HttpOnly; SameSite=Lax; Max-Age=28800"},
      {"https://Preview.TEST:443/", "preview.test",
       "__Host-kolvi-preview-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee=sess-1; Path=/; HttpOnly; SameSite=Lax; "
       "Max-Age=28800; Secure"},
      {"https://[::1]:8443/", "[::1]:8443",
       "__Host-kolvi-preview-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee=sess-1; Path=/; HttpOnly; SameSite=Lax; "
       "Max-Age=28800; Secure"},
  };
  for (const auto& c : cases) {
    start_gateway(c.preview_url, app_server_->local_endpoint());
    // Only the first `code` reaches the web app, decoded: "a%20b" becomes "a b". The unrelated x
    // is ignored.
    auto reply = fetch({.target = "/__kolvi/open?x=1&code=a%20b&code=c", .headers = {{"host", c.host}}, .host = false,
                        .cookie = false});
    EXPECT_EQ(reply.result_int(), 303) << c.preview_url;
    EXPECT_EQ(reply.body(), "");
    std::vector<std::string> names;
    for (const auto& f : reply) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(name);
    }
    std::vector<std::string> expected = {"set-cookie", "location", "cache-control", "referrer-policy"};
    // Checks the first four header names in order. Whatever follows them is not checked, and fewer
    // than four fails.
    names.resize(std::min(names.size(), expected.size()));
    EXPECT_EQ(names, expected);
    EXPECT_EQ(reply[http::field::set_cookie], c.set_cookie);
    EXPECT_EQ(reply[http::field::location], "/");
    EXPECT_EQ(reply[http::field::cache_control], "no-store");
  }
  auto calls = web_.calls_of("preview-exchange");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["code"], "a b");
  EXPECT_EQ(calls[0]["leaseId"], "11111111-2222-4333-8444-555555555555");
  // The exchange itself never asks preview-check.
  EXPECT_TRUE(web_.calls_of("preview-check").empty());
}

TEST_F(GatewayTest, CodeExchangeFailuresAndUnsafeCookies) {
  // Three ways the exchange fails. A refusal (410) and an answer without a cookie both give the
  // expiry sentence; a cookie with CR LF gives a 500 with no Set-Cookie.
  Request open{.target = "/__kolvi/open?code=abc", .cookie = false};
  web_.answer("preview-exchange", 410, R"({"message":"used"})");
  EXPECT_TRUE(is_plain_refusal(fetch(open), 403, "This preview access expired. Return to the kolvi review link."));
  web_.answer("preview-exchange", 200, R"({"nope":1})");
  EXPECT_TRUE(is_plain_refusal(fetch(open), 403, "This preview access expired. Return to the kolvi review link."));
  // A cookie value that would split the answer is never written.
  web_.answer("preview-exchange", 200, R"({"cookie":"x\r\nset-cookie: evil=1"})");
  auto reply = fetch(open);
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.count(http::field::set_cookie), 0u);
  EXPECT_EQ(reply[http::field::content_type], "text/plain; charset=utf-8");
}

// ---- feedback ----

TEST_F(GatewayTest, FeedbackPassesJsonBothWays) {
  // Sent from several threads at once: each with a socket and a buffer of its own.
  auto post = [&](std::string body) {
    auto s = connect();
    beast::flat_buffer buffer;
    return fetch(s, {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}},
                     .body = std::move(body)}, buffer);
  };
  web_.answer("preview-review", 201, R"({"z":1,"a":[true]})");
  // Surrounding whitespace is allowed. The web app receives the parsed value under "input", keys
  // sorted, and its 201 reaches the browser as 200 with its JSON re-serialized, keys sorted.
  auto ok = post(R"( {"b":1,"a":2} )");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"a":[true],"z":1})");
  EXPECT_EQ(ok[http::field::content_type], "application/json");
  EXPECT_EQ(ok[http::field::cache_control], "no-store");
  EXPECT_EQ(ok["x-content-type-options"], "nosniff");
  auto call = web_.calls_of("preview-review").back();
  EXPECT_EQ(call.dump(),
            R"({"action":"preview-review","cookie":"sess-1","input":{"a":2,"b":1},"leaseId":"11111111-2222-4333-8444-555555555555"})");

  // A refusal from the web app is passed on with its status and body as given.
  web_.answer("preview-review", 403, R"({"message":"Gone \"now\""})");
  auto refused = post(R"("text")");
  EXPECT_EQ(refused.result_int(), 403);
  EXPECT_EQ(refused.body(), R"({"message":"Gone \"now\""})");
  EXPECT_EQ(refused["x-content-type-options"], "nosniff");

  // An answer from the web app that is not JSON becomes the 502 sentence.
  web_.answer("preview-review", 200, "not json");
  EXPECT_TRUE(is_plain_refusal(post("{}"), 502, "Feedback is temporarily unavailable. Try again."));

  // The size limit: exactly 7,340,032 bytes pass, one more does not.
  web_.answer("preview-review", 200, "{}");
  // A quoted string of exactly 7,340,032 bytes is valid JSON at the limit. The space added after
  // it is valid JSON too, so the 413 comes from the size alone.
  std::string at_limit = "\"" + std::string(kFeedbackLimit - 2, 'a') + "\"";
  EXPECT_EQ(post(at_limit).result_int(), 200);
  EXPECT_TRUE(is_plain_refusal(post(at_limit + " "), 413, "This feedback is too large."));
  // Eight chunks of 1 MiB (8 MiB) with no announced length, so the limit must be met while
  // counting what arrives. Writes stop at the first error, since the gateway may answer and close
  // early; reading with an error code keeps a reset from throwing.
  auto chunked_over = [&] {
    auto s = connect();
    std::string head = "POST /__kolvi/review HTTP/1.1\r\nhost: preview.test:8080\r\norigin: http://preview.test:8080\r\n"
                       "cookie: " + kCookieName + "=sess-1\r\ntransfer-encoding: chunked\r\n\r\n";
    asio::write(s, asio::buffer(head));
    std::string chunk(1 << 20, ' ');
    char size[32];
    // The chunk size in hex: 1 << 20 is written "100000".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    boost::system::error_code ec;
    for (int i = 0; i < 8 && !ec; ++i) asio::write(s, asio::buffer(std::string(size) + chunk + "\r\n"), ec);
    if (!ec) asio::write(s, asio::buffer(std::string("0\r\n\r\n")), ec);
    Reply r;
    http::read(s, buffer_, r, ec);
    return r;
  }();
  EXPECT_TRUE(is_plain_refusal(chunked_over, 413, "This feedback is too large."));
}

TEST_F(GatewayTest, FeedbackBodyThatStopsComingIsRefusedInTime) {
  // A short limit, set before the gateway serves anyone.
  gateway_.reset();
  // 500 ms instead of 30 s, so each stalled case is refused in half a second.
  router_->feedback_body_time = std::chrono::milliseconds(500);
  gateway_.emplace(GatewayListener::bind(io_.get_executor(), 0), router_, false);
  const std::string head = "POST /__kolvi/review HTTP/1.1\r\nhost: preview.test:8080\r\norigin: http://preview.test:8080\r\n"
                           "cookie: " + kCookieName + "=sess-1\r\n";
  // The cases: 100 announced bytes of which 5 come; one whole chunk but no last chunk; a chunk of
  // 0x10 = 16 bytes of which 5 come; and 7 bytes in two pieces sent 100 and 200 ms after the head,
  // well within 500 ms.
  struct Case {
    std::string name;
    std::string framing;
    std::vector<std::string> pieces;  // sent 100 ms apart; the rest of the body never comes
    unsigned status;
  } cases[] = {
      {"announced length", "content-length: 100\r\n\r\n", {"{\"a\":"}, 413},
      {"chunked", "transfer-encoding: chunked\r\n\r\n", {"5\r\n{\"a\":\r\n"}, 413},
      {"in the middle of a chunk", "transfer-encoding: chunked\r\n\r\n", {"10\r\n{\"a\":"}, 413},
      {"slow but whole in time", "content-length: 7\r\n\r\n", {"{\"a\"", ":1}"}, 200},
  };
  for (const auto& c : cases) {
    auto s = connect();
    asio::write(s, asio::buffer(head + c.framing));
    for (const auto& piece : c.pieces) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      asio::write(s, asio::buffer(piece));
    }
    // Read on a thread of its own, so that a gateway that never answers fails the case.
    auto answer = std::async(std::launch::async, [&] {
      Reply r;
      boost::system::error_code ec;
      http::read(s, buffer_, r, ec);
      char byte;
      boost::system::error_code end;
      // A refused body leaves nothing more to come: the connection closes.
      if (!ec && c.status == 413) asio::read(s, asio::buffer(&byte, 1), end);
      return std::pair{r, end};
    });
    // On a timeout, shutting the socket down wakes the blocked read, so the reading thread ends
    // before the case fails.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      answer.wait();
      ADD_FAILURE() << c.name << ": no answer within 10 s";
      continue;
    }
    auto [reply, end] = answer.get();
    EXPECT_EQ(reply.result_int(), c.status) << c.name;
    if (c.status == 413) {
      EXPECT_TRUE(is_plain_refusal(reply, 413, "This feedback is too large.")) << c.name;
      EXPECT_EQ(reply[http::field::connection], "close") << c.name;
      EXPECT_EQ(end, asio::error::eof) << c.name << ": the connection stays open";
    }
  }
  // Only the slow but whole body reached the web app.
  EXPECT_EQ(web_.calls_of("preview-review").size(), 1u);
}

TEST_F(GatewayTest, FeedbackOfManySmallValuesGoesOnUnchanged) {
  // A smaller room, set before the gateway serves anyone, keeps the values small.
  constexpr std::size_t room = 8 * 1024 * 1024;
  gateway_.reset();
  // 8 MiB instead of 64, so the arrays below cost more than the whole room.
  router_->feedback_room = ByteBudget::create(room);
  gateway_.emplace(GatewayListener::bind(io_.get_executor(), 0), router_, false);
  // Sent from several threads at once: each with a socket and a buffer of its own.
  auto post = [&](std::string body) {
    auto s = connect();
    beast::flat_buffer buffer;
    return fetch(s, {.method = "POST", .target = "/__kolvi/review", .headers = {{"origin", "http://preview.test:8080"}},
                     .body = std::move(body)}, buffer);
  };
  // Each of these costs more to parse than a body that needs no turn; the arrays cost more than
  // the whole room, so they are parsed one at a time.
  std::string objects = "[{}";
  while (objects.size() < 256 * 1024) objects += ",{}";
  // "[{}" plus ",{}" until at least 256 KiB. 3 + 3k ≥ 262,144 first holds at 262,146, which gives
  // 87,382 empty objects; with the bracket, 262,147 bytes.
  objects += "]";
  std::string members = "{";
  // Keys run from k9999 down to k0 and then "k", so sorted output differs from the input order;
  // each value holds a number and an object.
  for (int i = 0; i < 10'000; ++i) members += "\"k" + std::to_string(9'999 - i) + "\":[" + std::to_string(i) + ",{}],";
  members += "\"k\":null}";
  // The last object followed by ",}", which is invalid; it is expected to be refused 400 and still
  // give its turn back.
  const std::string broken = objects.substr(0, objects.size() - 1) + ",}";
  // Confirms the arrays cost more than the room and the members more than the small room, so both
  // must take turns.
  ASSERT_GT(feedback_parse_cost(objects), room);
  ASSERT_GT(feedback_parse_cost(members), kFeedbackParseSmall);

  web_.answer("preview-review", 200, "{}");
  std::vector<std::future<Reply>> replies;
  // Four arrays at once, each costing more than the whole room, so they are parsed one after
  // another; all must still succeed.
  for (int i = 0; i < 4; ++i) replies.push_back(std::async(std::launch::async, [&] { return post(objects); }));
  replies.push_back(std::async(std::launch::async, [&] { return post(members); }));
  replies.push_back(std::async(std::launch::async, [&] { return post(broken); }));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto reply = replies[i].get();
    if (i + 1 == replies.size()) {
      EXPECT_TRUE(is_plain_refusal(reply, 400, "This feedback request is invalid."));
    } else {
      EXPECT_EQ(reply.result_int(), 200) << i;
    }
  }
  // The web app receives each value as it would any other: compact, members in key order.
  auto calls = web_.calls_of("preview-review");
  ASSERT_EQ(calls.size(), 5u);
  std::size_t with_objects = 0;
  for (auto& call : calls) {
    // dump gives compact JSON with sorted keys. That equals `objects`, because empty objects in an
    // array have no keys to reorder.
    std::string input = call["input"].dump();
    if (call["input"].is_array()) {
      EXPECT_EQ(input, objects);
      ++with_objects;
    } else {
      EXPECT_EQ(input, Json::parse(members).dump());
    }
  }
  EXPECT_EQ(with_objects, 4u);
  // Refused and failed calls give their turn back as well.
  web_.answer("preview-review", 500, R"({"message":"boom"})");
  EXPECT_EQ(post(objects).result_int(), 502);
  web_.answer("preview-review", 403, R"({"message":"Gone"})");
  EXPECT_EQ(post(objects).result_int(), 403);
  // Nothing of the room stays taken after the successes, the invalid body, the 502 and the 403.
  EXPECT_EQ(router_->feedback_room->taken(), 0u);
}

TEST_F(GatewayTest, ServesTheWidgetScript) {
  // The query is ignored for the gateway's own script.
  auto reply = fetch({.target = "/__kolvi/widget.js?v=2"});
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply.body(), widget_js);
  EXPECT_EQ(reply[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(reply[http::field::cache_control], "no-store");
  EXPECT_EQ(reply["x-content-type-options"], "nosniff");
  // The gateway's own script does not count as usage.
  EXPECT_EQ(take_usage(), 0u);
}

// ---- the proxy ----

TEST_F(GatewayTest, InjectsOnlyWholeUncompressedHtmlOfStatus200) {
  const std::string page = "<html><body><p>x</p></body></html>";
  // The tag the gateway is expected to add: the review URL made from the web app's base and the
  // project id, placed just before </body>.
  const std::string tag = "<script defer src=\"/__kolvi/widget.js\" data-review=\"http://127.0.0.1:" +
                          std::to_string(web_server_->local_endpoint().port()) +
                          "/review/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"></script>";
  const std::string injected = "<html><body><p>x</p>" + tag + "</body></html>";
  // Injection needs status 200, an HTML type in any case and with parameters, no encoding but
  // identity, no range, no attachment disposition, a body element and valid UTF-8. "inlined" is
  // not "inline".
  struct Case {
    std::string query;
    bool injected;
  } cases[] = {
      {"", true},
      {"type=TEXT/HTML", true},
      {"type=text/html;%20charset=utf-8", true},
      {"enc=Identity", true},
      {"chunked=1", true},
      {"enc=gzip", false},
      {"status=206", false},
      {"status=404", false},
      {"range=1", false},
      {"disp=attachment", false},
      // Static servers name every file they serve inline; such a page is still shown.
      {"disp=inline", true},
      {"disp=%20Inline%20;%20filename=%22index.html%22", true},
      {"disp=attachment;%20filename=%22inline.html%22", false},
      {"disp=inlined", false},
      {"type=application/xhtml%2Bxml", false},
      {"body=nobody", false},
      {"body=latin1", false},
  };
  for (const auto& c : cases) {
    // A script destination keeps each case on the cached confirmation rather than a navigation's
    // check.
    auto reply = fetch({.target = "/doc?" + c.query, .headers = {{"sec-fetch-dest", "script"}}});
    // Every answer passed on from the app is expected to be marked private and not stored.
    EXPECT_EQ(reply[http::field::cache_control], "private, no-store") << c.query;
    if (c.injected) {
      EXPECT_EQ(reply.body(), injected) << c.query;
      EXPECT_EQ(reply.count(http::field::etag), 0u) << c.query;
      EXPECT_EQ(reply.count(http::field::last_modified), 0u) << c.query;
      for (auto name : {"content-md5", "digest", "content-digest", "repr-digest"})
        EXPECT_EQ(reply.count(name), 0u) << c.query << " " << name;
      // The length is recomputed for the page with the tag.
      EXPECT_EQ(reply[http::field::content_length], std::to_string(injected.size())) << c.query;
    } else {
      EXPECT_EQ(reply.body().find("widget.js"), std::string::npos) << c.query;
      EXPECT_EQ(reply[http::field::etag], "\"v1\"") << c.query;
      for (auto name : {"content-md5", "digest", "content-digest", "repr-digest"})
        EXPECT_EQ(reply.count(name), 1u) << c.query << " " << name;
    }
    EXPECT_EQ(reply["x-digest-note"], "kept") << c.query;
    // Usage counts the bytes the browser got, tag included.
    EXPECT_EQ(take_usage(reply.body().size()), reply.body().size()) << c.query;
  }
}

// A HEAD answer may not announce a length, validator or digest that its GET would not bear:
// for a page the widget may go into, none of them is known from the head alone.
TEST_F(GatewayTest, AHeadOfAPageSaysOnlyWhatItsGetWouldSay) {
  // A page counts as injectable from its head alone unless something there rules it out.
  // "body=nobody" still counts as injectable, while a known length over kInjectLimit does not.
  struct Case {
    std::string query;
    bool injectable;
  } cases[] = {
      {"", true},
      {"body=nobody", true},  // only the body tells that nothing goes in
      {"enc=gzip", false},
      {"disp=inline;%20filename=%22index.html%22", true},
      {"disp=attachment", false},
      {"status=206&range=1", false},
      {"type=application/json", false},
      {"body=size&size=" + std::to_string(kInjectLimit + 1), false},
  };
  // One connection for all, so a HEAD answer that announced a length without a body would throw
  // the next exchange off; keep_alive is checked too.
  auto s = connect();
  for (const auto& c : cases) {
    auto get = fetch(s, {.target = "/doc?" + c.query});
    auto head = fetch(s, {.method = "HEAD", .target = "/doc?" + c.query});
    EXPECT_EQ(head.result_int(), get.result_int()) << c.query;
    EXPECT_EQ(head.body(), "") << c.query;
    EXPECT_TRUE(head.keep_alive()) << c.query;
    for (auto name : {"content-length", "etag", "last-modified", "content-md5", "digest", "content-digest", "repr-digest"}) {
      if (c.injectable)
        EXPECT_EQ(head.count(name), 0u) << c.query << " " << name;
      else
        EXPECT_EQ(head[name], get[name]) << c.query << " " << name;
    }
    EXPECT_EQ(head["x-digest-note"], "kept") << c.query;
    EXPECT_EQ(head[http::field::cache_control], "private, no-store") << c.query;
  }
  // Discards what the GETs counted.
  take_usage();
}

TEST_F(GatewayTest, TheOneMebibyteBoundary) {
  // 1 MiB is the most an app's page may have for the tag to go in. One byte more passes through
  // untouched, with its length, whether announced or chunked.
  const std::size_t limit = kInjectLimit;
  struct Case {
    std::string query;
    std::size_t size;
    bool injected;
  } cases[] = {
      {"body=size&size=" + std::to_string(limit), limit, true},
      {"body=size&chunked=1&size=" + std::to_string(limit), limit, true},
      {"body=size&size=" + std::to_string(limit + 1), limit + 1, false},
      {"body=size&chunked=1&size=" + std::to_string(limit + 1), limit + 1, false},
  };
  for (const auto& c : cases) {
    auto reply = fetch({.target = "/doc?" + c.query});
    EXPECT_EQ(reply.result_int(), 200) << c.query;
    bool has_tag = reply.body().find("/__kolvi/widget.js") != std::string::npos;
    EXPECT_EQ(has_tag, c.injected) << c.query;
    if (!c.injected) EXPECT_EQ(reply.body().size(), c.size) << c.query;
    EXPECT_EQ(take_usage(reply.body().size()), reply.body().size()) << c.query;
  }
}

TEST_F(GatewayTest, StreamsLargeBodiesByteForByte) {
  // 16 MiB + 7, both with a length and chunked; the framing must survive as sent.
  for (std::string chunked : {"0", "1"}) {
    const std::size_t n = 16 * 1024 * 1024 + 7;
    auto reply = fetch({.target = "/stream?chunked=" + chunked + "&n=" + std::to_string(n)});
    ASSERT_EQ(reply.body().size(), n);
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = reply.body()[i] == pattern(i);
    EXPECT_TRUE(same);
    EXPECT_EQ(reply.chunked(), chunked == "1");
    EXPECT_EQ(take_usage(n), n);
  }
  // 12 MiB + 3 from pattern(i*7), checked by the app's count and hash rather than echoed.
  std::string upload(12 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = pattern(i * 7);
  auto reply = fetch({.method = "POST", .target = "/upload", .body = upload});
  EXPECT_EQ(reply.body(), std::to_string(upload.size()) + " " + std::to_string(fnv(upload)));
  // Only the short answer counts; the upload itself adds nothing to usage.
  EXPECT_EQ(take_usage(reply.body().size()), reply.body().size());
}

// Bodies framed by their length pass socket to socket: both connections must stay in step.
TEST_F(GatewayTest, KeepsBothConnectionsInStepAfterBodiesPassedThrough) {
  // Sizes 100,000, 1 and 3 MiB + 5, each followed by a page on the same connection. The tag found
  // in each page shows that both the browser's and the app's connections stayed aligned.
  auto s = connect();
  std::uint64_t served = 0;
  for (std::size_t n : {std::size_t{100'000}, std::size_t{1}, std::size_t{3 * 1024 * 1024 + 5}}) {
    auto reply = fetch(s, {.target = "/stream?chunked=0&n=" + std::to_string(n)});
    ASSERT_EQ(reply.body().size(), n);
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) same = reply.body()[i] == pattern(i);
    EXPECT_TRUE(same) << n;
    EXPECT_TRUE(reply.keep_alive()) << n;
    served += n;
    auto page = fetch(s, {.target = "/doc"});
    EXPECT_NE(page.body().find("/__kolvi/widget.js"), std::string::npos) << n;
    served += page.body().size();
  }
  EXPECT_EQ(take_usage(served), served);
}

TEST_F(GatewayTest, ACutBodyIsCutForTheBrowserToo) {
  // Four framings, by length or chunks, HTML or not; in each, the browser's read must fail before
  // the message is complete.
  for (std::string query : {"", "chunked=1", "type=text/html", "type=text/html&chunked=1"}) {
    auto s = connect();
    http::request<http::empty_body> req{http::verb::get, "/cut?" + query, 11};
    req.set(http::field::host, kHost);
    req.set(http::field::cookie, kCookieName + "=sess-1");
    // The gateway may answer before it has read the whole body (a refusal); read it anyway.
    boost::system::error_code write_error;
    http::write(s, req, write_error);
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(s, buffer_, parser, ec);
    // An error and an incomplete parser: the gateway must not end the answer as if it were whole.
    EXPECT_TRUE(ec) << query;
    EXPECT_FALSE(parser.is_done()) << query;
    // Only the 500 bytes that came are counted.
    EXPECT_EQ(take_usage(500u), 500u) << query;
  }
}

TEST_F(GatewayTest, FiltersHeadersBothWays) {
  // Expected on the app side: the access and tunnel cookies removed, sid kept; x-trace,
  // x-forwarded-for, if-none-match and te removed; accept-encoding replaced by identity;
  // authorization kept; Host replaced by localhost with the app's port.
  auto s = connect();
  auto reply = fetch(s, {.target = "/cookies",
                         .headers = {{"cookie", "__Host-kolvi-tunnel=x; sid=9"},
                                     {"connection", "keep-alive, X-Trace"},
                                     {"x-trace", "1"},
                                     {"x-forwarded-for", "1.2.3.4"},
                                     {"if-none-match", "\"v1\""},
                                     {"accept-encoding", "gzip, br"},
                                     {"authorization", "Bearer t"},
                                     {"te", "trailers"}}});
  std::vector<std::string> cookies;
  for (const auto& f : reply)
    if (f.name() == http::field::set_cookie) cookies.emplace_back(f.value());
  EXPECT_EQ(cookies, (std::vector<std::string>{"theme=dark", "sid=2; Path=/; HttpOnly"}));
  EXPECT_EQ(reply["x-between"], "lang=fi");
  EXPECT_EQ(reply.count("x-trace"), 0u);
  EXPECT_EQ(reply.count("keep-alive"), 0u);
  EXPECT_EQ(reply[http::field::cache_control], "private, no-store");

  std::string seen;
  {
    std::lock_guard lock(app_.mutex);
    seen = app_.last_headers;
  }
  auto port = std::to_string(app_server_->local_endpoint().port());
  EXPECT_NE(seen.find("host: localhost:" + port + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cookie: sid=9\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kCookieName), std::string::npos) << seen;
  EXPECT_NE(seen.find("accept-encoding: identity\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("authorization: Bearer t\n"), std::string::npos) << seen;
  // The newline before "te:" makes it match a header name at the start of a line, not the end of
  // another name.
  for (auto gone : {"x-trace", "x-forwarded-for", "if-none-match", "\nte:", "connection", "preview.test"})
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;

  // Redirects are passed on, not followed; HEAD keeps the app's length; the connection to the
  // browser stays usable throughout.
  auto redirect = fetch(s, {.target = "/redirect"});
  EXPECT_EQ(redirect.result_int(), 302);
  EXPECT_EQ(redirect[http::field::location], "/elsewhere");
  auto head = fetch(s, {.method = "HEAD", .target = "/stream?n=12345"});
  EXPECT_EQ(head[http::field::content_length], "12345");
  EXPECT_EQ(head.body(), "");
  // The HEAD adds nothing to usage; the earlier two bodies do.
  EXPECT_EQ(take_usage(reply.body().size() + redirect.body().size()), reply.body().size() + redirect.body().size());
}

// Clients such as Node's reject an answer that repeats its length, even with one value; the
// repeat is the app's mistake, and passed on it would be the browser's.
TEST_F(GatewayTest, ALengthSentTwiceReachesTheBrowserOnce) {
  auto s = connect();
  // HEAD also gets the single length, with no body; only the GET's 70,000 bytes are counted.
  for (std::string method : {"GET", "HEAD"}) {
    auto reply = fetch(s, {.method = method, .target = "/stream?twice=1&n=70000"});
    EXPECT_EQ(reply.result_int(), 200) << method;
    EXPECT_EQ(reply.count(http::field::content_length), 1u) << method;
    EXPECT_EQ(reply[http::field::content_length], "70000") << method;
    EXPECT_EQ(reply.body().size(), method == "GET" ? 70000u : 0u) << method;
  }
  EXPECT_EQ(take_usage(70000), 70000u);
}

// Escapes everything but letters and digits, for a URL carried in a query.
std::string query_escape(std::string_view text) {
  // Every byte but an ASCII letter or digit becomes %XX in upper-case hex: "/" becomes "%2F", ":"
  // becomes "%3A".
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(GatewayTest, SameOriginStaysSameOriginBothWays) {
  // Only an Origin exactly equal to the preview origin becomes the local app's. Another scheme,
  // port or host, and "null", pass as sent, for POST and GET alike.
  const std::string app_port = std::to_string(app_server_->local_endpoint().port());
  const std::string local = "http://localhost:" + app_port;
  struct OriginCase {
    std::string sent;
    std::string seen;
  } origins[] = {
      {"http://preview.test:8080", local},
      {"http://evil.test", "http://evil.test"},
      {"null", "null"},
      {"http://preview.test:8081", "http://preview.test:8081"},
      {"https://preview.test:8080", "https://preview.test:8080"},
  };
  for (const auto& c : origins) {
    for (std::string method : {"POST", "GET"}) {
      EXPECT_EQ(fetch({.method = method, .target = "/form", .headers = {{"origin", c.sent}}, .body = "a=1"}).result_int(),
                200);
      std::lock_guard lock(app_.mutex);
      EXPECT_NE(app_.last_headers.find("origin: " + c.seen + "\n"), std::string::npos)
          << method << " " << c.sent << ": " << app_.last_headers;
      // A rewritten origin leaves no trace of the preview host in the app's headers.
      if (c.seen == local) EXPECT_EQ(app_.last_headers.find("preview.test"), std::string::npos) << app_.last_headers;
    }
  }

  struct RedirectCase {
    std::string preview_url;
    std::string host;
    std::string to;
    std::string location;
  } redirects[] = {
      {"http://preview.test:8080/", kHost, "http://127.0.0.1:" + app_port + "/next?x=1", "http://preview.test:8080/next?x=1"},
      {"http://preview.test:8080/", kHost, "http://localhost:" + app_port + "/a?b#c", "http://preview.test:8080/a?b#c"},
      {"http://preview.test:8080/", kHost, "http://[::1]:" + app_port + "/", "http://preview.test:8080/"},
      {"https://preview.test/", "preview.test", local + "/next?x=1", "https://preview.test/next?x=1"},
      {"http://preview.test:8080/", kHost, "http://127.0.0.1:1/next", "http://127.0.0.1:1/next"},
      {"http://preview.test:8080/", kHost, "https://elsewhere.test/next?x=1", "https://elsewhere.test/next?x=1"},
      {"http://preview.test:8080/", kHost, "/next?x=1", "/next?x=1"},
  };
  for (const auto& c : redirects) {
    start_gateway(c.preview_url, app_server_->local_endpoint());
    // An https preview names its cookie with the __Host- prefix.
    const std::string cookie = (c.preview_url.starts_with("https") ? "__Host-" : "") + kCookieName + "=sess-1";
    auto reply = fetch({.target = "/locate?to=" + query_escape(c.to),
                        .headers = {{"host", c.host}, {"cookie", cookie}},
                        .host = false,
                        .cookie = false});
    EXPECT_EQ(reply.result_int(), 302) << c.to;
    EXPECT_EQ(reply[http::field::location], c.location) << c.to;
    EXPECT_EQ(reply[http::field::content_location], c.location) << c.to;
  }
}

// A port that refuses connections for as long as it lives: bound, never listening, so no test
// running beside this one can take it in the meantime.
class ClosedPort {
 public:
  // Bound but never listening, so a connect to it is refused.
  explicit ClosedPort(asio::io_context& io) : socket_(io) {
    socket_.open(tcp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  tcp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  tcp::socket socket_;
};

TEST_F(GatewayTest, AClosedLocalPortGivesTheUnavailableSentence) {
  const ClosedPort port(client_io_);
  const tcp::endpoint closed = port.endpoint();
  start_gateway("http://preview.test:8080/", closed);
  // kAppUnavailable, with status 502.
  EXPECT_TRUE(is_plain_refusal(fetch({.target = "/"}), 502,
                               "The local app is unavailable. Try again when the developer reconnects."));
}

// An app on raw sockets that answers each request with the number of the connection it came on,
// and then ends that kept-alive connection as real servers do: at once without a word, or a
// moment later with an unasked 408; or as a broken one does, whose body outruns the length it
// gave and looks like an answer of its own.
class LeavingApp {
 public:
  // at_once closes after the answer; with_408_later sends a 408 400 ms later; with_stale_answer
  // sends a second, unasked answer 20 ms later. Each then closes.
  enum class Leave { at_once, with_408_later, with_stale_answer };
  // The acceptor is on a port the system picks; `serve` blocks on its own thread.
  LeavingApp(asio::io_context& io, Leave leave) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), leave_(leave) {
    thread_ = std::thread([this] { serve(); });
  }
  ~LeavingApp() {
    // A blocked accept is woken by a connection, not by a close from another thread.
    stopping_ = true;
    // The throwaway connection wakes accept, serve then sees `stopping_` and returns, and join can
    // finish.
    boost::system::error_code ignored;
    tcp::socket wake(acceptor_.get_executor());
    wake.connect(endpoint(), ignored);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void serve() {
    // n counts accepted connections from 1, so a body of "2" proves the next request came on a new
    // connection.
    for (int n = 1;; ++n) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec || stopping_) return;
      std::string head;
      // `head` may already hold part of the body; `have` is what came past the blank line.
      asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      // A POST's body is taken before the answer, as the app would.
      const auto at = head.find("content-length: ");
      // 16 is the length of "content-length: ", and stoul stops at the CR. Only the lower-case
      // spelling is found.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      const std::size_t have = head.size() - head.find("\r\n\r\n") - 4;
      if (length > have) {
        std::string rest(length - have, '\0');
        asio::read(s, asio::buffer(rest), ec);
      }
      const std::string body = std::to_string(n);
      asio::write(s, asio::buffer("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body), ec);
      if (leave_ == Leave::with_408_later) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\n\r\n")), ec);
      } else if (leave_ == Leave::with_stale_answer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstale")), ec);
      }
      s.close(ec);
    }
  }
  tcp::acceptor acceptor_;
  Leave leave_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(GatewayTest, AKeptAliveConnectionTheAppEndedIsNotUsedForTheNextRequest) {
  struct Case {
    LeavingApp::Leave leave;
    std::chrono::milliseconds pause;  // between the requests
    Request next;
  };
  // A 600 ms pause lets the 408 sent at 400 ms arrive on the idle connection first; 100 ms lets
  // the stale answer sent at 20 ms arrive. In every case the next answer must be "2", from a fresh
  // connection.
  const Case cases[] = {
      {LeavingApp::Leave::at_once, std::chrono::milliseconds(0), {.target = "/again"}},
      {LeavingApp::Leave::at_once, std::chrono::milliseconds(50), {.method = "POST", .target = "/form", .body = "a=1"}},
      {LeavingApp::Leave::with_408_later, std::chrono::milliseconds(600), {.target = "/again"}},
      {LeavingApp::Leave::with_408_later, std::chrono::milliseconds(600), {.method = "POST", .target = "/form", .body = "a=1"}},
      // The next reviewer's request must not be answered with what the app left behind.
      {LeavingApp::Leave::with_stale_answer, std::chrono::milliseconds(100), {.target = "/again"}},
  };
  for (const auto& c : cases) {
    LeavingApp app(client_io_, c.leave);
    start_gateway("http://preview.test:8080/", app.endpoint());
    Reply first = fetch({.target = "/first"});
    EXPECT_EQ(first.result_int(), 200);
    EXPECT_EQ(first.body(), "1");
    std::this_thread::sleep_for(c.pause);
    Reply next = fetch(c.next);
    EXPECT_EQ(next.result_int(), 200) << c.next.method << " after " << c.pause.count() << " ms";
    EXPECT_EQ(next.body(), "2") << c.next.method << " after " << c.pause.count() << " ms";
  }
}

// ---- WebSocket pass-through ----

struct WsClient {
  // The stream and its handshake answer, kept so that refusal cases can read the status.
  websocket::stream<tcp::socket> ws;
  websocket::response_type answer;
  explicit WsClient(asio::io_context& io) : ws(io) {}
};

std::unique_ptr<WsClient> open_ws(asio::io_context& io, std::uint16_t port, const std::string& target,
                                  std::optional<std::string> protocols, boost::system::error_code& ec,
                                  std::string origin = "http://preview.test:8080") {
  // Connects to the gateway and sends the access cookie with theme=dark, `origin` and, when given,
  // the subprotocol list. The handshake reports failure in `ec` rather than throwing.
  auto c = std::make_unique<WsClient>(io);
  c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  c->ws.set_option(websocket::stream_base::decorator([protocols, origin](websocket::request_type& r) {
    r.set(http::field::cookie, kCookieName + "=sess-1; theme=dark");
    r.set(http::field::origin, origin);
    if (protocols) r.set(http::field::sec_websocket_protocol, *protocols);
  }));
  c->ws.handshake(c->answer, kHost, target, ec);
  return c;
}

TEST_F(GatewayTest, PassesWebSocketMessagesThrough) {
  boost::system::error_code ec;
  auto c = open_ws(client_io_, gateway_->port(), "/ws?x=1", "chat, superchat", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The app picks the last one offered: the browser is told that one, as the app speaks it.
  EXPECT_EQ(c->answer[http::field::sec_websocket_protocol], "superchat");

  beast::flat_buffer buffer;
  c->ws.text(true);
  // Non-ASCII text, so the text frame's UTF-8 bytes are checked end to end.
  c->ws.write(asio::buffer(std::string("héllo")));
  c->ws.read(buffer);
  EXPECT_TRUE(c->ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "héllo");
  buffer.clear();

  // A 300,000-byte binary message from pattern.
  std::string binary(300'000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = pattern(i);
  c->ws.binary(true);
  c->ws.write(asio::buffer(binary));
  c->ws.read(buffer);
  EXPECT_FALSE(c->ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), binary);
  buffer.clear();

  // The local app saw the browser's cookies without the access cookie, its own origin for the
  // preview's and the browser's whole list of subprotocols; nothing of this counts as usage.
  c->ws.text(true);
  c->ws.write(asio::buffer(std::string("headers")));
  c->ws.read(buffer);
  std::string seen = beast::buffers_to_string(buffer.data());
  buffer.clear();
  EXPECT_NE(seen.find("cookie: theme=dark\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("origin: http://localhost:" + std::to_string(app_server_->local_endpoint().port()) + "\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("sec-websocket-protocol: chat, superchat\n"), std::string::npos) << seen;
  // The browser's other headers are expected to stay behind: no user-agent reaches the app.
  EXPECT_EQ(seen.find("user-agent"), std::string::npos) << seen;
  EXPECT_EQ(take_usage(), 0u);

  // The app's close with a code reaches the browser as a close without one.
  c->ws.write(asio::buffer(std::string("close-4001")));
  c->ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c->ws.reason().code, websocket::close_code::none);
}

// The browser's WebSocket opens only once the app's has: a dev server's page polls for its
// server with new sockets and reloads when one opens.
TEST_F(GatewayTest, AWebSocketTheAppDoesNotOpenIsRefused) {
  // All three must be refused with a plain-text 502 before the browser's socket opens, and none
  // counts as usage.
  const ClosedPort port(client_io_);
  const tcp::endpoint closed = port.endpoint();
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> protocols;
    bool closed_port;
  } cases[] = {
      {"app ignores the offered subprotocols", "/ws?proto=none", "chat", false},
      {"app port closed", "/ws", std::nullopt, true},
      {"app answers the upgrade with a page", "/page", std::nullopt, false},
  };
  for (const auto& c : cases) {
    start_gateway("http://preview.test:8080/", c.closed_port ? closed : app_server_->local_endpoint());
    boost::system::error_code ec;
    auto client = open_ws(client_io_, gateway_->port(), c.target, c.protocols, ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.what << ": " << ec.message();
    EXPECT_EQ(client->answer.result_int(), 502) << c.what;
    EXPECT_EQ(client->answer[http::field::content_type], "text/plain; charset=utf-8") << c.what;
  }
  EXPECT_EQ(take_usage(), 0u);
}

TEST_F(GatewayTest, AWebSocketFromThePreviewOpensAsTheAppsOwnOrigin) {
  const std::string local = "http://localhost:" + std::to_string(app_server_->local_endpoint().port());
  for (auto [sent, seen] : {std::pair<std::string, std::string>{"http://preview.test:8080", local},
                            {"http://evil.test", "http://evil.test"},
                            {"null", "null"}}) {
    boost::system::error_code ec;
    auto c = open_ws(client_io_, gateway_->port(), "/ws", std::nullopt, ec, sent);
    ASSERT_FALSE(ec) << ec.message();
    c->ws.text(true);
    c->ws.write(asio::buffer(std::string("headers")));
    beast::flat_buffer buffer;
    c->ws.read(buffer);
    std::string headers = beast::buffers_to_string(buffer.data());
    EXPECT_NE(headers.find("origin: " + seen + "\n"), std::string::npos) << sent << ": " << headers;
    EXPECT_NE(headers.find("host: " + local.substr(7) + "\n"), std::string::npos) << headers;
  }
}

}  // namespace
}  // namespace kolvi::gateway
