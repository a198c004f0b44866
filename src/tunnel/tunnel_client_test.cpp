/*
 * Tests for the tunnel client, run against an in-process relay and gateway on loopback ports. The
 * relay side accepts a WebSocket, reads the client's authentication with take_auth and answers
 * "ok", then drives streams with send_frame and checks the client's replies with read_frame. The
 * gateway records each request's target and body framing and counts its connections, so tests can
 * tell what the client forwarded and whether it reused connections. ClientBetweenStandIns starts
 * run_tunnel_client between the two with fast_timings, and setting its `shutdown` ends the client.
 * A test must accept and authenticate a session before it sends frames.
 */
#include "tunnel/tunnel_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <numeric>

#include "base/async_test_support.hpp"
#include "protocol/api.hpp"
#include "protocol/frame.hpp"
#include "protocol/test_pki.hpp"
#include "protocol/tunnel_messages.hpp"
#include "tunnel/tunnel_streams.hpp"

namespace kolvi::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using protocol::FrameKind;
// A completion token that hands back the error code with the results instead of throwing, so a
// coroutine can look at a failed accept, read or write without an exception ending it.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// GCC 12 cannot compile co_await inside gtest's assertion macros: results go through locals.

const Uuid lease = *Uuid::parse("00000000-0000-0000-0000-000000000001");

using kolvi::testing::sleep_for;

// A stand-in local gateway: "/big" answers 70000 bytes, anything else "hello"; it refuses
// every WebSocket upgrade with 400 and counts the requests it saw.
struct Gateway {
  // Bound to port 0 on loopback so the system picks a free port. endpoint() reports which one.
  tcp::acceptor acceptor;
  // Request targets in arrival order. Tests count entries in it to prove what reached the gateway
  // and what did not.
  std::vector<std::string> targets;
  // How each request's body was framed: "length N", "chunked" or "none".
  std::vector<std::string> framings;
  // Raised once for each accepted connection, so keep-alive reuse shows as an unchanged count.
  std::atomic<int> connections{0};
  // One strand for the whole stand-in, so `targets` needs no lock.
  explicit Gateway(asio::any_io_executor ex)
      : acceptor(asio::make_strand(ex), {asio::ip::make_address("127.0.0.1"), 0}) {
    // Accepting and answering all run on the acceptor's strand, which is why `targets` and
    // `framings` are touched without a lock.
    asio::co_spawn(acceptor.get_executor(), serve(), asio::detached);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  // Loops until accept fails, which happens when a test closes the acceptor.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }
  // Serves the requests of one connection in turn. The buffer lives across reads, so bytes
  // received past one request are kept for the next.
  asio::awaitable<void> answer(tcp::socket socket) {
    ++connections;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(socket, buffer, request, as_tuple_awaitable);
      if (ec) co_return;
      targets.push_back(std::string(request.target()));
      const auto length = request.find(http::field::content_length);
      // Chunked is checked first, so a request that carries both Content-Length and chunked
      // encoding is recorded as "chunked".
      framings.push_back(request.chunked() ? "chunked"
                         : length != request.end() ? "length " + std::string(length->value())
                                                   : "none");
      http::response<http::string_body> response;
      response.version(11);
      const bool upgrade = websocket::is_upgrade(request);
      // Any WebSocket upgrade gets 400, so every WsOpen the client forwards here is refused.
      response.result(upgrade ? http::status::bad_request : http::status::ok);
      // Anything but "/big" echoes its body after "hello:". A POST carrying "abcdef" gets
      // "hello:abcdef", and a bodiless GET gets just "hello:".
      response.body() = request.target() == "/big" ? std::string(70000, 'b') : "hello:" + request.body();
      // "/last" says so; "/drop" promises more but hangs up, as an idle time-out would.
      response.keep_alive(request.keep_alive() && !upgrade && request.target() != "/last");
      // Sets Content-Length from the body, so the client sees a length-framed response.
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(socket, response, as_tuple_awaitable);
      // "/drop" falls through here after its response promised keep-alive, leaving the client
      // holding a connection the gateway has already closed.
      if (wec || !response.keep_alive() || request.target() == "/drop") co_return;
    }
  }
};

// One decoded tunnel frame. The payload is copied into its own string so the Frame does not depend
// on read_frame's local buffer.
struct Frame {
  std::uint32_t stream_id;
  FrameKind kind;
  std::string payload;
};

// Reads one whole WebSocket message into a fresh buffer. A read failure throws, since
// use_awaitable is used.
template <class Ws>
asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_return beast::buffers_to_string(buffer.data());
}

// The relay's side of a session's start: reads the client's authentication, counts the empty
// pings the client sends from then on into `pings` (when given), and answers "ok". Returns the
// authentication message.
template <class Ws>
asio::awaitable<std::string> take_auth(Ws& ws, int* pings = nullptr) {
  // The callback is installed only after the authentication has been read. Beast runs control
  // callbacks while a read is pending, so pings are counted during later reads on this stream.
  const std::string auth = co_await read_text(ws);
  if (pings) {
    ws.control_callback([pings](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping && payload.empty()) ++*pings;
    });
  }
  // "ok" must go as a text message. Another test shows that "ok " with a trailing space counts as
  // a failed attempt.
  ws.text(true);
  co_await ws.async_write(asio::buffer(std::string_view("ok")), asio::use_awaitable);
  co_return auth;
}

// A stand-in relay accepting tunnel connections.
struct Relay {
  tcp::acceptor acceptor;
  // Binds a free loopback port.
  explicit Relay(asio::any_io_executor ex) : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  Url preview_url() const { return Url::parse("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"); }

  // One TCP accept followed by the WebSocket handshake. Either failure throws out of the calling
  // test coroutine.
  asio::awaitable<std::unique_ptr<websocket::stream<tcp::socket>>> accept() {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    co_await ws->async_accept(asio::use_awaitable);
    co_return ws;
  }

  // A connection that authenticated and was answered "ok".
  asio::awaitable<std::unique_ptr<websocket::stream<tcp::socket>>> accept_session() {
    auto ws = co_await accept();
    co_await take_auth(*ws);
    co_return ws;
  }
};

template <class Ws>
asio::awaitable<Frame> read_frame(Ws& ws) {
  // Text messages are skipped and only binary messages are decoded as tunnel frames. Each message
  // gets its own buffer.
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (ws.got_text()) continue;
    const std::string message = beast::buffers_to_string(buffer.data());
    const protocol::TunnelFrame frame = protocol::decode_tunnel_frame(message);
    co_return Frame{frame.stream_id, frame.kind, std::string(frame.payload)};
  }
}

template <class Ws>
asio::awaitable<void> send_frame(Ws& ws, std::uint32_t id, FrameKind kind, std::string payload) {
  // Encodes the stream id, kind and payload into one binary WebSocket message.
  const auto frame = protocol::encode_tunnel_frame(id, kind, payload);
  ws.binary(true);
  co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
}

// The sizes of the Data frames that come next, up to the End that must follow them.
template <class Ws>
asio::awaitable<std::vector<std::size_t>> read_body_pieces(Ws& ws) {
  // Any frame that is not Data ends the collection. The expectation flags it if that frame is not
  // End.
  std::vector<std::size_t> pieces;
  for (;;) {
    const Frame f = co_await read_frame(ws);
    if (f.kind != FrameKind::Data) {
      EXPECT_EQ(f.kind, FrameKind::End);
      co_return pieces;
    }
    pieces.push_back(f.payload.size());
  }
}

// Ends sharing and reads on until the session is over: whether the client ended it.
template <class Ws>
asio::awaitable<bool> end_sharing(Ws& ws, ShutdownSignal& shutdown) {
  // Sets the client's shutdown and then waits. A read error, from a close or a reset, means the
  // client ended the session and yields true. A message arriving instead yields false.
  shutdown.set();
  beast::flat_buffer rest;
  auto [ec, n] = co_await ws.async_read(rest, as_tuple_awaitable);
  co_return bool(ec);
}

// Only the request head, with a host header. Bodies are sent separately as Data frames.
std::string http_request(std::string method, std::string path) {
  return protocol::serialize_tunnel_http_request({std::move(method), std::move(path), {{"host", "preview.example"}}});
}

// Collects notice lines under a mutex, because the sink is called from the client's coroutines
// while wait_for_notices reads the same vector.
struct Notices {
  std::mutex mutex;
  std::vector<std::string> lines;
  NoticeSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

// With backoff_second at 20 ms, a "2s" back-off lasts 40 ms. A silent relay fails the attempt
// after 300 ms, or 500 ms before the handshake. The ping interval stays at 15 s, so a short test
// sees only the first ping.
TunnelClientTimings fast_timings() {
  TunnelClientTimings t;
  t.connect_timeout = 500ms;
  t.auth_timeout = 300ms;
  t.backoff_second = 20ms;
  return t;
}

// The tunnel client between a stand-in relay and a stand-in gateway, running from construction;
// setting `shutdown` ends it.
struct ClientBetweenStandIns {
  // The relay and gateway are members built before the body runs, so their ports are known when
  // the client is spawned.
  Relay relay;
  Gateway gateway;
  ShutdownSignal shutdown;
  ClientBetweenStandIns(asio::io_context& io, std::string secret, NoticeSink sink)
      : relay(io.get_executor()), gateway(io.get_executor()) {
    // The client receives a copy of `shutdown`. The tests end it by setting this member, so they
    // rely on the copy seeing that.
    asio::co_spawn(io,
                   run_tunnel_client(relay.preview_url(), std::move(secret), lease, gateway.endpoint(), shutdown,
                                     std::move(sink), fast_timings()),
                   asio::detached);
  }
};

// Path, query, fragment and credentials are dropped, as is 443 for https. The explicit ports 8443
// and 9000 stay, and the IPv6 brackets are kept.
TEST(TunnelUrl, SchemeAndPortFromThePreviewUrl) {
  EXPECT_EQ(tunnel_url(Url::parse("https://p.example:8443/x?y#z")), "wss://p.example:8443/__kolvi/tunnel");
  EXPECT_EQ(tunnel_url(Url::parse("https://p.example:443/")), "wss://p.example/__kolvi/tunnel");
  EXPECT_EQ(tunnel_url(Url::parse("http://user:pw@p.example/a")), "ws://p.example/__kolvi/tunnel");
  EXPECT_EQ(tunnel_url(Url::parse("http://[::1]:9000")), "ws://[::1]:9000/__kolvi/tunnel");
}

// Traced from the notices: each failure doubles the delay and counts the attempt, 1 s to 2, 4, 8,
// then 15 instead of 16, then 15 again. after_session shows 1 s at attempt 1, and the next failure
// shows 2 s at attempt 2.
TEST(TunnelBackoff, ScheduleAndNotices) {
  Backoff b;
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) {
    b.after_failed_attempt();
    lines.push_back(b.notice());
  }
  b.after_session();
  lines.push_back(b.notice());
  b.after_failed_attempt();
  lines.push_back(b.notice());
  const std::vector<std::string> expected = {
      "Preview tunnel disconnected. Reconnecting in 2s (attempt 1)...",
      "Preview tunnel disconnected. Reconnecting in 4s (attempt 2)...",
      "Preview tunnel disconnected. Reconnecting in 8s (attempt 3)...",
      "Preview tunnel disconnected. Reconnecting in 15s (attempt 4)...",
      "Preview tunnel disconnected. Reconnecting in 15s (attempt 5)...",
      "Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...",
      "Preview tunnel disconnected. Reconnecting in 2s (attempt 2)...",
  };
  EXPECT_EQ(lines, expected);
}

TEST(TunnelPaths, Validity) {
  // The accepted paths begin with a single "/". A later "//", as in "/a//b", is allowed.
  for (std::string_view ok : {"/", "/a?b=c", "/a//b"}) EXPECT_TRUE(is_valid_tunnel_path(ok)) << ok;
  // Rejected: empty, relative, protocol-relative "//host", absolute URLs, and any CR or LF.
  for (std::string_view bad : {"", "a", "//evil.example/", "/a\nb", "/a\rb", "http://x/"})
    EXPECT_FALSE(is_valid_tunnel_path(bad)) << bad;
}

TEST(TunnelClient, AuthenticatesPingsAndCarriesARequestInPieces) {
  Notices notices;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    // The quote in the secret checks that the authentication JSON escapes it, as the expected
    // message shows.
    ClientBetweenStandIns road(io, "se\"cret", notices.sink());
    auto& [relay, gateway, shutdown] = road;
    auto ws = co_await relay.accept();
    int pings = 0;
    const std::string auth = co_await take_auth(*ws, &pings);
    EXPECT_EQ(auth, R"({"version":1,"lease_id":"00000000-0000-0000-0000-000000000001","tunnel_secret":"se\"cret"})");

    co_await send_frame(*ws, 7, FrameKind::HttpRequest, http_request("GET", "/big"));
    // End straight after the head: a GET with no body.
    co_await send_frame(*ws, 7, FrameKind::End, "");
    const Frame head = co_await read_frame(*ws);
    // Exactly one ping by now: the one sent when the session starts, seen during this read. The
    // next would come only after the 15 s interval.
    EXPECT_EQ(pings, 1) << "a ping goes out as soon as the session starts";
    EXPECT_EQ(head.stream_id, 7u);
    EXPECT_EQ(head.kind, FrameKind::HttpResponse);
    const auto response = protocol::deserialize_tunnel_http_response(head.payload);
    EXPECT_EQ(response.status, 200);
    const std::vector<std::size_t> pieces = co_await read_body_pieces(*ws);
    std::size_t total = 0;
    for (auto p : pieces) {
      // 70000 bytes in pieces of at most 32768 need at least three, since two give only 65536.
      EXPECT_LE(p, 32768u);
      total += p;
    }
    // Pieces follow what the reads deliver, each at most 32 KiB.
    EXPECT_EQ(total, 70000u);
    EXPECT_GE(pieces.size(), 3u);

    // A request body arrives at the gateway as sent.
    co_await send_frame(*ws, 9, FrameKind::HttpRequest, http_request("POST", "/echo"));
    co_await send_frame(*ws, 9, FrameKind::Data, "abc");
    // An empty Data frame in the middle must not end the body. The gateway still receives
    // "abcdef".
    co_await send_frame(*ws, 9, FrameKind::Data, "");
    co_await send_frame(*ws, 9, FrameKind::Data, "def");
    co_await send_frame(*ws, 9, FrameKind::End, "");
    const Frame echo_head = co_await read_frame(*ws);
    EXPECT_EQ(echo_head.kind, FrameKind::HttpResponse);
    const Frame echo = co_await read_frame(*ws);
    EXPECT_EQ(echo.payload, "hello:abcdef");
    const Frame echo_end = co_await read_frame(*ws);
    EXPECT_EQ(echo_end.kind, FrameKind::End);

    const bool ended = co_await end_sharing(*ws, shutdown);
    EXPECT_TRUE(ended) << "the session ends when sharing ends";
    // Closing the acceptor ends the gateway's accept loop.
    gateway.acceptor.close();
  }, 2);
  // The line is streamed only when the expectation fails, that is, when lines is non-empty.
  EXPECT_TRUE(notices.lines.empty()) << notices.lines.front();
}

TEST(TunnelClient, ARequestBodyGoesOnWithTheLengthItAnnounced) {
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    ClientBetweenStandIns road(io, "s", [](std::string_view) {});
    auto& [relay, gateway, shutdown] = road;
    auto ws = co_await relay.accept_session();
    struct Case {
      const char* name;
      std::vector<std::pair<std::string, std::string>> headers;
      std::vector<std::string> pieces;
      FrameKind ending;
      const char* answer;  // nullptr: the request is given up
      const char* framing;
    };
    // A declared length is passed on as that length, and a body without one is sent chunked. When
    // both are given, chunked wins. A body shorter or longer than its declared length, or missing,
    // makes the client answer Abort.
    const std::vector<Case> cases = {
        {"announced length", {{"content-length", "6"}}, {"abc", "", "def"}, FrameKind::End, "hello:abcdef", "length 6"},
        {"no length", {}, {"abc", "def"}, FrameKind::End, "hello:abcdef", "chunked"},
        {"length beside chunked", {{"content-length", "6"}, {"transfer-encoding", "chunked"}}, {"abcdef"}, FrameKind::End,
         "hello:abcdef", "chunked"},
        {"ended short of its length", {{"content-length", "6"}}, {"abc"}, FrameKind::End, nullptr, nullptr},
        {"longer than its length", {{"content-length", "2"}}, {"abc"}, FrameKind::End, nullptr, nullptr},
        {"announced but empty", {{"content-length", "6"}}, {}, FrameKind::End, nullptr, nullptr},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> headers = {{"host", "preview.example"}};
      headers.insert(headers.end(), c.headers.begin(), c.headers.end());
      // The count before this case, so an answered case can check that exactly one request reached
      // the gateway.
      const auto seen = gateway.framings.size();
      // Built outside the co_await: GCC 12 mishandles temporaries inside one.
      const protocol::TunnelHttpRequest request{"POST", "/echo", headers};
      std::string head = protocol::serialize_tunnel_http_request(request);
      co_await send_frame(*ws, id, FrameKind::HttpRequest, std::move(head));
      for (const auto& piece : c.pieces) co_await send_frame(*ws, id, FrameKind::Data, piece);
      co_await send_frame(*ws, id, c.ending, "");
      const Frame first = co_await read_frame(*ws);
      EXPECT_EQ(first.stream_id, id) << c.name;
      // For a given-up request only the Abort is checked. Nothing is asserted about what the
      // gateway saw.
      if (!c.answer) {
        EXPECT_EQ(first.kind, FrameKind::Abort) << c.name;
      } else {
        EXPECT_EQ(first.kind, FrameKind::HttpResponse) << c.name;
        const Frame body = co_await read_frame(*ws);
        EXPECT_EQ(body.payload, c.answer) << c.name;
        const Frame end = co_await read_frame(*ws);
        EXPECT_EQ(end.kind, FrameKind::End) << c.name;
        EXPECT_EQ(gateway.framings.size(), seen + 1) << c.name;
        if (gateway.framings.size() == seen + 1) {
          EXPECT_EQ(gateway.framings.back(), c.framing) << c.name;
        }
      }
      ++id;
    }
    shutdown.set();
    gateway.acceptor.close();
  }, 2);
}

TEST(TunnelClient, RequestsShareKeptAliveConnectionsToTheGateway) {
  Notices notices;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    ClientBetweenStandIns road(io, "s", notices.sink());
    auto& [relay, gateway, shutdown] = road;
    auto ws = co_await relay.accept_session();

    std::uint32_t next_id = 1;
    // Each call takes a fresh stream id through the captured counter and gathers Data payloads
    // until End or Abort.
    auto get = [&](std::string path) -> asio::awaitable<std::string> {
      const std::uint32_t id = next_id++;
      co_await send_frame(*ws, id, FrameKind::HttpRequest, http_request("GET", path));
      co_await send_frame(*ws, id, FrameKind::End, "");
      std::string body;
      for (;;) {
        const Frame f = co_await read_frame(*ws);
        if (f.kind == FrameKind::Data) body += f.payload;
        if (f.kind == FrameKind::End || f.kind == FrameKind::Abort) break;
      }
      co_return body;
    };
    const std::string a = co_await get("/a");
    const std::string b = co_await get("/b");
    EXPECT_EQ(a, "hello:");
    EXPECT_EQ(b, "hello:");
    // Two sequential GETs on one connection: the count stays 1.
    EXPECT_EQ(gateway.connections.load(), 1) << "one connection carries both requests";

    // The gateway closes after answering "/last", so "/c" needs a new connection, making 2.
    co_await get("/last");
    const std::string after_close = co_await get("/c");
    EXPECT_EQ(after_close, "hello:");
    EXPECT_EQ(gateway.connections.load(), 2) << "an answer that closes its connection is not reused";

    // "/drop" answers with keep-alive and then hangs up. "/d" must still succeed, which takes a
    // third connection.
    co_await get("/drop");
    const std::string after_drop = co_await get("/d");
    EXPECT_EQ(after_drop, "hello:") << "a connection the gateway dropped while idle is replaced";
    EXPECT_EQ(gateway.connections.load(), 3);

    co_await end_sharing(*ws, shutdown);
    gateway.acceptor.close();
  }, 2);
}

TEST(TunnelClient, AnythingButOkIsAFailedAttemptAndBackOffDoubles) {
  Notices notices;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    Relay relay(io.get_executor());
    ShutdownSignal shutdown;
    // The relay's own port is given as the gateway address. This test sends no requests, so it is
    // never used as one.
    asio::co_spawn(io, run_tunnel_client(relay.preview_url(), "s", lease, relay.acceptor.local_endpoint(), shutdown, notices.sink(), fast_timings()),
                   asio::detached);
    {
      // First attempt: "ok " with a trailing space is not "ok", giving the 2 s notice at attempt
      // 1.
      auto ws = co_await relay.accept();
      co_await read_text(*ws);
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string("ok ")), asio::use_awaitable);
    }
    {
      // Second attempt: a ping arrives before "ok". The expected notices count this as failed,
      // giving 4 s at attempt 2.
      auto ws = co_await relay.accept();
      co_await read_text(*ws);
      co_await ws->async_ping({}, asio::use_awaitable);
      ws->text(true);
      co_await ws->async_write(asio::buffer(std::string("ok")), as_tuple_awaitable);  // the client may be gone
    }
    {
      // Third attempt: no answer within the 300 ms authentication limit, giving 8 s at attempt 3.
      auto ws = co_await relay.accept();  // silence: the client gives up after its time-out
      co_await read_text(*ws);
      co_await sleep_for(500ms);
    }
    // A real session, closed by the relay: the schedule restarts at 1 s.
    {
      // Fourth: a real session that the relay closes. The schedule restarts at 1 s, and no
      // "reconnected" line appears because no session had succeeded before it.
      auto ws = co_await relay.accept_session();
      co_await ws->async_close(websocket::close_code::normal, as_tuple_awaitable);
    }
    {
      // Fifth: a session after an earlier one, so it brings the "reconnected" notice. Shutdown
      // then ends it without a further disconnect notice.
      auto ws = co_await relay.accept_session();
      co_await sleep_for(50ms);
      shutdown.set();
      co_await sleep_for(50ms);
    }
  }, 2);
  const std::vector<std::string> expected = {
      "Preview tunnel disconnected. Reconnecting in 2s (attempt 1)...",
      "Preview tunnel disconnected. Reconnecting in 4s (attempt 2)...",
      "Preview tunnel disconnected. Reconnecting in 8s (attempt 3)...",
      "Preview tunnel disconnected. Reconnecting in 1s (attempt 1)...",
      "Preview tunnel reconnected.",
  };
  EXPECT_EQ(notices.lines, expected);
}

TEST(TunnelClient, ARelayThatNeverAnswersTheHandshakeIsAFailedAttempt) {
  Notices notices;
  bool reconnected = false;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    ClientBetweenStandIns road(io, "s", notices.sink());
    auto& [relay, gateway, shutdown] = road;
    // Taken and held, never answered: as from a relay host that went away mid-handshake.
    auto silent = co_await relay.acceptor.async_accept(asio::use_awaitable);
    // Index 0 means the next attempt authenticated before 5 s passed.
    auto next = co_await (relay.accept_session() || sleep_for(5s));
    if (next.index() != 0) {
      ADD_FAILURE() << "the client stays in its first attempt";
      shutdown.set();
      relay.acceptor.close();
      gateway.acceptor.close();
      co_return;
    }
    reconnected = true;
    auto& ws = *std::get<0>(next);
    // The limit is the handshake's only: a session outlives it.
    co_await sleep_for(1500ms);
    co_await send_frame(ws, 1, FrameKind::HttpRequest, http_request("GET", "/"));
    co_await send_frame(ws, 1, FrameKind::End, "");
    const Frame head = co_await read_frame(ws);
    EXPECT_EQ(head.kind, FrameKind::HttpResponse);
    co_await end_sharing(ws, shutdown);
    gateway.acceptor.close();
  }, 2);
  EXPECT_TRUE(reconnected);
  // The single notice is for the silent connection. Ending through shutdown adds none.
  EXPECT_EQ(notices.lines, std::vector<std::string>{"Preview tunnel disconnected. Reconnecting in 2s (attempt 1)..."});
}

TEST(TunnelClient, StreamLimitBadPathsAndRefusedWebSocketsFreeTheirSlots) {
  Notices notices;
  testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    ClientBetweenStandIns road(io, "s", notices.sink());
    auto& [relay, gateway, shutdown] = road;
    auto ws = co_await relay.accept_session();

    // 129 requests whose bodies never come: the 129th is refused, and only it.
    for (std::uint32_t id = 1; id <= 129; ++id) co_await send_frame(*ws, id, FrameKind::HttpRequest, http_request("POST", "/slow"));
    const Frame refused = co_await read_frame(*ws);
    EXPECT_EQ(refused.stream_id, 129u);
    EXPECT_EQ(refused.kind, FrameKind::Abort);
    EXPECT_TRUE(refused.payload.empty());
    // An Abort before any body fails the request: the gateway never sees a complete one.
    for (std::uint32_t id = 1; id <= 128; ++id) co_await send_frame(*ws, id, FrameKind::Abort, "");
    // Sized 129 so a stream id indexes it directly. Slot 0 is unused.
    std::vector<bool> aborted(129, false);
    for (int i = 0; i < 128; ++i) {
      const Frame f = co_await read_frame(*ws);
      EXPECT_EQ(f.kind, FrameKind::Abort);
      if (f.stream_id >= 1 && f.stream_id <= 128) aborted[f.stream_id] = true;
    }
    EXPECT_EQ(std::count(aborted.begin(), aborted.end(), true), 128);

    // Bad paths and bad payloads: Abort, and nothing reaches the gateway.
    co_await send_frame(*ws, 200, FrameKind::HttpRequest, http_request("GET", "//evil.example/"));
    co_await send_frame(*ws, 201, FrameKind::HttpRequest, http_request("GET ", "/"));
    co_await send_frame(*ws, 202, FrameKind::HttpRequest, "{");
    for (std::uint32_t id = 200; id <= 202; ++id) {
      const Frame f = co_await read_frame(*ws);
      EXPECT_EQ(f.kind, FrameKind::Abort);
    }

    // 130 WebSocket opens the gateway refuses: each is aborted and frees its slot.
    const std::string open = protocol::serialize_tunnel_ws_open({"/socket", {{"host", "preview.example"}}});
    for (std::uint32_t id = 300; id < 430; ++id) {
      co_await send_frame(*ws, id, FrameKind::WsOpen, open);
      const Frame f = co_await read_frame(*ws);
      EXPECT_EQ(f.stream_id, id);
      EXPECT_EQ(f.kind, FrameKind::Abort);
    }
    // Stream 500 is answered, so every slot above has been freed.
    co_await send_frame(*ws, 500, FrameKind::HttpRequest, http_request("GET", "/after"));
    co_await send_frame(*ws, 500, FrameKind::End, "");
    const Frame head = co_await read_frame(*ws);
    EXPECT_EQ(head.stream_id, 500u);
    EXPECT_EQ(head.kind, FrameKind::HttpResponse);
    EXPECT_EQ(std::count(gateway.targets.begin(), gateway.targets.end(), "/after"), 1);
    EXPECT_EQ(std::count(gateway.targets.begin(), gateway.targets.end(), "/slow"), 0);
    // None of the bad requests reached the gateway, which would have recorded "/".
    EXPECT_EQ(std::count(gateway.targets.begin(), gateway.targets.end(), "/"), 0);
    shutdown.set();
    gateway.acceptor.close();
  }, 2);
}

// ---------------------------------------------------------------------------------------------
// wss: the relay's certificate is checked against the trusted roots and the relay's host name.

namespace ssl = asio::ssl;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A TLS server context that shows the given certificate chain and key.
std::unique_ptr<ssl::context> server_context(const kolvi::testing::TestCertificate& cert) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(asio::buffer(cert.cert_pem));
  context->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
  return context;
}

// A stand-in relay behind TLS; each accept says which certificate it shows.
struct TlsRelay {
  tcp::acceptor acceptor;
  explicit TlsRelay(asio::any_io_executor ex) : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  // An https URL, so the client dials wss and checks the certificate against `host`.
  Url preview_url(const std::string& host = "localhost") const {
    return Url::parse("https://" + host + ":" + std::to_string(acceptor.local_endpoint().port()) + "/");
  }

  struct Accepted {
    std::unique_ptr<TlsWs> ws;  // null when the TLS handshake failed
    boost::system::error_code tls_error;
    std::string server_name;  // what the client sent as SNI
  };
  asio::awaitable<Accepted> accept(ssl::context& context) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto ws = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), context);
    // Bounds the TLS and WebSocket handshakes so a stalled client cannot hang the test.
    // expires_never afterwards keeps session reads free of that limit.
    beast::get_lowest_layer(*ws).expires_after(10s);
    Accepted out;
    auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, as_tuple_awaitable);
    // Read whether or not the handshake succeeded, so a refused client's SNI is still recorded. It
    // stays empty when no name was sent.
    if (const char* name = SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) out.server_name = name;
    if (ec) {
      out.tls_error = ec;
      co_return out;
    }
    co_await ws->async_accept(asio::use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    out.ws = std::move(ws);
    co_return out;
  }
};

// Polls every 10 ms, up to 1000 times (about 10 s). It returns without complaint on timeout, and
// the caller's expectations then fail.
asio::awaitable<void> wait_for_notices(Notices& notices, std::size_t count) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(notices.mutex);
      if (notices.lines.size() >= count) co_return;
    }
    co_await sleep_for(10ms);
  }
}

// One test, in this order: the trusted roots are process-wide and only ever grow.
TEST(TunnelClientTls, TrustsOnlyItsRootsAndChecksTheRelaysName) {
  kolvi::testing::TestCa ca;
  const auto localhost_context = server_context(ca.issue("DNS:localhost"));
  const auto other_name_context = server_context(ca.issue("DNS:other.example,IP:127.0.0.1"));
  const std::string first_notice = "Preview tunnel disconnected. Reconnecting in 2s (attempt 1)...";

  // An unknown CA is refused, even when the environment points OpenSSL at it.
  const auto ca_file = std::filesystem::temp_directory_path() / ("kolvi-tunnel-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << ca.pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  Notices untrusted;
  TlsRelay::Accepted refused;
  kolvi::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    TlsRelay relay(io.get_executor());
    ShutdownSignal shutdown;
    TunnelClientTimings timings = fast_timings();
    // The 2 s wait after the failure would last 2 s here. Setting shutdown ends it early.
    timings.backoff_second = 1s;  // the wait after the failure is cut short by the shutdown
    asio::co_spawn(io, run_tunnel_client(relay.preview_url(), "s", lease, relay.acceptor.local_endpoint(), shutdown, untrusted.sink(), timings),
                   asio::detached);
    // A certificate for the right name, from a CA the client does not yet trust.
    refused = co_await relay.accept(*localhost_context);
    co_await wait_for_notices(untrusted, 1);
    shutdown.set();
    relay.acceptor.close();
  }, 2);
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(ca_file);
  EXPECT_FALSE(refused.ws);
  EXPECT_TRUE(refused.tls_error) << "the client must end the handshake";
  // The client sent "localhost" as SNI before refusing the certificate.
  EXPECT_EQ(refused.server_name, "localhost");
  EXPECT_EQ(untrusted.lines, std::vector<std::string>{first_notice});

  // With the CA trusted: a certificate for another name is refused, the right one is taken,
  // and the tunnel works as over plain TCP.
  protocol::testing::add_root_certificates_for_tests(ca.pem);
  Notices trusted;
  TlsRelay::Accepted wrong_name;
  kolvi::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    TlsRelay relay(io.get_executor());
    Gateway gateway(io.get_executor());
    ShutdownSignal shutdown;
    asio::co_spawn(io, run_tunnel_client(relay.preview_url(), "tls-secret", lease, gateway.endpoint(), shutdown, trusted.sink(), fast_timings()),
                   asio::detached);
    // First attempt against the wrong name, which fails. The client's retry meets the localhost
    // certificate.
    wrong_name = co_await relay.accept(*other_name_context);
    auto accepted = co_await relay.accept(*localhost_context);
    EXPECT_EQ(accepted.server_name, "localhost");
    if (!accepted.ws) {
      ADD_FAILURE() << "TLS handshake failed: " << accepted.tls_error.message();
      shutdown.set();
      relay.acceptor.close();
      gateway.acceptor.close();
      co_return;
    }
    auto& ws = *accepted.ws;
    int pings = 0;
    const std::string auth = co_await take_auth(ws, &pings);
    EXPECT_EQ(auth, R"({"version":1,"lease_id":"00000000-0000-0000-0000-000000000001","tunnel_secret":"tls-secret"})");

    co_await send_frame(ws, 3, FrameKind::HttpRequest, http_request("GET", "/big"));
    co_await send_frame(ws, 3, FrameKind::End, "");
    const Frame head = co_await read_frame(ws);
    EXPECT_EQ(pings, 1) << "\"ok\" is followed by a ping at once";
    EXPECT_EQ(head.kind, FrameKind::HttpResponse);
    const std::vector<std::size_t> pieces = co_await read_body_pieces(ws);
    EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::size_t{0}), 70000u);

    const bool ended = co_await end_sharing(ws, shutdown);
    EXPECT_TRUE(ended) << "the session ends when sharing ends";
    relay.acceptor.close();
    gateway.acceptor.close();
  }, 2);
  EXPECT_FALSE(wrong_name.ws) << "a certificate for other.example must not pass for localhost";
  EXPECT_TRUE(wrong_name.tls_error);
  // The only notice is from the wrong-name attempt.
  EXPECT_EQ(trusted.lines, std::vector<std::string>{first_notice});

  // A relay named by its address: SNI carries host names only, and the certificate must hold
  // that address, not a name.
  const auto address_context = server_context(ca.issue("IP:127.0.0.1"));
  Notices by_address;
  bool name_refused = false;
  bool address_taken = false;
  // Starts as "unset", so an empty result shows the accept ran and recorded no SNI.
  std::string sent_name = "unset";
  std::string address_auth;
  kolvi::testing::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    TlsRelay relay(io.get_executor());
    ShutdownSignal shutdown;
    asio::co_spawn(io, run_tunnel_client(relay.preview_url("127.0.0.1"), "ip-secret", lease, relay.acceptor.local_endpoint(), shutdown, by_address.sink(), fast_timings()),
                   asio::detached);
    // A certificate for localhost alone, which must not pass for 127.0.0.1.
    auto name_only = co_await relay.accept(*localhost_context);
    name_refused = !name_only.ws && name_only.tls_error;
    auto accepted = co_await relay.accept(*address_context);
    sent_name = accepted.server_name;
    if (accepted.ws) {
      address_taken = true;
      address_auth = co_await read_text(*accepted.ws);
    }
    shutdown.set();
    relay.acceptor.close();
  }, 2);
  EXPECT_TRUE(name_refused) << "a certificate for localhost must not pass for 127.0.0.1";
  EXPECT_TRUE(address_taken);
  EXPECT_EQ(sent_name, "");
  // Reading the authentication proves the session got past TLS and the WebSocket handshake.
  EXPECT_NE(address_auth.find("\"tunnel_secret\":\"ip-secret\""), std::string::npos) << address_auth;
}

}  // namespace
}  // namespace kolvi::tunnel
