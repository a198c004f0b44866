#include "gateway/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "http/header_map_test_support.hpp"

namespace kolvi::gateway {
namespace {

using http::HeaderMap;
using http::header_test::dump;
using http::header_test::make;
using http::header_test::Pairs;

TEST(RequestHeaders, Table) {
  struct Case {
    const char* what;
    Pairs in;
    Pairs out;
  };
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
  for (const auto& c : cases) {
    HeaderMap h = make(c.in);
    filter_request_headers(h);
    EXPECT_EQ(dump(h), c.out) << c.what;
  }
}

TEST(UpstreamUrl, FormsOfTheAddress) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(upstream_url(tcp::endpoint(make_address("127.0.0.1"), 3000), "/a/b?x=1"), "http://127.0.0.1:3000/a/b?x=1");
  EXPECT_EQ(upstream_url(tcp::endpoint(make_address("::1"), 8080), "/"), "http://[::1]:8080/");
}

}  // namespace
}  // namespace kolvi::gateway
