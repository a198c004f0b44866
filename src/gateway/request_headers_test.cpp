/*
 * Tests the gateway's request preparation three ways: a table of header lists run through
 * filter_request_headers and compared as name/value pairs in order; a byte-for-byte check that
 * append_app_request_head writes what Beast serializes for a map filtered, origin-rewritten and
 * given Accept-Encoding, Host and framing; and the URL text for IPv4 and IPv6 endpoints. The
 * second test feeds one case list to both paths, so any difference in which fields are dropped,
 * rewritten or moved last shows as a string mismatch.
 */
#include "gateway/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "gateway/same_origin.hpp"
#include "http/header_map_test_support.hpp"

namespace kolvi::gateway {
namespace {

using http::HeaderMap;
using http::header_test::dump;
using http::header_test::make;
using http::header_test::Pairs;

// Expected fields keep their stored spelling, so a lowercase "cookie" in an expectation is the
// rebuilt header the filter inserts after the walk, not a browser field kept in place.
TEST(RequestHeaders, Table) {
  struct Case {
    const char* what;
    Pairs in;
    Pairs out;
  };
  // The "exact case" expectations show that "Kolvi-x", "__host-kolvi-y" and "kolvi" pass as page
  // cookies while "kolvi-=4" is taken out as the system's own.
  const Case cases[] = {
      {"own cookies out, the rest joined into one header",
       {{"Cookie", "kolvi-preview-1=abc; theme=dark"}, {"Cookie", "__Host-kolvi-tunnel=x; sid=9"}},
       {{"cookie", "theme=dark; sid=9"}}},
      {"only own cookies: no cookie header",
       {{"Cookie", "kolvi-a=1; __Host-kolvi-b=2"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"pieces without '=' are dropped",
       {{"Cookie", "a; ; b"}, {"Accept", "*/*"}},
       {{"Accept", "*/*"}}},
      {"exact case for own cookie names",
       {{"Cookie", "Kolvi-x=1; __host-kolvi-y=2; kolvi=3; kolvi-=4"}},
       {{"cookie", "Kolvi-x=1; __host-kolvi-y=2; kolvi=3"}}},
      {"an invisible cookie value is dropped whole",
       {{"Cookie", "a=1\x01; b=2"}, {"Cookie", "c=3"}},
       {{"cookie", "c=3"}}},
      {"a page's cookie that is not ASCII is dropped alone",
       {{"Cookie", "kolvi-preview-1=abc; who=Jos\xc3\xa9; theme=dark"}},
       {{"cookie", "theme=dark"}}},
      {"Connection: cookie removes every cookie first",
       {{"Connection", "cookie"}, {"Cookie", "a=1"}},
       {}},
      {"forwarding, conditional and framing headers removed, others kept",
       {{"Host", "x"}, {"Content-Length", "3"}, {"Forwarded", "for=1"}, {"X-Forwarded-For", "1"},
        {"X-Forwarded-Host", "h"}, {"X-Forwarded-Port", "1"}, {"X-Forwarded-Proto", "https"}, {"X-Real-IP", "1"},
        {"CF-Connecting-IP", "1"}, {"Cf-Access-Jwt-Assertion", "j"}, {"If-None-Match", "\"e\""},
        {"If-Modified-Since", "d"}, {"Origin", "https://p"}, {"Authorization", "Basic x"}, {"Accept", "*/*"},
        {"Sec-Fetch-Dest", "document"}, {"Sec-WebSocket-Protocol", "chat"}, {"Transfer-Encoding", "chunked"}},
       {{"Origin", "https://p"}, {"Authorization", "Basic x"}, {"Accept", "*/*"}, {"Sec-Fetch-Dest", "document"},
        {"Sec-WebSocket-Protocol", "chat"}}},
  };
  // Each case builds a fresh map, so fields left by one case never reach the next.
  for (const auto& c : cases) {
    HeaderMap h = make(c.in);
    filter_request_headers(h);
    EXPECT_EQ(dump(h), c.out) << c.what;
  }
}

// The app's head written from the browser's fields is the one Beast writes for the same fields
// filtered and changed in a map.
TEST(RequestHeaders, AppHeadIsWhatTheFilteredMapWrites) {
  namespace bhttp = boost::beast::http;
  // length and chunked mirror AppRequestHead; when both are set, both paths choose Content-Length
  // because each tests the length first.
  struct Case {
    const char* what;
    std::string method;
    Pairs in;
    std::optional<std::uint64_t> length;
    bool chunked;
  };
  // The public origin; the ".evil" case checks that a referer whose host only begins with it is
  // left unchanged.
  const std::string pub = "https://p.example";
  const Case cases[] = {
      {"a plain GET", "GET", {{"Host", "p.example"}, {"Accept", "*/*"}, {"Connection", "keep-alive"}}, {}, false},
      {"own cookies out, the rest joined and last among the browser's",
       "GET",
       {{"Cookie", "kolvi-preview-1=abc; theme=dark"}, {"Accept", "*/*"}, {"cookie", "sid=9"}, {"X-A", "a"}},
       {},
       false},
      {"only own cookies", "GET", {{"Cookie", "kolvi-a=1"}, {"Accept", "*/*"}}, {}, false},
      {"connection options name fields and cookies",
       "GET",
       {{"Connection", "X-Drop, cookie"}, {"x-drop", "1"}, {"Cookie", "a=1"}, {"X-Keep", "k"}},
       {},
       false},
      {"the preview's origin rewritten and moved last, others kept",
       "POST",
       {{"Origin", pub}, {"Content-Type", "text/plain"}, {"origin", "https://other"}},
       5,
       false},
      {"another origin stays", "POST", {{"Origin", "https://other"}, {"Content-Length", "5"}}, 5, false},
      {"a page of the preview as referer rewritten and moved last, after the origin",
       "POST",
       {{"Referer", pub + "/form?x=1"}, {"Origin", pub}, {"Accept", "*/*"}},
       0,
       false},
      {"referers elsewhere stay", "GET", {{"Referer", "https://other/form"}, {"Accept", "*/*"}}, {}, false},
      {"a host that only begins like the preview's stays", "GET", {{"Referer", pub + ".evil/x"}}, {}, false},
      {"the browser's accept-encoding replaced, framing and forwarding dropped",
       "PUT",
       {{"Accept-Encoding", "gzip, br"}, {"Transfer-Encoding", "chunked"}, {"X-Forwarded-For", "1"},
        {"X-Real-IP", "2"}, {"If-None-Match", "\"e\""}, {"TE", "trailers"}, {"Upgrade", "h2c"}},
       {},
       true},
      {"a length of nothing", "POST", {{"Content-Length", "0"}}, 0, false},
      {"a method without a name of its own, repeats kept together",
       "PURGE",
       {{"X-One", "1"}, {"Accept", "a"}, {"x-one", "2"}},
       {},
       false},
  };
  // Insert keeps the browser's order and duplicates, and each set below moves its field to the
  // end, so these calls must run in the same order in which append_app_request_head appends
  // Origin, Referer, Accept-Encoding, Host and framing.
  for (const auto& c : cases) {
    bhttp::request<bhttp::empty_body> map;
    for (const auto& [name, value] : c.in) map.insert(name, value);
    map.method_string(c.method);
    map.target("/path?q=1");
    map.version(11);
    // Filtering runs before the origin rewrite, as the head's own comment requires; the
    // "Connection: X-Drop, cookie" case checks that options remove both the named field and every
    // cookie.
    filter_request_headers(map);
    rewrite_request_origin(map, pub, "http://localhost:3000");
    map.set(bhttp::field::accept_encoding, "identity");
    map.set(bhttp::field::host, "localhost:3000");
    if (c.length)
      map.content_length(*c.length);
    else if (c.chunked)
      map.chunked(true);
    // base() writes only the header section: the start line, the fields and the closing blank
    // line, which is all the appended head holds.
    std::ostringstream beast;
    beast << map.base();

    HeaderMap browser = make(c.in);
    // The prefix checks that the head is appended after existing text rather than written over it.
    std::string ours = "kept|";
    append_app_request_head(ours, browser,
                            {.method = c.method,
                             .target = "/path?q=1",
                             .public_origin = pub,
                             .local_origin = "http://localhost:3000",
                             .host = "localhost:3000",
                             .length = c.length,
                             .chunked = c.chunked});
    EXPECT_EQ(ours, "kept|" + beast.str()) << c.what;
  }
}

TEST(UpstreamUrl, FormsOfTheAddress) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // An IPv4 endpoint is written bare, followed by a colon and the port.
  EXPECT_EQ(upstream_url(tcp::endpoint(make_address("127.0.0.1"), 3000), "/a/b?x=1"), "http://127.0.0.1:3000/a/b?x=1");
  // An IPv6 address is bracketed so the colon before the port cannot be read as part of the
  // address.
  EXPECT_EQ(upstream_url(tcp::endpoint(make_address("::1"), 8080), "/"), "http://[::1]:8080/");
}

}  // namespace
}  // namespace kolvi::gateway
