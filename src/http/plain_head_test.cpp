#include "http/plain_head.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "http/plain_head_check.hpp"

namespace kolvi::http {
namespace {

using plain_head_check::compare_request_with_parser;
using plain_head_check::compare_with_parser;

const std::string kNginx =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Thu, 17 Dec 2026 06:25:00 GMT\r\n"
    "Content-Type: text/html\r\nContent-Length: 463\r\nLast-Modified: Thu, 17 Dec 2026 06:20:00 GMT\r\n"
    "Connection: keep-alive\r\nETag: \"6761-1cf\"\r\nAccept-Ranges: bytes\r\n\r\n";

// Every input goes through both readers, for a GET and a HEAD; where the one-pass reader takes a
// head, the parser must take it with the same fields, status, reason, length and body.
TEST(ResponseHead, TakesOnlyWhatTheParserTakesAndReadsItTheSame) {
  struct Case {
    std::string head;
    bool plain;  // for a GET
  };
  const std::vector<Case> cases = {
      {kNginx, true},
      {kNginx + "<html>body bytes after the head</html>", true},
      {"HTTP/1.0 404 Nicht Gefunden\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 \r\nContent-Length: 3\r\n\r\n", true},                        // empty reason
      {"HTTP/1.1 200 \xc3\x9c\tber\r\ncontent-length: 3\r\n\r\n", true},            // obs-text, tab
      {"HTTP/1.1 200 OK\r\nX-Empty:\r\nX-Spaces:   \t \r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nX-Pad:  \t a \t b \t \r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-A: 1\r\nset-cookie: b=2\r\nContent-Length: 007\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"\xe2\x82\xac.txt\"\r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close, x-hop\r\nUpgrade: h2c\r\nContent-Length: 1\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", true},
      {"HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\nETag: \"x\"\r\n\r\n", true},
      {"HTTP/1.1 599 Odd\r\nContent-Length: 2\r\n\r\n", true},
      // Left to the parser: framing it alone reads, or interim answers.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nto the end", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX: a\r\n  folded\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: a b\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10", false},  // not whole yet
      {"HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", false},
      // Refused by the parser: request smuggling and response splitting shapes.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX: a\nb\r\nContent-Length: 0\r\n\r\n", false},
      {std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n", 45), false},
      {std::string("HTTP/1.1 200 OK\r\nX\0Y: a\r\nContent-Length: 0\r\n\r\n", 45), false},
      {"HTTP/1.1 200 OK\r\nX: a\x7f\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX: a\x01\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX : a\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n: a\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX(y): a\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\rContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 O\rK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1  200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(compare_with_parser(c.head, 64 * 1024, false), c.plain);
    compare_with_parser(c.head, 64 * 1024, true);
  }
}

TEST(ResponseHead, AHeadOverTheLimitIsLeftToTheParser) {
  std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  EXPECT_TRUE(compare_with_parser(head, head.size(), false));
  EXPECT_FALSE(compare_with_parser(head, head.size() - 1, false));
  EXPECT_FALSE(compare_with_parser(head, 100, false));
}

TEST(ResponseHead, ValuesLongerThanOneScanStepAreCheckedToTheirEnd) {
  // A control byte at every position of a long value, past the 16-byte steps of the scan.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string value(40, 'v');
    value[at] = '\x0b';
    const std::string head = "HTTP/1.1 200 OK\r\nX: " + value + "\r\nContent-Length: 0\r\n\r\n";
    SCOPED_TRACE(at);
    EXPECT_FALSE(compare_with_parser(head, 64 * 1024, false));
  }
}

// The same for request heads, against the parser with the shield before it: where the one-pass
// reader takes a head, the serving loop would have read the same one with no body.
TEST(RequestHead, TakesOnlyWhatTheParserTakesAndReadsItTheSame) {
  const std::string browser =
      "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: localhost:3000\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
      "Accept: text/html,*/*;q=0.8\r\nCookie: a=1; kolvi-preview-x=secret\r\ncookie: b=2\r\nConnection: keep-alive\r\n\r\n";
  struct Case {
    std::string head;
    bool plain;
  };
  const std::vector<Case> cases = {
      {browser, true},
      {browser + "GET /next HTTP/1.1\r\n\r\n", true},  // pipelined: only the first is read
      {"HEAD / HTTP/1.0\r\n\r\n", true},
      {"BREW /pot HTTP/1.1\r\nX-Empty:\r\nX-Pad: \t a b \t\r\n\r\n", true},  // a method Beast has no code for
      {"GET /\xc3\xa9?q=\xe2\x82\xac HTTP/1.1\r\nX: caf\xc3\xa9\r\n\r\n", true},
      {"GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", true},
      // Connection values that are not token lists: taken whole, as the shield lets the parser take them.
      {"GET / HTTP/1.1\r\nConnection: a b, \"q\"\r\nProxy-Connection: ,,;\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n", true},
      // Left to the parser: a body, folds, heads not whole yet.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: a\r\n\tb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      // Refused by the parser: smuggling shapes and broken lines.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", false},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), false},
      {std::string("GET / HTTP/1.1\r\nX\0: a\r\n\r\n", 26), false},
      {"GET / HTTP/1.1\r\nConnection: a\x01\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX : a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\rX: a\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.2\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\n\r\n", false},
      {"GET / http/1.1\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\n\r\n", false},
      {"GET /\r\n\r\n", false},
      {"\r\nGET / HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(compare_request_with_parser(c.head, 64 * 1024), c.plain);
  }
  const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n";
  EXPECT_TRUE(compare_request_with_parser(big, big.size()));
  EXPECT_FALSE(compare_request_with_parser(big, big.size() - 1));
}

}  // namespace
}  // namespace kolvi::http
