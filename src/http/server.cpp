#include "http/server.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <array>
#include <span>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "base/send_now.hpp"
#include "base/shutdown_signal.hpp"
#include "base/worker_contexts.hpp"
#include "http/head_text.hpp"
#include "http/hop_field_shield.hpp"
#include "http/plain_head.hpp"

namespace kolvi::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct HttpServerShared {
  HttpServerShared(tcp::acceptor a, HttpHandler h, HttpServerOptions o)
      : io(a.get_executor()),
        strand(asio::make_strand(io)),
        acceptor(std::move(a)),
        handler(std::move(h)),
        options(o),
        pause(strand) {}

  asio::any_io_executor io;
  asio::strand<asio::any_io_executor> strand;  // of the accept loop
  tcp::acceptor acceptor;
  HttpHandler handler;
  HttpServerOptions options;
  asio::steady_timer pause;
  std::atomic<bool> stopping{false};
  ShutdownSignal ended;  // set once serving has ended on its own

  std::mutex mutex;  // guards `sessions` and `end_reason`, for one operation at a time
  std::unordered_map<std::uint64_t, std::weak_ptr<HttpSession>> sessions;
  std::uint64_t next_id = 0;
  std::optional<Error> end_reason;
};

struct HttpSession : std::enable_shared_from_this<HttpSession> {
  HttpSession(std::shared_ptr<HttpServerShared> s, tcp::socket socket)
      : shared(std::move(s)),
        executor(socket.get_executor()),
        stream(std::move(socket)),
        // Closed, as a stream's own time-out would: every read and write after it fails as well.
        deadline(executor, [this] {
          error_code ec;
          stream.socket().close(ec);
        }) {}

  asio::awaitable<void> run();
  bool move_to(const asio::any_io_executor& wanted);
  asio::awaitable<bool> drain_body(HttpExchange::Parser& parser);
  asio::awaitable<void> close(bool linger);

  std::shared_ptr<HttpServerShared> shared;
  asio::any_io_executor executor;  // the connection's worker context or strand
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Deadline deadline;  // of the wait for a request head, and of a write the client does not take
  std::string head_text;  // the answer's head on its way out, kept for the next answer
  ListedResponseHead listed_head;  // room for an answer's head as a field list, likewise
  // The request being served: its head alone when it was plain, else Beast's parser holds it.
  std::optional<HttpExchange::Parser> parser;
  HttpExchange::RequestHead plain_head;
  std::uint64_t id = 0;
  bool idle = false;   // waiting for a request head; only touched on the strand
  bool taken = false;  // the stream was handed over
};

namespace {

constexpr std::size_t kBodyReadSize = 64 * 1024;

bool is_http_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  return v;
}

bool status_has_body(unsigned status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// An unusually long head does not stay with an idle connection.
constexpr std::size_t kKeptHeadRoom = 8 * 1024;

}  // namespace

// ---- HttpExchange ----

HttpExchange::HttpExchange(HttpSession& session, Parser* parser, RequestHead& head)
    : session_(session),
      parser_(parser),
      head_(head),
      head_request_(head.method() == bhttp::verb::head),
      version_(head.version()) {}

const HttpExchange::RequestHead& HttpExchange::request() const { return head_; }

bool HttpExchange::is_head_request() const { return head_request_; }

bool HttpExchange::wants_continue() const {
  return version_ >= 11 && beast::iequals(request()[bhttp::field::expect], "100-continue");
}

HttpExchange::RequestHead HttpExchange::take_request_head() {
  if (!head_taken_) continue_wanted_ = wants_continue();
  head_taken_ = true;
  return std::move(head_);
}

bool HttpExchange::body_done() const { return !parser_ || parser_->is_done(); }

std::optional<std::uint64_t> HttpExchange::body_length() const {
  if (!parser_) return std::nullopt;
  auto v = parser_->content_length();
  if (!v) return std::nullopt;
  return *v;
}

asio::awaitable<void> HttpExchange::send_continue() {
  if (continue_sent_ || state_ != State::none) co_return;
  continue_sent_ = true;
  if (!(head_taken_ ? continue_wanted_ : wants_continue())) co_return;
  static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
  session_.deadline.expires_after(session_.shared->options.write_timeout);
  co_await asio::async_write(session_.stream, asio::buffer(text.data(), text.size()), asio::use_awaitable);
  session_.deadline.clear();
}

asio::awaitable<std::size_t> HttpExchange::read_body_some(asio::mutable_buffer buffer) {
  if (body_failed_) throw system_error(bhttp::error::partial_message);
  if (!parser_) co_return 0;
  auto& parser = *parser_;
  // Reads take no more than the buffer's spare capacity (at least 512 bytes); bodies get room
  // for large reads, heads of idle connections do not hold it.
  if (session_.buffer.capacity() < kBodyReadSize) session_.buffer.reserve(kBodyReadSize);
  while (!parser.is_done()) {
    co_await send_continue();
    parser.get().body().data = buffer.data();
    parser.get().body().size = buffer.size();
    auto [ec, n] = co_await bhttp::async_read_some(session_.stream, session_.buffer, parser, tuple_awaitable);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      throw system_error(ec);
    }
    std::size_t got = buffer.size() - parser.get().body().size;
    if (got > 0) co_return got;
  }
  co_return 0;
}

void HttpExchange::abort_body_read() {
  if (state_ == State::taken) return;
  error_code ec;
  session_.stream.socket().cancel(ec);
}

void HttpExchange::forgo_body() {
  body_failed_ = true;
  keep_alive_ = false;
}

asio::awaitable<std::optional<std::string>> HttpExchange::read_body(std::size_t limit,
                                                                    std::optional<std::chrono::milliseconds> within) {
  if (auto n = body_length(); n && *n > limit) co_return std::nullopt;
  // A read that completed just as the time ran out is not cancelled by it: the flag ends the
  // loop then.
  bool late = false;
  std::optional<Deadline> deadline;
  if (within) {
    deadline.emplace(session_.executor, [this, &late] {
      late = true;
      abort_body_read();
    });
    deadline->expires_after(*within);
  }
  std::string body;
  std::string chunk(64 * 1024, '\0');
  try {
    for (;;) {
      std::size_t n = co_await read_body_some(asio::buffer(chunk));
      if (n == 0) co_return body;
      if (late) break;
      if (body.size() + n > limit) co_return std::nullopt;
      body.append(chunk.data(), n);
    }
  } catch (const system_error&) {
    if (!late) co_return std::nullopt;
  }
  forgo_body();
  co_return std::nullopt;
}

bool HttpExchange::settle_keep_alive(bool framed) {
  keep_alive_ = keep_alive_ && framed && !session_.shared->stopping.load();
  return keep_alive_;
}

asio::awaitable<void> HttpExchange::respond(bhttp::response<bhttp::string_body>& response) {
  if (state_ != State::none) throw std::logic_error("response already started");
  state_ = State::cut;  // until the write completes
  bool head_only = is_head_request() || !status_has_body(response.result_int());
  if (status_has_body(response.result_int())) response.content_length(response.body().size());
  response.version(11);
  response.keep_alive(settle_keep_alive(true));
  session_.head_text.clear();
  append_head_text(session_.head_text, response.base());
  if (!send_whole_now(response.body(), head_only)) co_await write_rest_of_whole();
}

ListedResponseHead& HttpExchange::response_head_room() {
  auto& head = session_.listed_head;
  head.fields.clear();
  if (head.fields.capacity() > kKeptHeadRoom) head.fields = FieldList();
  head.status = 200;
  head.version = 11;
  head.reason.clear();
  return head;
}

asio::awaitable<void> HttpExchange::respond(ListedResponseHead& head, std::string& body) {
  if (state_ != State::none) throw std::logic_error("response already started");
  state_ = State::cut;
  bool head_only = is_head_request() || !status_has_body(head.status);
  if (status_has_body(head.status)) head.fields.set_content_length(body.size());
  head.version = 11;
  head.fields.set_keep_alive(11, settle_keep_alive(true));
  session_.head_text.clear();
  append_head_text(session_.head_text, head);
  if (!send_whole_now(body, head_only)) co_await write_rest_of_whole();
}

// The head in `head_text`, then the body, in one write: what the socket takes at once goes
// without a coroutine of its own; the rest follows with `write_rest_of_whole`, bounded by the
// session's deadline. Nothing else uses the stream meanwhile, and the stream's own time-out is
// not set while a handler runs, so the socket takes the write itself.
bool HttpExchange::send_whole_now(std::string_view body, bool head_only) {
  whole_ = {asio::buffer(session_.head_text), head_only ? asio::const_buffer() : asio::buffer(body.data(), body.size())};
  if (!send_now(session_.stream.socket(), whole_)) return false;
  whole_written();
  return true;
}

asio::awaitable<void> HttpExchange::write_rest_of_whole() {
  session_.deadline.expires_after(session_.shared->options.write_timeout);
  co_await asio::async_write(session_.stream.socket(), whole_, asio::use_awaitable);
  session_.deadline.clear();
  whole_written();
}

void HttpExchange::whole_written() {
  auto& text = session_.head_text;
  if (text.capacity() > kKeptHeadRoom) std::string().swap(text);
  state_ = State::complete;
}

asio::awaitable<bool> HttpExchange::begin_response(ResponseHead& head, bool hold_head) {
  if (state_ != State::none) throw std::logic_error("response already started");
  state_ = State::cut;
  bool has_body = !is_head_request() && status_has_body(head.result_int());
  bool framed = true;
  bhttp::response<bhttp::empty_body> res(std::move(head));
  if (has_body) {
    auto it = res.find(bhttp::field::content_length);
    if (it != res.end()) remaining_ = parse_length(it->value());
    if (!remaining_) {
      res.erase(bhttp::field::content_length);
      if (version_ >= 11)
        res.chunked(true);
      else
        framed = false;  // the end of the body is the end of the connection
    }
  }
  res.version(11);
  res.keep_alive(settle_keep_alive(framed));
  chunked_ = has_body && res.chunked();
  session_.head_text.clear();
  append_head_text(session_.head_text, res.base());
  co_return co_await start_streaming(has_body, hold_head);
}

asio::awaitable<bool> HttpExchange::begin_response(ListedResponseHead& head, bool hold_head) {
  if (state_ != State::none) throw std::logic_error("response already started");
  state_ = State::cut;
  bool has_body = !is_head_request() && status_has_body(head.status);
  bool framed = true;
  auto& fields = head.fields;
  if (has_body) {
    if (auto length = fields.first(bhttp::field::content_length)) remaining_ = parse_length(*length);
    if (!remaining_) {
      fields.erase(bhttp::field::content_length);
      if (version_ >= 11)
        fields.set_chunked();
      else
        framed = false;  // the end of the body is the end of the connection
    }
  }
  head.version = 11;
  fields.set_keep_alive(11, settle_keep_alive(framed));
  chunked_ = has_body && fields.chunked();
  session_.head_text.clear();
  append_head_text(session_.head_text, head);
  co_return co_await start_streaming(has_body, hold_head);
}

// The head is in `head_text`, ours to write alone or with the first piece; chunks are framed as
// they go.
asio::awaitable<bool> HttpExchange::start_streaming(bool has_body, bool hold_head) {
  head_held_ = hold_head && has_body;
  if (!head_held_) co_await write_held({});
  state_ = has_body ? State::streaming : State::complete;
  co_return has_body;
}

// One write: the head when it is still to go, then `data` (as a chunk when chunked), then,
// with `last`, the end of a chunked body.
asio::awaitable<void> HttpExchange::write_held(asio::const_buffer data, bool last) {
  auto& text = session_.head_text;
  std::array<char, 20> line;
  std::array<asio::const_buffer, 5> pieces;
  std::size_t count = 0;
  pieces[count++] = asio::buffer(text);
  if (!chunked_) {
    pieces[count++] = data;
  } else {
    if (data.size() > 0) {
      auto size_line = chunk_size_line(line, data.size());
      pieces[count++] = asio::buffer(size_line.data(), size_line.size());
      pieces[count++] = data;
      pieces[count++] = asio::buffer(kChunkEnd.data(), kChunkEnd.size());
    }
    if (last) pieces[count++] = asio::buffer(kLastChunk.data(), kLastChunk.size());
  }
  // What the socket takes at once goes without a trip through the event loop; the rest waits.
  const std::span<asio::const_buffer> rest(pieces.data(), count);
  error_code ec;
  if (!send_now(session_.stream.socket(), rest)) {
    session_.deadline.expires_after(session_.shared->options.write_timeout);
    std::tie(ec, std::ignore) = co_await asio::async_write(session_.stream.socket(), rest, tuple_awaitable);
    session_.deadline.clear();
  }
  text.clear();
  if (text.capacity() > kKeptHeadRoom) std::string().swap(text);
  head_held_ = false;
  if (ec) {
    state_ = State::cut;
    throw system_error(ec);
  }
}

asio::awaitable<void> HttpExchange::write_body(asio::const_buffer data) {
  if (state_ != State::streaming) throw std::logic_error("no streamed response");
  if (data.size() == 0) co_return;
  if (remaining_) {
    if (data.size() > *remaining_) throw std::logic_error("body longer than its content-length");
    *remaining_ -= data.size();
  }
  co_await write_held(data);
}

asio::awaitable<void> HttpExchange::end_response(asio::const_buffer last) {
  if (state_ != State::streaming) throw std::logic_error("no streamed response");
  if (remaining_ && *remaining_ != last.size()) {
    cut_response();
    co_return;
  }
  if (remaining_) *remaining_ = 0;
  state_ = State::cut;
  if (chunked_ || head_held_ || last.size()) co_await write_held(last, true);
  state_ = State::complete;
}

tcp::socket* HttpExchange::body_socket() {
  if (state_ != State::streaming || !remaining_) return nullptr;
  return &session_.stream.socket();
}

std::chrono::milliseconds HttpExchange::write_timeout() const { return session_.shared->options.write_timeout; }

void HttpExchange::body_written(std::size_t n) {
  if (!remaining_ || n > *remaining_) throw std::logic_error("body longer than its content-length");
  *remaining_ -= n;
}

void HttpExchange::cut_response() {
  if (state_ == State::taken) return;
  state_ = State::cut;
  error_code ec;
  session_.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  session_.stream.socket().close(ec);
}

HttpExchange::Connection HttpExchange::take_connection() {
  if (state_ != State::none) throw std::logic_error("response already started");
  state_ = State::taken;
  session_.taken = true;
  return Connection{std::move(session_.stream), std::move(session_.buffer)};
}

// ---- the connection loop ----

// Reads one request head: a plain one without a body at once into `plain`, any other as
// bhttp::async_read_header does, with the shield before the parser (then in `parser`).
asio::awaitable<error_code> read_request_head(tcp::socket& socket, beast::flat_buffer& buffer,
                                              std::optional<bhttp::request_parser<bhttp::buffer_body>>& parser,
                                              HttpExchange::RequestHead& plain, std::size_t limit) {
  parser.reset();
  plain = {};
  if (buffer.size() == 0) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), tuple_awaitable);
    buffer.commit(n);
    if (ec == asio::error::eof && n == 0) co_return bhttp::error::end_of_stream;
    if (ec && ec != asio::error::eof) co_return ec;
  }
  {
    const auto data = buffer.data();
    if (auto used = read_plain_request_head({static_cast<const char*>(data.data()), data.size()}, limit, plain)) {
      buffer.consume(*used);
      co_return error_code{};
    }
    plain = {};
  }
  auto& p = parser.emplace();
  p.header_limit(static_cast<std::uint32_t>(limit));
  p.body_limit(boost::none);
  HopFieldShield shield;
  // The parser takes each whole field as it comes and holds its limit only to what it has not
  // taken yet: a head sent in small pieces would pass it many times over.
  std::size_t taken = 0;
  for (;;) {
    if (buffer.size() > 0) {
      auto data = buffer.data();
      shield.scan(static_cast<char*>(data.data()), data.size());
      error_code ec;
      const std::size_t used = p.put(data, ec);
      buffer.consume(used);
      shield.consumed(used);
      taken += used;
      if (taken > limit || (ec == bhttp::error::need_more && taken + buffer.size() > limit))
        co_return bhttp::error::header_limit;
      if (!ec) {
        shield.restore(p.get());
        co_return ec;
      }
      if (ec != bhttp::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), tuple_awaitable);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      error_code eof;
      p.put_eof(eof);
      co_return eof ? eof : error_code(bhttp::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// As the message's keep_alive() reads the head.
// As the message's keep_alive() reads the head; the first connection field found by its code in
// a walk of the few fields, where the map would compare names as text.
bool wants_keep_alive(const HttpExchange::RequestHead& head) {
  auto it = head.begin();
  while (it != head.end() && it->name() != bhttp::field::connection) ++it;
  if (head.version() < 11) return it != head.end() && lists_token(it->value(), "keep-alive");
  return it == head.end() || !lists_token(it->value(), "close");
}

asio::awaitable<bool> HttpSession::drain_body(HttpExchange::Parser& parser) {
  // A small unread request body is read and dropped so the connection can be kept.
  constexpr std::size_t max_drain = 1024 * 1024;
  std::size_t total = 0;
  char scratch[16 * 1024];
  stream.expires_after(std::chrono::seconds(5));
  while (!parser.is_done() && total <= max_drain) {
    parser.get().body().data = scratch;
    parser.get().body().size = sizeof scratch;
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
    total += sizeof scratch - parser.get().body().size;
  }
  stream.expires_never();
  co_return parser.is_done() && total <= max_drain;
}

asio::awaitable<void> HttpSession::close(bool linger) {
  error_code ec;
  auto& socket = stream.socket();
  if (!socket.is_open()) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    // Read what the client still sends for a moment, so that closing with unread data does not
    // reset the connection before the client has read our answer.
    char scratch[16 * 1024];
    std::size_t total = 0;
    stream.expires_after(std::chrono::seconds(2));
    while (total < 64 * 1024 * 1024) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
      if (rec) break;
      total += n;
    }
  }
  socket.close(ec);
}

asio::awaitable<void> HttpSession::run() {
  auto self = shared_from_this();
  const auto& options = shared->options;
  bool linger = false;
  try {
    for (;;) {
      if (shared->stopping.load()) break;
      idle = true;
      deadline.expires_after(options.head_timeout);
      auto ec = co_await read_request_head(stream.socket(), buffer, parser, plain_head, options.header_limit);
      deadline.clear();
      idle = false;
      if (taken) co_return;
      // A transfer coding other than chunked last leaves the body's length unknown: a proxy in
      // front could read the same bytes as a different request, so such a request is refused.
      if (!ec && parser && parser->get().count(bhttp::field::transfer_encoding) && !parser->chunked())
        ec = bhttp::error::bad_transfer_encoding;
      if (ec) {
        if (is_http_error(ec) && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          std::string_view text = ec == bhttp::error::header_limit
                                      ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n"
                                      : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
          stream.expires_after(std::chrono::seconds(5));
          co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), tuple_awaitable);
          linger = true;
        }
        break;
      }

      HttpExchange exchange(*this, parser ? &*parser : nullptr, parser ? parser->get().base() : plain_head);
      exchange.keep_alive_ = wants_keep_alive(exchange.request());
      try {
        co_await shared->handler(exchange);
      } catch (const std::exception&) {
        if (exchange.state_ == HttpExchange::State::taken) co_return;
        exchange.state_ = HttpExchange::State::cut;
      }
      if (exchange.state_ == HttpExchange::State::taken) co_return;
      if (exchange.state_ != HttpExchange::State::complete) break;
      if (!exchange.body_done()) {
        if (!exchange.keep_alive_ || !co_await drain_body(*parser)) {
          linger = true;
          break;
        }
      }
      if (!exchange.keep_alive_) break;
      if (exchange.continue_on_ && move_to(*exchange.continue_on_)) co_return;
    }
  } catch (const std::exception&) {
  }
  if (!taken) co_await close(linger);
}

// ---- the accept loop ----

namespace {

void start_session(const std::shared_ptr<HttpServerShared>& s, std::shared_ptr<HttpSession> session) {
  {
    std::lock_guard lock(s->mutex);
    session->id = s->next_id++;
    s->sessions.emplace(session->id, session);
  }
  // The completion handler owns the session until the coroutine ends: on another worker the
  // coroutine starts only after its starter has moved on.
  asio::co_spawn(session->executor, session->run(), [s, session, id = session->id](std::exception_ptr) {
    std::lock_guard lock(s->mutex);
    s->sessions.erase(id);
  });
}

}  // namespace

// Between two exchanges: the connection, with what was read past the last request, goes on as a
// new session on the wanted worker, and this one ends without closing it.
bool HttpSession::move_to(const asio::any_io_executor& wanted) {
  if (shared->stopping.load()) return false;
  const auto to = other_worker(executor, wanted);
  if (!to) return false;
  tcp::socket socket = stream.release_socket();
  move_socket(socket, *to);
  auto next = std::make_shared<HttpSession>(shared, std::move(socket));
  next->buffer = std::move(buffer);
  taken = true;
  start_session(shared, std::move(next));
  return true;
}

namespace {

// The listening socket itself is gone (closed or shut down under us, or never a listening
// socket): no retry can make it accept again.
bool listener_is_gone(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported || ec == asio::error::fault;
}

void end_serving(HttpServerShared& s, Error reason) {
  {
    std::lock_guard lock(s.mutex);
    s.end_reason = std::move(reason);
  }
  s.ended.set();
}

asio::awaitable<void> accept_connections(std::shared_ptr<HttpServerShared> s) {
  for (;;) {
    if (s->stopping.load()) co_return;
    // Each connection runs on one worker context (a strand of its own outside the runtime).
    auto [ec, socket] = co_await s->acceptor.async_accept(connection_executor(s->io), tuple_awaitable);
    if (s->stopping.load() || !s->acceptor.is_open()) co_return;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted)
        continue;
      if (listener_is_gone(ec)) {
        end_serving(*s, Error(ec.message()));
        co_return;
      }
      // Out of descriptors or similar: wait a moment rather than spin.
      s->pause.expires_after(std::chrono::seconds(1));
      co_await s->pause.async_wait(tuple_awaitable);
      continue;
    }
    // Answers go out piece by piece as they are read: Nagle would hold each piece's short tail
    // until the peer acknowledges.
    socket.set_option(tcp::no_delay(true), ec);
    start_session(s, std::make_shared<HttpSession>(s, std::move(socket)));
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServerShared> s) {
  try {
    co_await accept_connections(s);
  } catch (const std::exception& e) {
    if (!s->stopping.load()) end_serving(*s, as_error(e));
  }
}

}  // namespace

tcp::acceptor http_listen(asio::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

HttpServer::HttpServer(tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options) {
  endpoint_ = acceptor.local_endpoint();
  shared_ = std::make_shared<HttpServerShared>(std::move(acceptor), std::move(handler), options);
  asio::co_spawn(shared_->strand, accept_loop(shared_), asio::detached);
}

HttpServer::~HttpServer() {
  auto s = shared_;
  s->stopping.store(true);
  asio::post(s->strand, [s] {
    error_code ec;
    s->acceptor.close(ec);
    s->pause.cancel();
  });
  std::vector<std::shared_ptr<HttpSession>> live;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, weak] : s->sessions)
      if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  // Connections waiting for their next request are closed; busy ones finish their exchange.
  for (auto& session : live) {
    asio::post(session->executor, [session] {
      if (session->idle && !session->taken) {
        error_code ec;
        session->stream.socket().cancel(ec);
      }
    });
  }
}

tcp::endpoint HttpServer::local_endpoint() const { return endpoint_; }

asio::awaitable<Error> HttpServer::wait_end() {
  auto s = shared_;
  co_await s->ended.async_wait(asio::use_awaitable);
  std::optional<Error> reason;
  {
    std::lock_guard lock(s->mutex);
    reason = s->end_reason;
  }
  co_return std::move(*reason);
}

}  // namespace kolvi::http
