/*
 * Checks HopFieldShield in front of Beast's request parser, feeding raw requests in several step
 * sizes the way a serving loop reads. Each test compares the parsed method, target, ordered fields
 * and body, or the parser's error code. The cases cover three outcomes: Connection values the
 * parser would refuse come back restored in place, every other refusal still happens, and clean
 * values pass through untouched.
 */
#include "http/hop_field_shield.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kolvi::http {
namespace {

namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// `ec` is set when parsing fails, and the other members are then left empty.
struct Parsed {
  boost::system::error_code ec;
  std::string method, target;
  Fields fields;
  std::string body;
};

// Feeds `raw` to a request parser `step` bytes at a time, the shield before it, as the serving
// loop reads a head; then reads the body the same way, without the shield.
Parsed parse(const std::string& raw, std::size_t step) {
  http::request_parser<http::string_body> parser;
  HopFieldShield shield;
  std::string buffer;
  std::size_t fed = 0;
  Parsed out;
  for (;;) {
    // The shield scans before put, so that the parser reads the blanked buffer. It is told how
    // much was consumed after the erase, because its offsets are counted from the buffer's front.
    if (!buffer.empty()) {
      shield.scan(buffer.data(), buffer.size());
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      shield.consumed(used);
      // A put without error ends the head loop; the body is read below.
      if (!ec) break;
      if (ec != http::error::need_more) {
        out.ec = ec;
        return out;
      }
    }
    // If the raw text runs out before the head is complete, the result is partial_message.
    if (fed == raw.size()) {
      out.ec = http::error::partial_message;
      return out;
    }
    std::size_t n = std::min(step, raw.size() - fed);
    buffer.append(raw, fed, n);
    fed += n;
  }
  // The values are restored once the head is parsed and before the body is fed. The body goes to
  // the parser without a shield, so a body line such as "Connection: a b" is never blanked.
  shield.restore(parser.get());
  buffer.append(raw, fed, std::string::npos);
  while (!parser.is_done() && !buffer.empty()) {
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    if (ec && ec != http::error::need_more) {
      out.ec = ec;
      return out;
    }
  }
  const auto& req = parser.get();
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

// A step of 1 splits every CRLF and every folded line across reads. A step of 100000 is larger
// than any request here, so the whole request arrives in one read.
constexpr std::size_t kSteps[] = {1, 2, 3, 7, 64, 100'000};

TEST(HopFieldShield, ValuesTheParserRefusesReachTheHeadUnchangedAndInPlace) {
  const struct {
    const char* what;
    std::string field;  // a field line without its CRLF
    std::string value;  // its value as parsed
  } cases[] = {
      {"a token with a space inside", "Connection: keep-alive, X-Trace, x trace", "keep-alive, X-Trace, x trace"},
      {"a byte outside visible text", "Connection: close, X-Trace\xe9", "close, X-Trace\xe9"},
      {"a separator inside a token", "Connection: a;b", "a;b"},
      {"a proxy-connection with a space", "Proxy-Connection: x y", "x y"},
      {"any case, no space after the colon", "cOnNeCtIoN:a b  ", "a b"},
      {"a folded value", "Connection: a;b,\r\n\t c d \r\n  e", "a;b, c d e"},
  };
  for (const auto& c : cases) {
    // The body "Connection: a b\r\n" is 17 bytes, which matches the Content-Length.
    const std::string raw = "POST /p?q=1 HTTP/1.1\r\nHost: h\r\n" + c.field +
                            "\r\nX-Trace: 1\r\nConnection: keep-alive\r\nContent-Length: 17\r\n\r\nConnection: a b\r\n";
    for (std::size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      const Parsed p = parse(raw, step);
      ASSERT_FALSE(p.ec) << p.ec.message();
      EXPECT_EQ(p.method, "POST");
      EXPECT_EQ(p.target, "/p?q=1");
      // The name is taken as written, e.g. "cOnNeCtIoN", because the parsed head keeps each name's
      // spelling.
      const std::string name = c.field.substr(0, c.field.find(':'));
      Fields expected = {{"Host", "h"}, {name, c.value}, {"X-Trace", "1"}, {"Content-Length", "17"}};
      // Values of one name stay together, where the name first came.
      if (name != "Proxy-Connection") expected.insert(expected.begin() + 2, {"Connection", "keep-alive"});
      else expected.insert(expected.begin() + 3, {"Connection", "keep-alive"});
      EXPECT_EQ(p.fields, expected);
      EXPECT_EQ(p.body, "Connection: a b\r\n");  // the body is never touched
    }
  }
}

// A control byte or bare CR makes the shield leave the field alone, so the parser still refuses
// it. A space before the colon means the name is not matched. A bad Content-Length is refused even
// though the Connection value was blanked. A 5000-byte folded value is over the shield's 4096
// room, so it is left unblanked and the parser reports header_limit.
TEST(HopFieldShield, EveryOtherRefusalOfTheParserStands) {
  const struct {
    const char* what;
    std::string head;
    http::error error;
  } cases[] = {
      {"a control byte in the value", "GET / HTTP/1.1\r\nConnection: a\x01 b\r\n\r\n", http::error::bad_value},
      {"a bare CR in the value", "GET / HTTP/1.1\r\nConnection: a\rb c\r\n\r\n", http::error::bad_line_ending},
      {"a space before the colon", "GET / HTTP/1.1\r\nConnection : a b\r\n\r\n", http::error::bad_field},
      {"a content-length list", "GET / HTTP/1.1\r\nConnection: a b\r\nContent-Length: 1, 2\r\n\r\n",
       http::error::multiple_content_length},
      {"a folded value past the parser's room", "GET / HTTP/1.1\r\nConnection: a;b\r\n " + std::string(5000, 'c') + "\r\n\r\n",
       http::error::header_limit},
  };
  for (const auto& c : cases) {
    for (std::size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      EXPECT_EQ(parse(c.head, step).ec, c.error);
    }
  }
}

// These are valid token lists, so nothing is blanked and restore has nothing to put back.
TEST(HopFieldShield, CleanValuesAreLeftToTheParser) {
  const std::string raw = "GET / HTTP/1.1\r\nConnection: close\r\nProxy-Connection: keep-alive\r\nUpgrade: x\r\n\r\n";
  const Parsed p = parse(raw, 1);
  ASSERT_FALSE(p.ec);
  EXPECT_EQ(p.fields, (Fields{{"Connection", "close"}, {"Proxy-Connection", "keep-alive"}, {"Upgrade", "x"}}));
}

}  // namespace
}  // namespace kolvi::http
