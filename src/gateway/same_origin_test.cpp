#include "gateway/same_origin.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <gtest/gtest.h>

#include "http/head_text.hpp"
#include "http/header_map_test_support.hpp"

namespace kolvi::gateway {
namespace {

using http::header_test::dump;
using http::header_test::make;
using http::header_test::Pairs;

TEST(SameOrigin, LocalAppOriginIsTheHostItSees) {
  namespace ip = boost::asio::ip;
  // A loopback app is named as dev servers name themselves; the connection still goes to the address.
  EXPECT_EQ(local_app_host({ip::make_address("127.0.0.1"), 3000}), "localhost:3000");
  EXPECT_EQ(local_app_origin({ip::make_address("127.0.0.1"), 3000}), "http://localhost:3000");
  EXPECT_EQ(local_app_origin({ip::make_address("::1"), 80}), "http://localhost:80");
  EXPECT_EQ(local_app_origin({ip::make_address("192.0.2.7"), 8080}), "http://192.0.2.7:8080");
}

TEST(SameOrigin, OnlyThePreviewsOwnOriginIsRewritten) {
  const std::string pub = "https://preview.example";
  const std::string local = "http://127.0.0.1:3000";
  struct Case {
    const char* what;
    Pairs in;
    Pairs out;
  };
  const Case cases[] = {
      // The new value goes after the other headers, as every insertion does.
      {"the preview's origin", {{"Origin", pub}, {"Accept", "*/*"}}, {{"Accept", "*/*"}, {"Origin", local}}},
      {"another site", {{"Origin", "https://evil.example"}}, {{"Origin", "https://evil.example"}}},
      {"null", {{"Origin", "null"}}, {{"Origin", "null"}}},
      {"another port", {{"Origin", pub + ":8443"}}, {{"Origin", pub + ":8443"}}},
      {"another scheme", {{"Origin", "http://preview.example"}}, {{"Origin", "http://preview.example"}}},
      {"letter case counts", {{"Origin", "https://Preview.example"}}, {{"Origin", "https://Preview.example"}}},
      {"a trailing slash counts", {{"Origin", pub + "/"}}, {{"Origin", pub + "/"}}},
      {"no origin at all", {{"Accept", "*/*"}}, {{"Accept", "*/*"}}},
      {"a first value that is not visible text", {{"Origin", pub + "\x80"}, {"Origin", pub}},
       {{"Origin", pub + "\x80"}, {"Origin", pub}}},
      {"a matching first value replaces every value", {{"Origin", pub}, {"Origin", "https://evil.example"}},
       {{"Origin", local}}},
  };
  for (const auto& c : cases) {
    auto h = make(c.in);
    rewrite_request_origin(h, pub, local);
    Pairs got = dump(h);
    for (auto& [name, value] : got) name = name == "origin" ? "Origin" : name;  // Beast keeps the case given
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(SameOrigin, APageOfThePreviewAsRefererIsTheAppsOwn) {
  const std::string pub = "https://preview.example";
  const std::string local = "http://localhost:3000";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {pub + "/", local + "/"},
      {pub + "/pages/about/?tab=2", local + "/pages/about/?tab=2"},
      {pub, std::nullopt},  // no browser leaves out the path
      {pub + ":8443/x", std::nullopt},
      {pub + ".evil/x", std::nullopt},
      {pub + "@evil/x", std::nullopt},
      {"http://preview.example/x", std::nullopt},
      {"https://other.example/x", std::nullopt},
      {pub + "/\x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local_referer(in, pub, local), out) << in;

  // In a map, as for the WebSocket's opening request: set after the origin, every value replaced.
  auto h = make({{"Referer", pub + "/a"}, {"Origin", pub}, {"Accept", "*/*"}, {"referer", "https://other/"}});
  rewrite_request_origin(h, pub, local);
  EXPECT_EQ(dump(h), (Pairs{{"Accept", "*/*"}, {"Origin", local}, {"Referer", local + "/a"}}));
}

TEST(SameOrigin, TheAppsOwnAbsoluteLocationsPointAtThePreview) {
  const std::string pub = "https://preview.example";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/next?x=1", pub + "/next?x=1"},
      {"http://localhost:3000/a/b?x=1&y=2#frag", pub + "/a/b?x=1&y=2#frag"},
      {"http://[::1]:3000/", pub + "/"},
      {"http://LOCALHOST:3000/account", pub + "/account"},
      {"http://127.1:3000/x", pub + "/x"},           // the same address as a browser reads it
      {"http://[0:0::1]:3000/x", pub + "/x"},
      {"http://127.0.0.1:3000", pub + "/"},
      {"http://127.0.0.1:3000?q", pub + "/?q"},
      {"http://127.0.0.1:3000/#", pub + "/#"},
      {"http://127.0.0.1:3000/a b", pub + "/a%20b"},  // as the browser would have sent it
      {"http://u:p@127.0.0.1:3000/x", pub + "/x"},
      {"/next?x=1", std::nullopt},
      {"next", std::nullopt},
      // Scheme-relative: the browser would take it to the app's own address.
      {"//127.0.0.1:3000/x?y", pub + "/x?y"},
      {"//localhost:3000", pub + "/"},
      {"//example.com:3000/x", std::nullopt},
      {"//127.0.0.1:3001/x", std::nullopt},
      {"///127.0.0.1:3000/x", pub + "/x"},  // browsers pass over further slashes
      {"/\\localhost:3000/x", pub + "/x"},    // and read a backslash as one
      {"?x=1", std::nullopt},
      {"http://127.0.0.1:3001/x", std::nullopt},
      {"http://127.0.0.1/x", std::nullopt},
      {"https://127.0.0.1:3000/x", std::nullopt},
      {"ws://127.0.0.1:3000/x", std::nullopt},
      {"http://example.com:3000/x", std::nullopt},
      {"http://127.0.0.2:3000/x", std::nullopt},
      {"http://localhost.:3000/x", std::nullopt},
      {"https://preview.example/x", std::nullopt},
      {"http://127.0.0.1:3000/caf\xc3\xa9", std::nullopt},  // not visible text: treated as absent
      {"http://127.0.0.1:99999/x", std::nullopt},           // does not parse
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(public_location(c.in, 3000, pub), c.out) << c.in;
  // The app on port 80 writes no port.
  EXPECT_EQ(public_location("http://localhost/x", 80, "http://127.0.0.1:4100"), "http://127.0.0.1:4100/x");
}

// An app's answer head as the gateway reads it, and its fields back as (name, value) pairs.
http::FieldList listed(const Pairs& pairs) {
  http::FieldList fields;
  for (const auto& [name, value] : pairs) fields.insert(boost::beast::http::string_to_field(name), name, value);
  return fields;
}
Pairs dump(const http::FieldList& fields) {
  Pairs out;
  for (const auto& f : fields.fields()) out.emplace_back(std::string(fields.name(f)), std::string(fields.value(f)));
  return out;
}

TEST(SameOrigin, RewritesLocationAndContentLocationOnly) {
  const std::string pub = "http://127.0.0.1:4100";
  auto h = listed({{"Location", "http://127.0.0.1:3000/next?x=1"},
                 {"Content-Location", "http://localhost:3000/doc"},
                 {"Link", "<http://127.0.0.1:3000/style.css>; rel=preload"},
                 {"Refresh", "0; url=http://127.0.0.1:3000/"}});
  rewrite_local_locations(h, 3000, pub);
  auto value = [&](std::string_view name) {
    for (const auto& [n, v] : dump(h))
      if (n == name) return v;
    return std::string("(none)");
  };
  EXPECT_EQ(value("Location"), pub + "/next?x=1");
  EXPECT_EQ(value("Content-Location"), pub + "/doc");
  EXPECT_EQ(value("Link"), "<http://127.0.0.1:3000/style.css>; rel=preload");
  EXPECT_EQ(value("Refresh"), "0; url=http://127.0.0.1:3000/");

  // Untouched values stay where they were; several values keep their order.
  auto same = listed({{"Location", "/x"}, {"A", "1"}});
  rewrite_local_locations(same, 3000, pub);
  EXPECT_EQ(dump(same), (Pairs{{"Location", "/x"}, {"A", "1"}}));
  auto two = listed({{"Location", "https://other.example/"}, {"location", "http://127.0.0.1:3000/y"}});
  rewrite_local_locations(two, 3000, pub);
  std::vector<std::string> values;
  for (const auto& f : two.fields())
    if (f.id == boost::beast::http::field::location) values.emplace_back(two.value(f));
  EXPECT_EQ(values, (std::vector<std::string>{"https://other.example/", pub + "/y"}));

  // A field between two locations is no location.
  auto between = listed({{"Location", "http://127.0.0.1:3000/a"}, {"X-Note", "kept"}, {"Location", "/b"}});
  rewrite_local_locations(between, 3000, pub);
  EXPECT_EQ(dump(between), (Pairs{{"X-Note", "kept"}, {"Location", pub + "/a"}, {"Location", "/b"}}));
}

}  // namespace
}  // namespace kolvi::gateway
