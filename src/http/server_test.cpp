#include "http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <thread>

#include "http/server_test_support.hpp"

namespace kolvi::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An io_context run by two threads for the lifetime of the fixture.
class HttpServerTest : public ::testing::Test, public server_test::ServedForTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  void serve(HttpHandler handler) { ServedForTest::serve(io_.get_executor(), std::move(handler)); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

asio::awaitable<void> echo_handler(HttpExchange& ex) {
  // Streams the request body back, in the framing the query asks for.
  std::string target(ex.request().target());
  http::response_header<> head;
  head.result(http::status::ok);
  std::string body;
  char buf[7000];
  for (;;) {
    std::size_t n = co_await ex.read_body_some(asio::buffer(buf));
    if (n == 0) break;
    body.append(buf, n);
  }
  if (target == "/whole") {
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = body;
    co_await ex.respond(res);
    co_return;
  }
  if (target == "/length" || target == "/cut-length" || target == "/held-length")
    head.set(http::field::content_length, std::to_string(body.size()));
  // "/held-...": the head goes with the first piece, the last piece with the end.
  const bool held = target.starts_with("/held");
  if (co_await ex.begin_response(head, held)) {
    std::size_t end = target == "/cut-length" ? body.size() / 2 : body.size();
    const std::size_t last = held ? std::min<std::size_t>(end, 1000) : 0;
    for (std::size_t i = 0; i < end - last; i += 1000)
      co_await ex.write_body(asio::buffer(body.data() + i, std::min<std::size_t>(1000, end - last - i)));
    if (target.starts_with("/cut")) {
      ex.cut_response();
      co_return;
    }
    co_await ex.end_response(asio::buffer(body.data() + end - last, last));
  }
}

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAcrossFramings) {
  serve(echo_handler);
  auto s = connect();
  std::string body(100'000, 'x');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);

  auto whole = roundtrip(s, post("/whole", body));
  EXPECT_EQ(whole.body(), body);
  EXPECT_EQ(whole[http::field::content_length], std::to_string(body.size()));
  // More than the socket takes at once: the rest follows as the client reads, in order.
  std::string large(16 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = char('a' + (i / 4093) % 26);
  EXPECT_TRUE(roundtrip(s, post("/whole", large)).body() == large);

  auto length = roundtrip(s, post("/length", body));
  EXPECT_EQ(length.body(), body);
  EXPECT_FALSE(length.chunked());

  auto chunked = roundtrip(s, post("/chunked", body));
  EXPECT_EQ(chunked.body(), body);
  EXPECT_TRUE(chunked.chunked());

  // A held head and a last piece written with the end: the same answers, in fewer writes.
  for (const std::string& sent : {body, std::string("abc"), std::string()}) {
    auto held = roundtrip(s, post("/held-chunked", sent));
    EXPECT_EQ(held.body(), sent);
    EXPECT_TRUE(held.chunked());
    auto held_length = roundtrip(s, post("/held-length", sent));
    EXPECT_EQ(held_length.body(), sent);
    EXPECT_EQ(held_length[http::field::content_length], std::to_string(sent.size()));
  }

  // A chunked upload is read to its end.
  auto up = roundtrip(s, "POST /whole HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(up.body(), "abcde");

  // HEAD: the head with the length it would have, no body; the connection stays usable.
  auto head = roundtrip(s, "HEAD /whole HTTP/1.1\r\nhost: x\r\n\r\n", true);
  EXPECT_EQ(head.body(), "");
  auto after = roundtrip(s, post("/whole", "ok"));
  EXPECT_EQ(after.body(), "ok");
  EXPECT_TRUE(after.keep_alive());
}

TEST_F(HttpServerTest, OldClientsGetCloseDelimitedBodies) {
  serve(echo_handler);
  auto s = connect();
  asio::write(s, asio::buffer(std::string("POST /chunked HTTP/1.0\r\ncontent-length: 3\r\n\r\nabc")));
  std::string all;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(all), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(all.find("transfer-encoding"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\nabc")) << all;
}

TEST_F(HttpServerTest, ACutBodyNeverLooksComplete) {
  serve(echo_handler);
  for (std::string framing : {"/cut", "/cut-length"}) {
    auto s = connect();
    std::string req = post(framing, std::string(5000, 'y'));
    asio::write(s, asio::buffer(req));
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    http::read(s, buffer_, parser, ec);
    EXPECT_TRUE(ec) << framing;
    EXPECT_FALSE(parser.is_done());
  }
}

TEST_F(HttpServerTest, AnswersExpectContinueWhenTheBodyIsRead) {
  serve(echo_handler);
  auto s = connect();
  asio::write(s, asio::buffer(std::string("POST /whole HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\nexpect: 100-continue\r\n\r\n")));
  std::string interim;
  asio::read_until(s, asio::dynamic_buffer(interim), "\r\n\r\n");
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("hi")));
  http::response<http::string_body> res;
  http::read(s, buffer_, res);
  EXPECT_EQ(res.body(), "hi");
}

// A handler that answers before the body has come says the connection closes, and it does.
TEST_F(HttpServerTest, ABodyForgoneEndsTheConnectionAfterTheAnswer) {
  serve([](HttpExchange& ex) -> asio::awaitable<void> {
    char buf[10];
    co_await ex.read_body_some(asio::buffer(buf));
    ex.forgo_body();
    http::response<http::string_body> res{http::status::payload_too_large, 11};
    res.body() = "no";
    co_await ex.respond(res);
  });
  auto s = connect();
  auto res = roundtrip(s, "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: 100000\r\n\r\n" + std::string(50, 'z'));
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "no");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(read_one_byte(s), asio::error::eof);
}

TEST_F(HttpServerTest, MalformedHeadsAreRefusedAndClosed) {
  serve(echo_handler);
  struct Case {
    std::string raw;
    unsigned status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nbad header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nx: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
      // Without chunked as the last coding the body's end is unknown: the rest must not be
      // read as another request.
      {"POST / HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto s = connect();
    auto res = roundtrip(s, c.raw);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_FALSE(res.keep_alive());
  }
}

// The limit counts every byte of a head, however its fields fall: the parser takes each whole
// field as it comes and, left to itself, holds the limit only to what it has not taken yet, so
// that a head of many empty fields could pass it several times over.
TEST_F(HttpServerTest, AHeadPastItsLimitIsRefused) {
  serve(echo_handler);
  for (const std::string first : {"", "x:1\r\n", "x: 1\r\n", "x:  1\r\n"}) {
    for (const std::string line : {"a:\r\n", "a: b\r\n"}) {
      std::string head = "GET / HTTP/1.1\r\n" + first;
      while (head.size() < 2 * request_head_limit) head += line;
      head += "\r\n";
      auto s = connect();
      boost::system::error_code ec;
      asio::write(s, asio::buffer(head), ec);
      beast::http::response_parser<beast::http::string_body> parser;
      beast::flat_buffer buffer;
      beast::http::read(s, buffer, parser, ec);
      EXPECT_EQ(parser.get().result_int(), 431) << line.size() << "-byte fields after " << first.size() << " bytes";
    }
  }
}

// The wait for each request head has its own time-out: a connection that keeps asking within it
// goes on, one that stops midway through a head or between requests is closed once it passes.
TEST_F(HttpServerTest, EachRequestHeadHasItsOwnTimeOut) {
  using Clock = std::chrono::steady_clock;
  HttpServerOptions options;
  options.head_timeout = std::chrono::milliseconds(400);
  ServedForTest::serve(io_.get_executor(), echo_handler, options);
  auto closes_after = [](tcp::socket& s) {
    const auto from = Clock::now();
    EXPECT_TRUE(read_one_byte(s));
    return Clock::now() - from;
  };

  auto kept = connect();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(roundtrip(kept, post("/whole", std::to_string(i))).body(), std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(closes_after(kept), std::chrono::milliseconds(100));

  auto stalled = connect();
  const auto opened = Clock::now();
  asio::write(stalled, asio::buffer(std::string("GET / HTTP/1.1\r\nhost:")));
  closes_after(stalled);
  EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(400));

  // A short time-out set after a long one still comes first.
  auto server_on = [&](std::chrono::milliseconds timeout) {
    options.head_timeout = timeout;
    return std::make_unique<HttpServer>(http_listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}),
                                        echo_handler, options);
  };
  auto patient = server_on(std::chrono::milliseconds(20'000));
  tcp::socket slow(client_io_);
  slow.connect(patient->local_endpoint());
  EXPECT_EQ(roundtrip(slow, post("/whole", "x")).body(), "x");
  auto hasty = server_on(std::chrono::milliseconds(100));
  tcp::socket quick(client_io_);
  quick.connect(hasty->local_endpoint());
  EXPECT_LT(closes_after(quick), std::chrono::milliseconds(10'000));
  EXPECT_EQ(roundtrip(slow, post("/whole", "still")).body(), "still");
}

TEST_F(HttpServerTest, ConnectionValuesTheParserRefusesReachTheHandler) {
  serve([](HttpExchange& ex) -> asio::awaitable<void> {
    std::string listed;
    for (const auto& f : ex.request()) listed += std::string(f.name_string()) + "=" + std::string(f.value()) + "\n";
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::string(ex.request().target()) + "\n" + listed;
    co_await ex.respond(res);
  });
  auto s = connect();
  auto res = roundtrip(s, "GET /a HTTP/1.1\r\nhost: x\r\nConnection: a;b\r\nProxy-Connection: x y\r\nx: 1\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "/a\nhost=x\nConnection=a;b\nProxy-Connection=x y\nx=1\n");
  EXPECT_TRUE(res.keep_alive());
  // The connection goes on; a "close" among tokens that do not all parse still closes it.
  res = roundtrip(s, "GET /b HTTP/1.1\r\nhost: x\r\nConnection: close, x y\r\n\r\n");
  EXPECT_EQ(res.body(), "/b\nhost=x\nConnection=close, x y\n");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(read_one_byte(s), asio::error::eof);
}

TEST_F(HttpServerTest, AListenerThatCanNoLongerAcceptEndsServing) {
  auto acceptor = http_listen(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const int listening = acceptor.native_handle();
  server_ = std::make_unique<HttpServer>(std::move(acceptor), echo_handler);
  std::promise<std::string> ended;
  asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
    const Error reason = co_await server_->wait_end();
    ended.set_value(reason.message());
  }, asio::detached);
  auto result = ended.get_future();

  auto s = connect();
  EXPECT_EQ(roundtrip(s, post("/whole", "hi")).body(), "hi");
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // As a failing network stack would: the socket stays open but accepts nothing any more.
  ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), "Invalid argument");
  // Connections already open are still served.
  EXPECT_EQ(roundtrip(s, post("/whole", "still")).body(), "still");
}

TEST_F(HttpServerTest, StoppingLetsOpenExchangesFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> first{true};
  serve([&](HttpExchange& ex) -> asio::awaitable<void> {
    if (first.exchange(false)) {
      entered.set_value();
      // Wait (without blocking the thread) until the test lets go.
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (release_future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = "done";
    co_await ex.respond(res);
  });
  auto endpoint = server_->local_endpoint();
  auto busy = connect();
  asio::write(busy, asio::buffer(std::string("GET / HTTP/1.1\r\nhost: x\r\n\r\n")));
  entered.get_future().wait();
  auto idle = connect();
  // Make sure the idle connection has been accepted before stopping.
  auto warm = roundtrip(idle, "GET / HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_EQ(warm.body(), "done");

  server_.reset();
  release.set_value();

  http::response<http::string_body> res;
  http::read(busy, buffer_, res);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());

  // The idle connection is closed, and nobody accepts any more.
  EXPECT_TRUE(read_one_byte(idle));
  boost::system::error_code ec;
  tcp::socket late(client_io_);
  late.connect(endpoint, ec);
  EXPECT_TRUE(ec);
}


// What Beast's serializer puts on the wire for a streamed answer written the way the exchange
// is used: the head alone (unless held), each piece as it comes, then the last piece with the end.
std::string beast_wire(http::response_header<> head, bool has_body, bool hold, const std::vector<std::string>& pieces,
                       const std::string& last) {
  std::string out;
  auto drain = [&out](auto& sr, bool header_only) {
    while (!(header_only ? sr.is_header_done() : sr.is_done())) {
      boost::system::error_code ec;
      std::size_t n = 0;
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
        n = beast::buffer_bytes(buffers);
      });
      if (ec == http::error::need_buffer) return;
      EXPECT_FALSE(ec) << ec.message();
      if (ec) return;
      sr.consume(n);
    }
  };
  if (!has_body) {
    http::response<http::empty_body> res(std::move(head));
    http::response_serializer<http::empty_body> sr(res);
    drain(sr, false);
    return out;
  }
  http::response<http::buffer_body> res(std::move(head));
  res.body().data = nullptr;
  res.body().more = true;
  http::response_serializer<http::buffer_body> sr(res);
  if (!hold) {
    sr.split(true);
    drain(sr, true);
  }
  for (const auto& piece : pieces) {
    res.body().data = const_cast<char*>(piece.data());
    res.body().size = piece.size();
    res.body().more = true;
    drain(sr, false);
  }
  res.body().data = last.empty() ? nullptr : const_cast<char*>(last.data());
  res.body().size = last.size();
  res.body().more = false;
  drain(sr, false);
  return out;
}

TEST_F(HttpServerTest, StreamedAnswersGoOnTheWireAsBeastWritesThem) {
  struct Case {
    std::string name;
    std::string request_line;  // with any extra header lines
    unsigned status = 200;
    bool length = false;  // the head announces its content-length
    bool hold = false;
    std::vector<std::string> pieces;
    std::string last;
    // How the answer should be framed, as the exchange decides.
    bool has_body = true;
    bool chunked = true;
    bool keep_alive = true;
  };
  std::string big(70'000, 'b');  // a size with letters in hex
  std::string mid(300, 'm');
  const std::vector<Case> cases = {
      {"empty", "GET /c HTTP/1.1", 200, false, false, {}, ""},
      {"one piece with the end", "GET /c HTTP/1.1", 200, false, false, {}, "hello"},
      {"one piece, then the end", "GET /c HTTP/1.1", 200, false, false, {"hello"}, ""},
      {"several", "GET /c HTTP/1.1", 200, false, false, {"a", mid, big}, "zz"},
      {"held head, first piece", "GET /c HTTP/1.1", 200, false, true, {"first", "second"}, ""},
      {"held head, whole small answer", "GET /c HTTP/1.1", 200, false, true, {}, "whole"},
      {"held head, empty answer", "GET /c HTTP/1.1", 200, false, true, {}, ""},
      {"closing", "GET /c HTTP/1.1\r\nconnection: close", 200, false, false, {"x"}, "y", true, true, false},
      {"HEAD", "HEAD /c HTTP/1.1", 200, false, false, {}, "", false, false},
      {"HEAD with length", "HEAD /c HTTP/1.1", 200, true, false, {}, "abc", false, false},
      {"204", "GET /c HTTP/1.1", 204, false, false, {}, "", false, false},
      {"304", "GET /c HTTP/1.1", 304, false, true, {}, "", false, false},
      {"HTTP/1.0", "GET /c HTTP/1.0", 200, false, false, {"abc"}, "def", true, false, false},
      {"HTTP/1.0 held", "GET /c HTTP/1.0", 200, false, true, {}, "abc", true, false, false},
      {"length", "GET /c HTTP/1.1", 200, true, false, {"abc", big}, "def", true, false},
      {"length held", "GET /c HTTP/1.1", 200, true, true, {}, "abc", true, false},
  };
  auto head_of = [](const Case& c) {
    http::response_header<> head;
    head.result(c.status);
    head.set(http::field::content_type, "text/plain");
    head.insert("X-App", "1");
    std::size_t size = c.last.size();
    for (const auto& p : c.pieces) size += p.size();
    if (c.length) head.set(http::field::content_length, std::to_string(size));
    return head;
  };
  std::atomic<std::size_t> current{0};
  serve([&](HttpExchange& ex) -> asio::awaitable<void> {
    const Case& c = cases[current.load()];
    auto head = head_of(c);
    if (!co_await ex.begin_response(head, c.hold)) co_return;
    for (const auto& piece : c.pieces) co_await ex.write_body(asio::buffer(piece));
    co_await ex.end_response(asio::buffer(c.last));
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    current = i;
    http::response_header<> head = head_of(c);
    head.version(11);
    if (c.chunked) {
      http::response<http::empty_body> framing(std::move(head));
      framing.chunked(true);
      head = std::move(framing.base());
    }
    http::response<http::empty_body> settled(std::move(head));
    settled.keep_alive(c.keep_alive);
    const std::string expected =
        beast_wire(std::move(settled.base()), c.has_body, c.hold, c.pieces, c.last);

    auto s = connect();
    asio::write(s, asio::buffer(c.request_line + "\r\nhost: x\r\n\r\n"));
    s.shutdown(tcp::socket::shutdown_send);
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.name;
    EXPECT_EQ(got, expected) << c.name;
  }
}

}  // namespace
}  // namespace kolvi::http
