/*
 * Tests the pure header helpers declared in headers.hpp. Maps are built with `make` from ordered
 * name/value pairs and read back with `dump` in the same form, so a test can compare a whole map
 * at once. Most tests are tables of cases run in a loop, with a label streamed into each failure
 * message so the failing case can be found.
 */
#include "http/headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "http/header_map_test_support.hpp"

namespace kolvi::http {
namespace {

using header_test::dump;
using header_test::make;
using header_test::Pairs;

// Space and tilde are the two ends of the allowed range, so they pass alongside tab and the empty
// value. The bad list covers CR, LF, NUL, DEL, a UTF-8 letter and 0x1f, each just outside that
// range.
TEST(VisibleText, AcceptsPrintableAsciiAndTabOnly) {
  EXPECT_TRUE(is_visible_header_value(""));
  EXPECT_TRUE(is_visible_header_value(" ~\tabc"));
  // The explicit length 3 keeps the NUL byte; without it the literal would stop at the NUL and
  // only "a" would be tested.
  for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f", "caf\xc3\xa9", "\x1f"}) {
    EXPECT_FALSE(is_visible_header_value(bad)) << bad;
  }
}

// Size 40 is two full 16-byte steps followed by an 8-byte tail. Across all five sizes that gives
// 89 positions times 256 byte values, each judged by both functions.
TEST(VisibleText, EveryByteAtEveryPlaceOfALongValueVisibleAndWritable) {
  // Past the 16-byte steps of the scan and in its tail: each byte value judged as one at a time.
  for (std::size_t size : {1u, 15u, 16u, 17u, 40u}) {
    for (std::size_t at = 0; at < size; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string value(size, 'v');
        value[at] = static_cast<char>(c);
        // For example, c = 0x09 is visible, c = 0x7f is not, and c = 0x80 is not.
        const bool visible = (c >= 0x20 && c <= 0x7e) || c == '\t';
        ASSERT_EQ(is_visible_header_value(value), visible) << "size " << size << " at " << at << " byte " << c;
        // What may be written: the same, with bytes past DEL allowed.
        const bool writable = visible || c > 0x7f;
        ASSERT_EQ(is_writable_header_value(value), writable) << "size " << size << " at " << at << " byte " << c;
      }
    }
  }
}

// The lookup ignores the case of the name. An invisible first value gives none even when a later
// value of the same name is visible.
TEST(VisibleText, FirstValueOnly) {
  EXPECT_EQ(first_visible_value(make({{"Host", "a"}, {"host", "b"}}), "host"), "a");
  EXPECT_EQ(first_visible_value(make({{"host", "a\x01"}, {"host", "b"}}), "host"), std::nullopt);
  EXPECT_EQ(first_visible_value(make({}), "host"), std::nullopt);
}

// Each case compares the whole map that remains, in order. A Connection header is removed as a
// fixed hop-by-hop name even when its value lists no usable names, as in the "x trace" and "\x01"
// cases.
TEST(HopByHop, StripsListedAndFixedHeaders) {
  struct Case {
    const char* what;
    Pairs in;
    Pairs out;
  };
  const Case cases[] = {
      {"connection tokens and the fixed list",
       {{"Connection", "keep-alive, X-Trace"}, {"X-Trace", "1"}, {"Keep-Alive", "timeout=5"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"a token with a space does not parse",
       {{"Connection", "x trace"}, {"x", "1"}, {"trace", "2"}, {"x trace", "3"}},
       {{"x", "1"}, {"trace", "2"}, {"x trace", "3"}}},
      {"invisible connection value gives no tokens but is removed",
       {{"Connection", "x-a\x01"}, {"x-a", "1"}},
       {{"x-a", "1"}}},
      {"every value of a listed name and of several connection headers",
       {{"Connection", "X-A"}, {"connection", " ,x-b ,"}, {"x-a", "1"}, {"X-A", "2"}, {"x-b", "3"}, {"y", "4"}},
       {{"y", "4"}}},
      {"the whole fixed list",
       {{"Connection", "close"}, {"Keep-Alive", "1"}, {"Proxy-Connection", "1"}, {"Proxy-Authenticate", "1"},
        {"Proxy-Authorization", "1"}, {"TE", "trailers"}, {"Trailer", "x"}, {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"}, {"Content-Type", "text/html"}},
       {{"Content-Type", "text/html"}}},
  };
  for (const auto& c : cases) {
    HeaderMap h = make(c.in);
    strip_hop_by_hop_headers(h);
    EXPECT_EQ(dump(h), c.out) << c.what;
  }
}

// The value "x two" is not a token, so it is dropped while its neighbours stay. Empty pieces are
// skipped, and the value with DEL yields nothing at all.
TEST(HopByHop, ConnectionTokensInOrderLowerCased) {
  auto h = make({{"connection", "Keep-Alive, X-One,,  "}, {"connection", "x two, X-Three"}, {"connection", "bad\x7f"}});
  EXPECT_EQ(connection_tokens(h), (std::vector<std::string>{"keep-alive", "x-one", "x-three"}));
  // Other headers between two of the name are not read as its values.
  auto mixed = make({{"connection", "x-one"}, {"x-other", "x-two"}, {"Connection", "x-three"}});
  EXPECT_EQ(connection_tokens(mixed), (std::vector<std::string>{"x-one", "x-three"}));
  // Every token punctuation character is accepted, and only letters change case.
  EXPECT_EQ(parse_header_name("A!#$%&'*+-.^_`|~9"), "a!#$%&'*+-.^_`|~9");
  for (auto bad : {"", "a:b", "a b", "a\"b", "a(b", "a/b", "\xc3\xa9"}) {
    EXPECT_EQ(parse_header_name(bad), std::nullopt) << bad;
  }
}

// The first match across the headers wins, so b gives "2" and not "3". A cookie name must match
// exactly, including case, and must be directly followed by "=", so "a = 1" does not match. The
// value runs to the next ";", keeping any "=" inside it.
TEST(FindCookie, Table) {
  struct Case {
    Pairs headers;
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"Cookie", "a=1; b=2"}, {"Cookie", "b=3"}}, "b", "2"},
      {{{"Cookie", "a=1; b=2"}, {"Cookie", "b=3"}}, "a", "1"},
      {{{"Cookie", "a = 1"}}, "a", std::nullopt},
      {{{"Cookie", "a=x=y"}}, "a", "x=y"},
      {{{"Cookie", "a="}}, "a", ""},
      {{{"Cookie", "  a=1  ;b=2 "}}, "b", "2"},
      {{{"Cookie", "a=1"}}, "b", std::nullopt},
      {{{"Cookie", "b"}, {"Cookie", "b=later"}}, "b", "later"},
      {{{"Cookie", "Kolvi-preview-1=x"}}, "kolvi-preview-1", std::nullopt},
      {{{"Cookie", "b=bad\x01"}, {"Cookie", "b=good"}}, "b", "good"},
      // A page's cookie that is not ASCII hides none of the others in its header.
      {{{"Cookie", "who=Jos\xc3\xa9; kolvi-preview-1=x"}}, "kolvi-preview-1", "x"},
      {{{"Cookie", "who=Jos\xc3\xa9; kolvi-preview-1=x"}}, "who", std::nullopt},
      {{}, "a", std::nullopt},
      {{{"Cookie", "a=1"}, {"X-Other", "b=9"}, {"Cookie", "c=3"}}, "b", std::nullopt},
      {{{"Cookie", "a=1"}, {"X-Other", "b=9"}, {"Cookie", "c=3"}}, "c", "3"},
  };
  for (const auto& c : cases) {
    // The label shows the name that was searched for and how many headers the case had.
    EXPECT_EQ(find_cookie(make(c.headers), c.name), c.want) << c.name << " in " << c.headers.size() << " headers";
  }
}

// The whole first value must be "websocket" in some case. A list that contains it fails, a second
// Upgrade header is not read, and "Connection: upgrade" alone is not enough.
TEST(WebSocketUpgrade, Table) {
  struct Case {
    Pairs headers;
    bool want;
  };
  const Case cases[] = {
      {{{"Upgrade", "websocket"}}, true},
      {{{"Upgrade", "WebSocket"}}, true},
      {{{"Upgrade", "websocket, h2c"}}, false},
      {{{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "websocket\x01"}}, false},
      {{{"Connection", "upgrade"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_websocket_upgrade(make(c.headers)), c.want) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(OwnCookies, KeptCookiesAreTrimmedPiecesInOrder) {
  // `out` starts empty, so the return value must match whether anything was appended.
  auto kept = [](const HeaderMap& h) {
    std::string out;
    const bool any = append_kept_cookies(out, h);
    EXPECT_EQ(any, !out.empty());
    return out;
  };
  // Worked example: " a=1 ;kolvi-x=2;  b=c=d" and "e=" give "a=1; b=c=d; e=". The pieces are
  // trimmed, kolvi-x is dropped, and pieces from both headers are joined by "; ".
  auto h = make({{"cookie", " a=1 ;kolvi-x=2;  b=c=d"}, {"cookie", "e="}});
  EXPECT_EQ(kept(h), "a=1; b=c=d; e=");
  // The authorization header between the two cookie headers contributes nothing.
  auto mixed = make({{"cookie", "a=1"}, {"authorization", "t=secret"}, {"cookie", "b=2"}});
  EXPECT_EQ(kept(mixed), "a=1; b=2");
  EXPECT_EQ(kept(make({{"cookie", "kolvi-x=1; __Host-kolvi-y=2"}})), "");
}

// "domain=1" passes because there it is the cookie's name, not an attribute. "xdomain" is a
// different attribute name. A bare "Domain" with no "=" passes in this table. Own cookie names and
// Domain attributes fail in any case.
TEST(SetCookie, Table) {
  struct Case {
    const char* value;
    bool passes;
  };
  const Case cases[] = {
      {"sid=1; Path=/; HttpOnly", true},
      {"theme=dark", true},
      {"domain=1; Path=/", true},
      {"sid=1; xdomain=x", true},
      {"sid=1; Path=/x; Domain", true},
      {" theme=dark ", true},
      {"", true},
      {"kolvi-preview-x=1", false},
      {"Kolvi-x=1", false},
      {"__Host-kolvi-tunnel=1; Secure", false},
      {"__HOST-KOLVI-x=1", false},
      {"sid=1; Path=/; DOMAIN=x", false},
      {"sid=1;domain=y", false},
      {"sid=1; \tDomain=", false},
      // The browser reads past white space around the value and the attribute names, and past
      // quotes around a name; a cookie without a name comes back as its value alone.
      {"sid=1; domain =x", false},
      {"sid=1; Path=/;\tDOMAIN\t=x", false},
      {" kolvi-tunnel=1; Path=/x", false},
      {"\t kolvi-preview-x=1", false},
      {"\"kolvi-tunnel\"=1", false},
      {" \"__Host-kolvi-tunnel\"=1", false},
      {"=kolvi-tunnel=1", false},
      {" =\"kolvi-x=1\"", false},
      {"sid=1\r\nX-Evil: 1", false},
      {"sid=caf\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_set_cookie(c.value), c.passes) << c.value;
}

// Pieces are trimmed of spaces and tabs, and the pieces left empty are dropped. No text at all
// gives an empty list.
TEST(SplitHeaderList, Table) {
  EXPECT_EQ(split_header_list("chat, , superchat ,"), (std::vector<std::string>{"chat", "superchat"}));
  EXPECT_EQ(split_header_list("\tone\t"), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(split_header_list(" , ,").empty());
  EXPECT_TRUE(split_header_list("").empty());
  EXPECT_TRUE(split_header_list(std::nullopt).empty());
}

TEST(EndpointText, FormsOfTheAddress) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // An IPv6 address is bracketed so that its colons stay apart from the port, as in "[::1]:8080".
  EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("10.0.0.2"), 1)), "10.0.0.2:1");
  EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("::1"), 8080)), "[::1]:8080");
}

// The map groups every set-cookie value under the name's first place, ahead of content-type. X-Bad
// with 0x01 and "c\n=3" are dropped, while the later d=4 still follows b=2.
TEST(HeaderPairs, GroupsNamesAtFirstOccurrenceAndDropsInvisibleValues) {
  auto h = make({{"Set-Cookie", "a=1"}, {"Content-Type", "text/html"}, {"set-cookie", "b=2"},
                 {"X-Bad", "\x01"}, {"SET-COOKIE", "c\n=3"}, {"set-cookie", "d=4"}});
  EXPECT_EQ(header_map_to_pairs(h), (Pairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"set-cookie", "d=4"},
                                           {"content-type", "text/html"}}));
  EXPECT_TRUE(header_map_to_pairs(make({})).empty());
}

// UTF-8 text crosses as it is (a file name in content-disposition); bytes that are not UTF-8
// do not, but a cookie header with such a cookie keeps the others.
TEST(HeaderPairs, TextThatIsNotAsciiCrossesAndCookieHeadersKeepTheirTextCookies) {
  // The file name is valid UTF-8 and crosses unchanged. A lone 0xe9 byte is not UTF-8, so X-Latin1
  // is dropped. In the first cookie header only who= goes; kolvi-tunnel stays, unlike in
  // append_kept_cookies.
  const auto pairs = header_map_to_pairs(make({{"Content-Disposition", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""},
                                               {"X-Latin1", "caf\xe9"},
                                               {"Cookie", "kolvi-tunnel=1; who=Jos\xe9;theme=dark"},
                                               {"cookie", "city=Z\xc3\xbcrich"}}));
  EXPECT_EQ(pairs, (Pairs{{"content-disposition", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""},
                          {"cookie", "kolvi-tunnel=1; theme=dark"},
                          {"cookie", "city=Z\xc3\xbcrich"}}));
  // A cookie header whose only cookie is not visible leaves no pair at all, rather than an empty
  // value.
  EXPECT_TRUE(header_map_to_pairs(make({{"Cookie", "who=Jos\xe9"}})).empty());
  EXPECT_TRUE(header_map_to_pairs(make({{"Cookie", "a=1; b=\x01"}, {"X-Ctl", "caf\xc3\xa9\x07"}})).empty());
  // The cookie with 0xff is dropped, and b=2 alone is the result.
  EXPECT_EQ(visible_cookie_text("a=\xff; b=2"), "b=2");
}

}  // namespace
}  // namespace kolvi::http
