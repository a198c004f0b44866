// Forwarding to the local app: the keep-alive client, header rules, streamed bodies both ways,
// widget injection into small whole HTML pages, and the usage count.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/idle_socket.hpp"
#include "base/send_now.hpp"
#include "base/splice.hpp"
#include "base/worker_contexts.hpp"
#include "gateway/gateway_internal.hpp"
#include "gateway/html_rewriter.hpp"
#include "gateway/local_app_connect.hpp"
#include "gateway/same_origin.hpp"
#include "http/head_text.hpp"
#include "http/plain_head.hpp"

namespace kolvi::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using http::FieldList;
using http::ListedResponseHead;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(4);
constexpr auto kTotalTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxIdle = 64;  // in all: each worker context keeps its own share
constexpr auto kMaxIdleAge = std::chrono::seconds(60);
constexpr std::size_t kPiece = 64 * 1024;
// Room for a response head (and a small body behind it) in one read. Bodies framed by their
// length are read past this buffer; only chunked ones are parsed through it, with more room.
constexpr std::size_t kHeadRoom = 4 * 1024;
constexpr std::size_t kChunkedRoom = 32 * 1024;
}  // namespace

// Closes the connection's socket when its deadline passes, which fails whatever is pending on it,
// and fails the wait for the browser's body while one is pending: a body that stalls must not
// hold the visitor's connection past the exchange. Everything runs on the request's strand. It
// belongs to the connection, so that a pooled one serves the next exchange without a new one.
struct ExchangeDeadline {
  explicit ExchangeDeadline(const asio::any_io_executor& ex) : deadline(ex, [this] { expire(); }) {}
  tcp::socket* socket = nullptr;
  HttpExchange* reading_body = nullptr;
  bool fired = false;
  Deadline deadline;  // last: gone first, so that it never fires into the members above

  void arm(tcp::socket& s, Clock::time_point at) {
    socket = &s;
    deadline.expires_at(at);
  }
  void disarm() {
    socket = nullptr;
    deadline.clear();
  }
  void expire() {
    if (!socket) return;
    fired = true;
    error_code ignored;
    socket->close(ignored);
    if (reading_body) reading_body->abort_body_read();
  }
};

// Idle keep-alive connections to the local app, taken and given back under a lock held only for
// the one operation.
class LocalAppClient {
 public:
  struct Connection {
    // A flat_buffer reads no more than its spare capacity (at least 512 bytes).
    explicit Connection(const asio::any_io_executor& ex)
        : socket(ex), context(&asio::query(ex, asio::execution::context)), deadline(ex) {
      buffer.reserve(kHeadRoom);
    }
    tcp::socket socket;
    const asio::execution_context* context;  // the worker whose requests may use it
    beast::flat_buffer buffer;
    std::string head_text;  // the request head on its way out
    Clock::time_point idle_since;
    ExchangeDeadline deadline;  // last: gone first, so that it never closes a socket gone before it
  };

  explicit LocalAppClient(const TcpEndpoint& endpoint)
      : endpoint_(endpoint), host_(local_app_host(endpoint)), origin_(local_app_origin(endpoint)) {}
  const TcpEndpoint& endpoint() const { return endpoint_; }
  // Written once: formatting the address is not cheap.
  const std::string& host() const { return host_; }
  const std::string& origin() const { return origin_; }

  // A pooled connection of the worker context `on` that the local app has neither closed nor
  // written to meanwhile, or null. Another context's connection would hand every read over
  // between threads. Checked however recently it was given back: an app whose body outran its
  // length leaves bytes that the next request would take for its answer.
  std::unique_ptr<Connection> take_idle(const asio::execution_context& on) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mutex_);
        auto mine = std::find_if(idle_.rbegin(), idle_.rend(), [&on](const auto& idle) { return idle->context == &on; });
        if (mine == idle_.rend()) return nullptr;
        c = std::move(*mine);
        idle_.erase(std::next(mine).base());
      }
      if (Clock::now() - c->idle_since < kMaxIdleAge && idle_socket_still_open(c->socket)) return c;
    }
  }

  void give_back(std::unique_ptr<Connection> c) {
    if (c->buffer.size() != 0) return;  // the app sent more than its answer
    // An idle connection keeps no more than a head's room.
    if (c->buffer.capacity() > kHeadRoom) {
      c->buffer = beast::flat_buffer();
      c->buffer.reserve(kHeadRoom);
    }
    c->idle_since = Clock::now();
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
  }

 private:
  TcpEndpoint endpoint_;
  std::string host_;
  std::string origin_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

std::shared_ptr<LocalAppClient> make_local_app_client(const TcpEndpoint& app_addr) {
  return std::make_shared<LocalAppClient>(app_addr);
}

namespace {

using Connection = LocalAppClient::Connection;

// A pooled connection the app closed before any of its answer came: the request never reached
// it. Part of an answer (partial_message) means the app had the request; sending it again could
// do it twice.
bool is_retryable(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Whether a header value, visible text, names `kind` before its parameters (any case).
bool names_before_parameters(std::string_view value, std::string_view kind) {
  return http::is_visible_header_value(value) &&
         beast::iequals(http::trim_header_value(value.substr(0, value.find(';'))), kind);
}

// The media type of the first content-type value is text/html, whatever its parameters.
bool is_html_type(std::optional<std::string_view> type) { return type && names_before_parameters(*type, "text/html"); }

// The disposition type of a content-disposition value is "inline": the page is shown, not saved.
// Static servers (serve-handler, behind Parcel's dev server and `serve`) send it with every
// file. Any other type, or a value that is not visible text, counts as a download.
bool is_inline_disposition(std::string_view value) { return names_before_parameters(value, "inline"); }

// One walk over the fields.
bool is_injectable(const ListedResponseHead& head, std::optional<std::uint64_t> length) {
  if (head.status != 200) return false;
  std::optional<std::string_view> type;
  std::optional<std::string_view> encoding;  // the first value
  for (const auto& f : head.fields.fields()) {
    switch (f.id) {
      case bhttp::field::content_range:
        return false;
      case bhttp::field::content_disposition:
        if (!is_inline_disposition(head.fields.value(f))) return false;
        break;
      case bhttp::field::content_type:
        if (!type) type = head.fields.value(f);
        break;
      case bhttp::field::content_encoding:
        if (!encoding) encoding = head.fields.value(f);
        break;
      default:
        break;
    }
  }
  // An encoding value that is not visible text counts as none.
  const bool identity = !encoding || !http::is_visible_header_value(*encoding) || beast::iequals(*encoding, "identity");
  return is_html_type(type) && identity && (!length || *length <= kInjectLimit);
}

// What described the app's page and no longer holds for the injected one.
bool describes_the_page(const FieldList& fields, const FieldList::Field& f) {
  switch (f.id) {
    case bhttp::field::content_length:
    case bhttp::field::etag:
    case bhttp::field::last_modified:
    case bhttp::field::content_md5:
    case bhttp::field::digest:
      return true;
    default:
      return beast::iequals(fields.name(f), "content-digest") || beast::iequals(fields.name(f), "repr-digest");
  }
}

// The app's answer as its head was read: Beast's parser goes on to read the body when it read
// the head; a plain head's body is framed by its length alone.
struct AppAnswer {
  std::optional<http::ListedResponseParser> parser;
  std::optional<std::uint64_t> length;  // the content-length
  std::uint64_t remaining = 0;          // of a plain head's body, still to read
  bool chunked() const { return parser && parser->chunked(); }
  bool done() const { return parser ? parser->is_done() : remaining == 0; }
};

// One request's room for a piece of a body, made when a body first needs it (most answers
// go by without). Left uninitialised: every byte is written before it is read.
struct PieceBuffer {
  std::unique_ptr<char[]> bytes;
  char* data() {
    if (!bytes) bytes = std::make_unique_for_overwrite<char[]>(kPiece);
    return bytes.get();
  }
  std::size_t size() const { return kPiece; }
};

// Next piece of the local app's body into `buf`: its size, 0 at the end; an error when the body
// breaks or its deadline passes.
asio::awaitable<std::pair<std::size_t, error_code>> read_piece(Connection& c, AppAnswer& a, PieceBuffer& buf) {
  if (!a.parser) {
    // Framed by its length: what came with the head first, then the socket.
    if (a.remaining == 0) co_return std::pair{std::size_t{0}, error_code{}};
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(a.remaining, buf.size()));
    std::size_t got = std::min(most, c.buffer.size());
    if (got > 0) {
      std::memcpy(buf.data(), c.buffer.data().data(), got);
      c.buffer.consume(got);
    } else {
      auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(buf.data(), most), tuple_awaitable);
      if (ec) co_return std::pair{std::size_t{0}, ec};
      got = n;
    }
    a.remaining -= got;
    co_return std::pair{got, error_code{}};
  }
  auto& p = *a.parser;
  if (c.buffer.capacity() < kChunkedRoom) c.buffer.reserve(kChunkedRoom);
  while (!p.is_done()) {
    p.body.data = buf.data();
    p.body.size = buf.size();
    auto [ec, n] = co_await bhttp::async_read_some(c.socket, c.buffer, p, tuple_awaitable);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::pair{std::size_t{0}, ec};
    std::size_t got = buf.size() - p.body.size;
    if (got > 0) co_return std::pair{got, error_code{}};
  }
  co_return std::pair{std::size_t{0}, error_code{}};
}

enum class Sent { ok, upstream_failed, browser_failed, stopped };

// Streams the browser's body after the request head until its end, or until `stop` is set (the
// app has answered meanwhile; whoever sets it also cancels what is pending). Pieces go as they
// came, or as chunks when the body has no length.
asio::awaitable<Sent> send_body(Connection& c, bool chunked, HttpExchange& ex, PieceBuffer& buf, const bool& stop) {
  for (;;) {
    std::size_t got = 0;
    try {
      got = co_await ex.read_body_some(asio::buffer(buf.data(), buf.size()));
    } catch (const std::exception&) {
      co_return stop ? Sent::stopped : Sent::browser_failed;
    }
    if (stop) co_return Sent::stopped;
    if (got == 0 && !chunked) co_return Sent::ok;
    std::array<char, 20> line;
    std::array<asio::const_buffer, 3> pieces;
    std::size_t count = 0;
    if (!chunked) {
      pieces[count++] = asio::buffer(buf.data(), got);
    } else if (got == 0) {
      pieces[count++] = asio::buffer(http::kLastChunk.data(), http::kLastChunk.size());
    } else {
      auto size_line = http::chunk_size_line(line, got);
      pieces[count++] = asio::buffer(size_line.data(), size_line.size());
      pieces[count++] = asio::buffer(buf.data(), got);
      pieces[count++] = asio::buffer(http::kChunkEnd.data(), http::kChunkEnd.size());
    }
    auto [wec, wn] = co_await asio::async_write(c.socket, std::span(pieces.data(), count), tuple_awaitable);
    if (wec) co_return stop ? Sent::stopped : Sent::upstream_failed;
    if (got == 0) co_return Sent::ok;
    if (stop) co_return Sent::stopped;
  }
}

// True when every transfer coding of the answer is chunked (or the no-op identity). Only those
// were asked for (the request carries no TE); the answer's transfer-encoding goes as a hop-by-hop
// header, so the bytes of any other coding would reach the browser as if they were the body.
bool only_chunked_coding(const FieldList& fields) {
  for (const auto& f : fields.fields()) {
    if (f.id != bhttp::field::transfer_encoding) continue;
    const bhttp::opt_token_list codings{fields.value(f)};
    if (!bhttp::validate_list(codings)) return false;
    for (auto coding : codings)
      if (!beast::iequals(coding, "chunked") && !beast::iequals(coding, "identity")) return false;
  }
  return true;
}

// Reads the final response head, passing over interim (1xx) answers: a plain head at once, any
// other with Beast's parser.
asio::awaitable<error_code> read_head(Connection& c, AppAnswer& a, ListedResponseHead& room, bool head_request) {
  if (c.buffer.size() == 0) {
    auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(beast::read_size(c.buffer, 65536)), tuple_awaitable);
    c.buffer.commit(n);
    // As the parser tells an answer that never began.
    if (ec == asio::error::eof) co_return bhttp::error::end_of_stream;
    if (ec) co_return ec;
  }
  const auto data = c.buffer.data();
  if (auto plain = http::read_plain_response_head({static_cast<const char*>(data.data()), data.size()},
                                                         response_head_limit, head_request, room)) {
    c.buffer.consume(plain->size);
    a.parser.reset();
    a.length = plain->content_length;
    a.remaining = plain->has_body ? *plain->content_length : 0;
    co_return error_code{};
  }
  for (;;) {
    auto& p = a.parser.emplace(room);
    p.header_limit(response_head_limit);
    p.body_limit(boost::none);
    p.skip(head_request);
    auto [ec, n] = co_await bhttp::async_read_header(c.socket, c.buffer, p, tuple_awaitable);
    if (ec) co_return ec;
    unsigned status = room.status;
    if (status == 101) co_return bhttp::error::bad_status;  // nothing asked to switch protocols
    if (status >= 100 && status < 200) continue;
    if (!only_chunked_coding(room.fields)) co_return bhttp::error::bad_transfer_encoding;
    a.length.reset();
    if (auto announced = p.content_length()) a.length = *announced;
    co_return error_code{};
  }
}

struct Exchanged {
  Sent sent;
  error_code head;  // of reading the final response head
};

// Sends the request and reads the final response head. A body goes on while the head is awaited:
// an app may answer before it has read the body (and then close, or stop reading), and that
// answer is the visitor's. Once a final head has come the body stops.
asio::awaitable<Exchanged> exchange_head(Connection& c, const HeaderMap& browser, const AppRequestHead& app,
                                         HttpExchange& ex, bool has_body, PieceBuffer& buf,
                                         AppAnswer& answer, ListedResponseHead& room, bool head_request) {
  // The head written in one go.
  c.head_text.clear();
  append_app_request_head(c.head_text, browser, app);
  std::array<asio::const_buffer, 1> pieces{asio::buffer(c.head_text)};
  error_code ec;
  if (!send_now(c.socket, pieces)) {
    auto [wec, wn] = co_await asio::async_write(c.socket, pieces, tuple_awaitable);
    ec = wec;
  }
  if (c.head_text.capacity() > kHeadRoom) std::string().swap(c.head_text);
  // Even when the app no longer takes the request, it may have answered.
  if (ec || !has_body)
    co_return Exchanged{ec ? Sent::upstream_failed : Sent::ok,
                        co_await read_head(c, answer, room, head_request)};

  // Both run on this request's strand: the flags need no lock.
  bool stop = false;
  bool body_over = false;
  auto body = [&]() -> asio::awaitable<Sent> {
    Sent sent = co_await send_body(c, app.chunked, ex, buf, stop);
    body_over = true;
    // A visitor whose body broke can take no answer.
    error_code ignored;
    if (sent == Sent::browser_failed) c.socket.cancel(ignored);
    co_return sent;
  };
  auto head = [&]() -> asio::awaitable<error_code> {
    error_code head_ec = co_await read_head(c, answer, room, head_request);
    if (!body_over) {
      stop = true;
      ex.abort_body_read();
      error_code ignored;
      c.socket.cancel(ignored);
    }
    co_return head_ec;
  };
  auto [sent, head_ec] = co_await (body() && head());
  co_return Exchanged{sent, head_ec};
}

// The app's response head becomes the browser's, changed where it stands as the gateway must.
void make_browser_head(FieldList& fields) {
  strip_hop_by_hop_headers(fields);
  fields.set(bhttp::field::cache_control, "private, no-store");
  // Withheld cookies are erased where they stand, so the others keep their order; each is judged
  // by the value that will be written. A length the app repeated goes once: the parser let the
  // repeat through only with the same value, and clients such as Node's refuse it.
  bool length_seen = false;
  fields.erase_if([&](const FieldList::Field& f) {
    if (f.id == bhttp::field::content_length) return std::exchange(length_seen, true);
    return f.id == bhttp::field::set_cookie && !filter_set_cookie(fields.value(f));
  });
}

// One request on its way to the app and its answer on the way back. It stays where the request's
// coroutine made it; the steps below are coroutines of their own, so that no frame outgrows what
// Asio keeps for reuse.
struct Forwarding {
  Forwarding(GatewayState& s, HttpExchange& e, const asio::any_io_executor& executor)
      : state(s), ex(e), client(*s.client), head(e.response_head_room()) {}
  GatewayState& state;
  HttpExchange& ex;
  LocalAppClient& client;
  PieceBuffer buf;
  std::unique_ptr<Connection> conn;
  AppAnswer answer;
  ListedResponseHead& head;
  bool sent_whole = false;
  bool app_keep_alive = false;
  bool read_past_parser = false;  // a body framed by its length was read past the parser, to its end

  // The connection goes back to the pool when the exchange ended cleanly.
  void reuse() {
    if (sent_whole && (answer.done() || read_past_parser) && app_keep_alive && !conn->deadline.fired) {
      conn->deadline.disarm();
      client.give_back(std::move(conn));
    }
  }
  // The bytes of a body framed by its length that came in with the head.
  std::string_view take_buffered(std::uint64_t most) const {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(conn->buffer.size(), most));
    return std::string_view(static_cast<const char*>(conn->buffer.data().data()), n);
  }
};

// Sends the request, on a pooled connection or a new one, and reads the answer's head: false when
// the browser has been answered already (the app could not be reached).
asio::awaitable<bool> exchange_with_app(Forwarding& f, const std::string& path_with_query) {
  auto& ex = f.ex;
  auto& client = f.client;
  const bool head_request = ex.is_head_request();
  auto executor = co_await asio::this_coro::executor;
  // The browser's head becomes the app's, written from its fields: they are not copied. The body
  // goes on exactly as the browser framed its length, or chunked when it did not.
  const bool has_body = !ex.body_done();
  const auto& browser = ex.request();
  const auto method = browser.method_string();
  const AppRequestHead app{
      .method = {method.data(), method.size()},
      .target = path_with_query,
      .public_origin = f.state.public_origin,
      .local_origin = client.origin(),
      .host = client.host(),
      .length = ex.body_length(),
      .chunked = has_body && !ex.body_length(),
  };
  const auto start = Clock::now();
  for (int attempt = 0;; ++attempt) {
    f.conn = client.take_idle(asio::query(executor, asio::execution::context));
    const bool reused = f.conn != nullptr;
    if (!f.conn) {
      f.conn = std::make_unique<Connection>(executor);
      f.conn->deadline.arm(f.conn->socket, start + kConnectTimeout);
      auto ec = co_await connect_local_app(f.conn->socket, client.endpoint());
      if (ec) {
        co_await refuse(ex, 502, kAppUnavailable);
        co_return false;
      }
      error_code ignored;
      f.conn->socket.set_option(tcp::no_delay(true), ignored);
    }
    auto& deadline = f.conn->deadline;
    deadline.arm(f.conn->socket, start + kTotalTimeout);
    deadline.reading_body = &ex;
    auto [sent, ec] = co_await exchange_head(*f.conn, browser, app, ex, has_body, f.buf, f.answer, f.head, head_request);
    deadline.reading_body = nullptr;
    if (sent == Sent::browser_failed) break;
    f.sent_whole = sent == Sent::ok;
    if (!ec) co_return true;
    // A kept-alive connection the app closed just as we reused it: once more on a new one,
    // when nothing of the browser's body has been consumed.
    if (reused && !has_body && attempt == 0 && !deadline.fired && is_retryable(ec)) continue;
    break;
  }
  co_await refuse(ex, 502, kAppUnavailable);
  co_return false;
}

// Streams the rest of the app's body after what was already taken; a broken body cuts the
// browser's answer so that it cannot look complete.
asio::awaitable<void> stream_rest(Forwarding& f) {
  for (;;) {
    auto [n, ec] = co_await read_piece(*f.conn, f.answer, f.buf);
    if (ec) co_return f.ex.cut_response();
    if (n == 0) break;
    f.state.usage->fetch_add(n);
    co_await f.ex.write_body(asio::buffer(f.buf.data(), n));
  }
  co_await f.ex.end_response();
  f.reuse();
}

// An answer that passes unchanged.
asio::awaitable<void> pass_through(Forwarding& f) {
  auto& ex = f.ex;
  const auto length = f.answer.length;
  if (!co_await ex.begin_response(f.head)) co_return f.reuse();
  // A body framed by the same length on both sides passes unchanged: socket to socket,
  // never through this process's memory.
  auto* sink = ex.body_socket();
  if (!sink || !length || f.answer.chunked()) co_return co_await stream_rest(f);
  auto ahead = f.take_buffered(*length);
  if (!ahead.empty()) {
    f.state.usage->fetch_add(ahead.size());
    co_await ex.write_body(asio::buffer(ahead.data(), ahead.size()));
    f.conn->buffer.consume(ahead.size());
  }
  auto end = co_await splice_exactly(f.conn->socket, *sink, *length - ahead.size(), ex.write_timeout(), [&](std::size_t n) {
    f.state.usage->fetch_add(n);
    ex.body_written(n);
  });
  if (end != SpliceEnd::done) co_return ex.cut_response();
  f.read_past_parser = true;
  co_await ex.end_response();
  f.reuse();
}

// Whatever arrived of the page reaches the browser before the cut.
asio::awaitable<void> cut_page(Forwarding& f, const std::string& page) {
  co_await f.ex.begin_response(f.head);
  f.state.usage->fetch_add(page.size());
  co_await f.ex.write_body(asio::buffer(page));
  f.ex.cut_response();
}

// A page that takes the widget: read whole, the tag put in, answered whole.
asio::awaitable<void> pass_page(Forwarding& f) {
  auto& ex = f.ex;
  auto& state = f.state;
  auto& head = f.head;
  auto& conn = *f.conn;
  const auto length = f.answer.length;
  std::string page;
  if (length && !f.answer.chunked()) {
    // Read whole, straight into the page.
    auto ahead = f.take_buffered(*length);
    // Room for the tag as well, so that it goes in without moving the page.
    page.reserve(static_cast<std::size_t>(*length) + state.widget_tag.size());
    page.resize(static_cast<std::size_t>(*length));
    std::copy(ahead.begin(), ahead.end(), page.begin());
    conn.buffer.consume(ahead.size());
    // A read of nothing would still take a trip through the event loop.
    if (page.size() > ahead.size()) {
      auto [ec, n] = co_await asio::async_read(
          conn.socket, asio::buffer(page.data() + ahead.size(), page.size() - ahead.size()), tuple_awaitable);
      if (ec) {
        page.resize(ahead.size() + n);
        co_return co_await cut_page(f, page);
      }
    }
    f.read_past_parser = true;
  }
  while (!f.read_past_parser) {
    auto [n, ec] = co_await read_piece(conn, f.answer, f.buf);
    if (ec) co_return co_await cut_page(f, page);
    if (n == 0) break;
    if (page.size() + n > kInjectLimit) {
      co_await ex.begin_response(head);
      state.usage->fetch_add(page.size());
      co_await ex.write_body(asio::buffer(page));
      state.usage->fetch_add(n);
      co_await ex.write_body(asio::buffer(f.buf.data(), n));
      co_return co_await stream_rest(f);
    }
    page.append(f.buf.data(), n);
  }
  f.reuse();

  // A page whose policy allows scripts by nonce runs the widget only with that nonce.
  std::string nonce_tag;
  for (const auto& field : head.fields.fields()) {
    const auto value = head.fields.value(field);
    if (!beast::iequals(head.fields.name(field), "content-security-policy") ||
        !http::is_visible_header_value(value))
      continue;
    if (auto nonce = policy_script_nonce(value)) {
      nonce_tag = tag_with_nonce(state.widget_tag, *nonce);
      break;
    }
  }
  const PageReading reading = read_page(page);
  // A policy of the page's own head binds the widget just as well.
  if (nonce_tag.empty() && reading.meta_nonce) {
    const auto [at, size] = *reading.meta_nonce;
    nonce_tag = tag_with_nonce(state.widget_tag, std::string_view(page).substr(at, size));
  }
  if (inject_tag_in_place(page, nonce_tag.empty() ? state.widget_tag : nonce_tag, reading))
    head.fields.erase_if([&](const FieldList::Field& field) { return describes_the_page(head.fields, field); });
  state.usage->fetch_add(page.size());
  co_await ex.respond(head, page);
}

}  // namespace

asio::awaitable<void> proxy_to_local_app(GatewayState& state, HttpExchange& ex, const std::string& path_with_query) {
  Forwarding f(state, ex, co_await asio::this_coro::executor);
  if (!co_await exchange_with_app(f, path_with_query)) co_return;
  auto& head = f.head;
  // The app answered before it had the whole body: the rest is not read, and the visitor's
  // connection ends after the answer.
  if (!f.sent_whole && !ex.body_done()) ex.forgo_body();
  f.app_keep_alive = head.fields.keep_alive(head.version);
  make_browser_head(head.fields);
  rewrite_local_locations(head.fields, state.app_addr.port(), state.public_origin);
  const bool injectable = is_injectable(head, f.answer.length);
  if (ex.is_head_request()) {
    // Whether the widget goes into a page, and so its GET's length, validators and digests,
    // shows only in its body: a HEAD answer must not announce the app's, so it announces none.
    if (injectable)
      head.fields.erase_if([&](const FieldList::Field& field) { return describes_the_page(head.fields, field); });
    co_return co_await pass_through(f);
  }
  if (!injectable) co_return co_await pass_through(f);
  co_await pass_page(f);
}

}  // namespace kolvi::gateway
