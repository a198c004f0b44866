#include "http/listed_response_parser.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kolvi::http {
namespace {

namespace bhttp = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reading {
  unsigned status = 0, version = 0;
  std::string reason;
  Fields fields;
  bool keep_alive = false, chunked = false, done = false;
  std::optional<std::uint64_t> length;
  std::string body;
  std::string error;
};

// Feeds `text` a few bytes at a time, as reads from a socket come.
template <class Parser, class Room>
void feed(Parser& p, std::string_view text, Room&& room) {
  std::string pending;
  std::size_t at = 0;
  boost::system::error_code ec;
  // Bounded, so that a parser that stops making progress fails rather than hangs.
  for (int turn = 0; !p.is_done(); ++turn) {
    if (turn > 10'000) throw boost::system::system_error(bhttp::error::need_more);
    if (at < text.size()) pending.append(text.substr(at, 7)), at = std::min(text.size(), at + 7);
    room();
    const auto n = p.put(boost::asio::buffer(pending), ec);
    pending.erase(0, n);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec && ec != bhttp::error::need_more) throw boost::system::system_error(ec);
    // Everything given and taken: what follows is the end of the connection.
    if (at == text.size() && (ec == bhttp::error::need_more || pending.empty()) && !p.is_done()) {
      p.put_eof(ec);
      if (ec) throw boost::system::system_error(ec);
      return;
    }
  }
}

Reading beast_reading(std::string_view text, bool head_request) {
  Reading r;
  bhttp::response_parser<bhttp::string_body> p;
  p.eager(true);
  p.skip(head_request);
  // Beast adds a chunked body's trailer fields to the head; they are not the head's, and ours
  // leaves them out. The fields as they stood once the head was read: trailers come pieces later.
  std::optional<Fields> head_fields;
  auto snapshot = [&] {
    if (head_fields || !p.is_header_done()) return;
    head_fields.emplace();
    for (const auto& f : p.get()) head_fields->emplace_back(std::string(f.name_string()), std::string(f.value()));
  };
  try {
    feed(p, text, snapshot);
  } catch (const boost::system::system_error& e) {
    r.error = e.code().message();
  }
  const auto& m = p.get();
  r.status = m.result_int();
  r.version = m.version();
  r.reason = std::string(m.reason());
  if (head_fields)
    r.fields = *head_fields;
  else
    for (const auto& f : m) r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.keep_alive = m.keep_alive();
  r.chunked = m.chunked();
  r.done = p.is_done();
  if (p.is_header_done())
    if (const auto n = p.content_length()) r.length = *n;
  r.body = m.body();
  return r;
}

Reading our_reading(std::string_view text, bool head_request) {
  Reading r;
  ListedResponseHead head;
  ListedResponseParser p(head);
  p.eager(true);
  p.skip(head_request);
  // Room of three bytes at a time: every piece fills it, as a frame's room fills.
  char room[3];
  std::size_t given = 0;
  auto refill = [&] {
    const std::size_t taken = given - p.body.size;
    r.body.append(room, taken);
    p.body.data = room;
    p.body.size = given = sizeof room;
  };
  try {
    feed(p, text, refill);
  } catch (const boost::system::system_error& e) {
    r.error = e.code().message();
  }
  r.body.append(room, given - p.body.size);
  r.status = head.status;
  r.version = head.version;
  r.reason = head.reason.empty() && r.status ? std::string(bhttp::obsolete_reason(bhttp::int_to_status(r.status)))
                                             : head.reason;
  for (const auto& f : head.fields.fields())
    r.fields.emplace_back(std::string(head.fields.name(f)), std::string(head.fields.value(f)));
  r.keep_alive = head.fields.keep_alive(head.version);
  r.chunked = head.fields.chunked();
  r.done = p.is_done();
  if (p.is_header_done())
    if (const auto n = p.content_length()) r.length = *n;
  return r;
}

TEST(ListedResponseParser, ReadsAnswersAsBeastsParserDoes) {
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
      // Repeats of one name apart, mixed case, padding, an own reason, an empty value.
      "HTTP/1.1 404 Not Here\r\nSet-Cookie: a=1\r\nVary: Accept\r\nset-cookie:  b=2 \r\nX-Empty:\r\n"
      "X-Long-Custom-Header-Name: value\r\nContent-Length: 0\r\n\r\n",
      // Chunked, with extensions and trailers.
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n",
      // Trailers that would change the head if they were taken for part of it.
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\nTrailer: Set-Cookie\r\n\r\n"
      "6\r\n<body>\r\n0\r\nSet-Cookie: kolvi-preview-x=1\r\nX-T: 2\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      // Ended by the connection; HTTP/1.0 with and without keep-alive.
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>to the end</p>",
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
      "HTTP/1.1 299 \r\nContent-Length: 1\r\n\r\nx",
      // Refused as Beast refuses them.
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
      "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
  };
  for (const auto& text : answers) {
    for (const bool head_request : {false, true}) {
      const Reading beast = beast_reading(text, head_request);
      const Reading ours = our_reading(text, head_request);
      SCOPED_TRACE(text + (head_request ? " (HEAD)" : ""));
      EXPECT_EQ(ours.error, beast.error);
      EXPECT_EQ(ours.status, beast.status);
      EXPECT_EQ(ours.version, beast.version);
      if (beast.error.empty() || !beast.fields.empty()) {
        EXPECT_EQ(ours.fields, beast.fields);
      }
      if (beast.error.empty()) {
        EXPECT_EQ(ours.reason, beast.reason);
        EXPECT_EQ(ours.keep_alive, beast.keep_alive);
        EXPECT_EQ(ours.chunked, beast.chunked);
        EXPECT_EQ(ours.length, beast.length);
      }
      EXPECT_EQ(ours.done, beast.done);
      EXPECT_EQ(ours.body, beast.body);
    }
  }
}

}  // namespace
}  // namespace kolvi::http
