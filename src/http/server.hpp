#pragma once
// The HTTP/1.1 serving loop shared by the preview gateway and the relay: one coroutine per
// connection on its own strand, keep-alive, streamed request and response bodies, and hand-over
// of the connection for WebSocket upgrades. This header brings in Beast: include it from .cpp
// files only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/head_text.hpp"
#include "http/limits.hpp"

namespace kolvi::http {

struct HttpServerOptions {
  // Largest request head (request line and headers) in bytes.
  std::size_t header_limit = request_head_limit;
  // How long a connection may take to deliver a request head, idle keep-alive time included.
  std::chrono::milliseconds head_timeout{30'000};
  // How long one write may wait for the client to take it: a client that stops reading must
  // not hold its connection, and what is queued for it, for as long as it stays connected.
  std::chrono::milliseconds write_timeout{30'000};
};

struct HttpServerShared;
struct HttpSession;

// One request and its response, as the handler sees it. The request head has been read; the
// body is read on demand, so it can be streamed. The response is either whole (`respond`) or
// streamed (`begin_response`, `write_body`..., `end_response`). A body that cannot be finished
// is cut with `cut_response`: the connection is then closed without the body's end, so the
// client never takes a partial body for a complete one.
class HttpExchange {
 public:
  using RequestHead = boost::beast::http::request_header<>;
  using ResponseHead = boost::beast::http::response_header<>;

  const RequestHead& request() const;
  bool is_head_request() const;
  // Moves the request head out, for a handler that passes it on: request() is empty afterwards,
  // while the body and the answer are served as before.
  RequestHead take_request_head();

  // Next piece of the request body into `buffer`: n > 0 bytes, or 0 at the end of the body.
  // A broken body (connection gone, bad chunk framing) throws boost::system::system_error.
  boost::asio::awaitable<std::size_t> read_body_some(boost::asio::mutable_buffer buffer);
  // The whole body when it is at most `limit` bytes; nullopt when it is longer or broken. With
  // `within`, also nullopt when it has not all come by then: the connection then closes after
  // the answer, as the rest of the body is never read.
  boost::asio::awaitable<std::optional<std::string>> read_body(
      std::size_t limit, std::optional<std::chrono::milliseconds> within = std::nullopt);
  // True when the request has no body or it has been read to its end.
  bool body_done() const;
  // Length announced by the request's content-length, when it has one.
  std::optional<std::uint64_t> body_length() const;
  // Fails a pending `read_body_some` (the body then counts as broken), for a handler that stops
  // waiting for a body that does not come.
  void abort_body_read();
  // The rest of the request body will not be read: the response, not yet begun, then says the
  // connection closes, and it closes after the response.
  void forgo_body();

  // A whole response; content-length is set from the body (a HEAD request gets the head only).
  // Write failures throw boost::system::system_error, as do all writes below.
  // The arguments are taken by reference (and moved from): GCC mishandles temporaries inside
  // co_await expressions when the awaited call throws.
  boost::asio::awaitable<void> respond(boost::beast::http::response<boost::beast::http::string_body>& response);
  // Sends the head of a streamed response. The body is framed by the head's content-length when
  // it has one, chunked otherwise (close-delimited for HTTP/1.0 clients). Returns false when the
  // response has no body (HEAD request, 1xx, 204, 304): the exchange is then complete.
  // With `hold_head`, the head waits for the first `write_body` or `end_response` and goes out
  // in the same write: for a caller that already holds the body's first piece.
  boost::asio::awaitable<bool> begin_response(ResponseHead& head, bool hold_head = false);
  // An empty head for the answer, kept by the connection so that its room serves the next answer.
  ListedResponseHead& response_head_room();
  // The same for heads kept as a field list, changed exactly as the map would be; `body` is
  // taken as `response.body()` is.
  boost::asio::awaitable<void> respond(ListedResponseHead& head, std::string& body);
  boost::asio::awaitable<bool> begin_response(ListedResponseHead& head, bool hold_head = false);
  boost::asio::awaitable<void> write_body(boost::asio::const_buffer data);
  // Ends the body after `last`, written with the end in one write.
  boost::asio::awaitable<void> end_response(boost::asio::const_buffer last = {});
  void cut_response();
  // The socket under a streamed response framed by its content-length, for body bytes written
  // past the serializer (spliced from another socket); report them with `body_written`. Null
  // when the body is chunked or ends with the connection. Such writes wait for the client at
  // most `write_timeout()`, as the serving loop's own do.
  boost::asio::ip::tcp::socket* body_socket();
  void body_written(std::size_t n);
  std::chrono::milliseconds write_timeout() const;
  bool response_started() const { return state_ != State::none; }

  // Hands the connection over (for a WebSocket upgrade): the stream and any bytes already read
  // past the request head. The serving loop forgets the connection afterwards.
  struct Connection {
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
  };
  Connection take_connection();

  // After this exchange the connection is served on `executor`'s worker, when that is another
  // worker of the runtime: for a handler whose work for the client lives there, so that the
  // client's next requests need no hand-over between threads.
  void continue_on(const boost::asio::any_io_executor& executor) { continue_on_ = executor; }

 private:
  friend struct HttpSession;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  enum class State { none, streaming, complete, cut, taken };

  // `parser` reads the body; null when the head was read without it (the request has no body).
  HttpExchange(HttpSession& session, Parser* parser, RequestHead& head);
  bool wants_continue() const;
  bool settle_keep_alive(bool framed);
  boost::asio::awaitable<void> send_continue();
  boost::asio::awaitable<void> write_held(boost::asio::const_buffer data, bool last = false);
  bool send_whole_now(std::string_view body, bool head_only);
  boost::asio::awaitable<void> write_rest_of_whole();
  void whole_written();
  boost::asio::awaitable<bool> start_streaming(bool has_body, bool hold_head);

  HttpSession& session_;
  Parser* parser_;
  RequestHead& head_;
  State state_ = State::none;
  bool body_failed_ = false;
  bool continue_sent_ = false;
  bool keep_alive_ = false;
  bool head_held_ = false;  // the head waits for the first body piece
  bool chunked_ = false;    // the body goes out in chunks, framed here
  const bool head_request_;
  const unsigned version_;
  bool head_taken_ = false;
  bool continue_wanted_ = false;  // once the head is taken
  std::optional<std::uint64_t> remaining_;  // bytes still owed when framed by content-length
  std::array<boost::asio::const_buffer, 2> whole_;  // what is left of a whole answer to write
  std::optional<boost::asio::any_io_executor> continue_on_;
};

// The handler serves one exchange. It should always respond; an exception closes the connection.
using HttpHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Binds and listens on `endpoint`; throws boost::system::system_error.
boost::asio::ip::tcp::acceptor http_listen(boost::asio::any_io_executor executor,
                                           const boost::asio::ip::tcp::endpoint& endpoint);

// Serves connections from `acceptor` until destroyed. Accept failures caused by a refused, reset
// or aborted connection are skipped at once; a listener that can no longer accept at all (it
// was closed, shut down or is no listening socket) ends serving; any other failure is followed
// by a one-second pause. Destroying the server stops accepting, closes idle connections and
// lets open exchanges finish (their connections close afterwards). Safe to destroy from any
// thread.
class HttpServer {
 public:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Completes once serving has ended on its own, with what ended it; never while it goes on.
  // Destroying the server is not such an end. Cancellable (then throws operation_aborted).
  boost::asio::awaitable<Error> wait_end();

 private:
  std::shared_ptr<HttpServerShared> shared_;
  boost::asio::ip::tcp::endpoint endpoint_;
};

}  // namespace kolvi::http
