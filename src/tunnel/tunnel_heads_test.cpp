#include "tunnel/tunnel_heads.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "protocol/tunnel_messages.hpp"

namespace kolvi::tunnel {
namespace {

namespace bhttp = boost::beast::http;
using protocol::HeaderPairs;

bhttp::fields map_of(const HeaderPairs& pairs) {
  bhttp::fields map;
  for (const auto& [name, value] : pairs) map.insert(name, value);
  return map;
}

// Names of every case, mixed case and repeats of one name apart, values that need escapes, and
// values a peer must never see.
const std::vector<HeaderPairs> kMaps = {
    {},
    {{"Host", "example.test"}, {"Accept", "*/*"}},
    {{"X-Custom-Header-Of-Some-Length", "a \"quoted\" \\ value"}, {"cookie", "a=1"}, {"COOKIE", "b=2"}},
    {{"Set-Cookie", "a=1"}, {"Vary", "Accept"}, {"set-cookie", "b=2"}, {"x-Odd", "tab\there"}},
    {{"X-Utf8", "caf\xc3\xa9"}, {"X-Obs", "\xff\xfe"}, {"X-Ctl", "bell\x07"}, {"X-Empty", ""}},
    {{"Content-Type", "text/html; charset=utf-8"}, {"ETag", "\"abc\""}, {"Server", "nginx"},
     {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT"}, {"Accept-Ranges", "bytes"}},
};

TEST(TunnelHeads, HeaderMapIsWrittenAsItsPairsWere) {
  for (const auto& pairs : kMaps) {
    const auto map = map_of(pairs);
    std::string expected;
    protocol::write_header_pairs(expected, http::header_map_to_pairs(map));
    std::string ours = "kept|";
    write_header_map_pairs(ours, map);
    EXPECT_EQ(ours, "kept|" + expected);
    // The same fields in a field list, as the share reads the gateway's answer.
    http::FieldList list;
    for (const auto& [name, value] : pairs) list.insert(bhttp::string_to_field(name), name, value);
    std::string listed = "kept|";
    write_field_list_pairs(listed, list);
    EXPECT_EQ(listed, "kept|" + expected);
  }
  // A browser's cookie header with one cookie that is not text keeps the others.
  const auto cookies = map_of({{"Cookie", "kolvi-tunnel=1; who=Jos\xe9; theme=dark"}, {"Accept", "*/*"}});
  std::string expected;
  protocol::write_header_pairs(expected, http::header_map_to_pairs(cookies));
  std::string ours;
  write_header_map_pairs(ours, cookies);
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(ours, R"([["cookie","kolvi-tunnel=1; theme=dark"],["accept","*/*"]])");
  // The whole records, as their writers from pairs write them.
  const auto map = map_of(kMaps[3]);
  protocol::TunnelHttpResponse response{404, http::header_map_to_pairs(map)};
  EXPECT_EQ(protocol::serialize_tunnel_http_response_with(
                404, 0, [&](std::string& out) { write_header_map_pairs(out, map); }),
            protocol::serialize_tunnel_http_response(response));
  protocol::TunnelHttpRequest request{"PATCH", "/a?b=\"c\"", http::header_map_to_pairs(map)};
  EXPECT_EQ(protocol::serialize_tunnel_http_request_with(
                "PATCH", "/a?b=\"c\"", 0, [&](std::string& out) { write_header_map_pairs(out, map); }),
            protocol::serialize_tunnel_http_request(request));
}

enum class Framing { none, length, chunked, zero };

// The request head as the share built it in Beast's map and Beast's writer wrote it.
std::string beast_request_text(const HeaderPairs& pairs, const std::string& method, Framing framing,
                               std::optional<std::uint64_t>& announced) {
  bhttp::request<bhttp::empty_body> head;
  const auto verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown)
    head.method_string(method);
  else
    head.method(verb);
  head.target("/path?q=1");
  head.version(11);
  for (const auto& [name, value] : pairs) {
    auto parsed = http::parse_header_name(name);
    if (!parsed || !http::is_writable_header_value(value)) continue;
    head.insert(*parsed, value);
  }
  announced.reset();
  if (!head.count(bhttp::field::transfer_encoding) && head.count(bhttp::field::content_length) == 1) {
    const std::string_view text = head[bhttp::field::content_length];
    bool digits = !text.empty() && text.size() <= 18;
    std::uint64_t n = 0;
    for (char c : text) {
      digits = digits && c >= '0' && c <= '9';
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) announced = n;
  }
  head.erase(bhttp::field::content_length);
  http::strip_hop_by_hop_headers(head);
  if (head.find(bhttp::field::host) == head.end()) head.set(bhttp::field::host, "127.0.0.1:4000");
  if (framing == Framing::length) head.content_length(1234);
  if (framing == Framing::chunked) head.chunked(true);
  if (framing == Framing::zero) head.content_length(0);
  std::ostringstream out;
  out << head.base();
  return out.str();
}

TEST(TunnelHeads, GatewayRequestIsWrittenAsBeastWroteIt) {
  const std::vector<HeaderPairs> cases = {
      {},
      {{"host", "preview.example"}, {"accept", "text/html"}, {"cookie", "a=1"}},
      // Repeats of one name apart stay apart in order, as the map keeps them.
      {{"X-A", "1"}, {"x-b", "2"}, {"x-a", "3"}, {"Accept", "*/*"}, {"X-B", "4"}},
      // Names and values the map would not take are left out; values are trimmed.
      {{"bad name", "x"}, {"", "x"}, {"x-crlf", "a\r\nb: c"}, {"x-pad", "  padded\t "}, {"x-nul", std::string("a\0b", 3)}},
      // Framing and hop-by-hop fields from the tunnel go, and what Connection names.
      {{"Content-Length", "12"}, {"Connection", "keep-alive, X-Drop"}, {"x-drop", "1"}, {"Keep-Alive", "5"},
       {"TE", "trailers"}, {"Upgrade", "h2c"}, {"Proxy-Connection", "x"}, {"Trailer", "x"}, {"x-stay", "1"}},
      {{"content-length", "5"}, {"content-length", "5"}},
      {{"content-length", "5"}, {"transfer-encoding", "chunked"}},
      {{"content-length", "5x"}},
      {{"content-length", " 42 "}},
      {{"content-length", "1234567890123456789"}},
      {{"Transfer-Encoding", "gzip, chunked"}, {"Host", "h"}},
  };
  for (const auto& method : {std::string("GET"), std::string("POST"), std::string("PROPFIND"), std::string("BREW")}) {
    for (const auto& pairs : cases) {
      for (const auto framing : {Framing::none, Framing::length, Framing::chunked, Framing::zero}) {
        std::optional<std::uint64_t> announced;
        const std::string expected = beast_request_text(pairs, method, framing, announced);
        GatewayRequestHead head(pairs);
        if (!head.has_host()) head.set_host("127.0.0.1:4000");
        EXPECT_EQ(head.announced_length(), announced) << expected;
        if (framing == Framing::length) head.set_content_length(1234);
        if (framing == Framing::chunked) head.set_chunked();
        if (framing == Framing::zero) head.set_content_length(0);
        std::string ours = "kept|";
        head.append_text(ours, method, "/path?q=1");
        EXPECT_EQ(ours, "kept|" + expected);
      }
    }
  }
}

}  // namespace
}  // namespace kolvi::tunnel
