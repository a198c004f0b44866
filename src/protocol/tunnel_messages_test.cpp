#include "protocol/tunnel_messages.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"

namespace kolvi::protocol {
namespace {

const Uuid lease_one = *Uuid::parse("00000000-0000-0000-0000-000000000001");

TEST(TunnelMessages, WritersAreCompactInDeclaredOrder) {
  EXPECT_EQ(serialize_tunnel_auth({1, lease_one, "s\"e\\c\n"}),
            R"({"version":1,"lease_id":"00000000-0000-0000-0000-000000000001","tunnel_secret":"s\"e\\c\n"})");
  EXPECT_EQ(serialize_tunnel_http_request({"GET", "/a?b=c", {{"host", "x.example"}, {"cookie", "a=1"}, {"cookie", "b=2"}}}),
            R"({"method":"GET","path":"/a?b=c","headers":[["host","x.example"],["cookie","a=1"],["cookie","b=2"]]})");
  EXPECT_EQ(serialize_tunnel_http_request({"POST", "/", {}}), R"({"method":"POST","path":"/","headers":[]})");
  EXPECT_EQ(serialize_tunnel_http_response({404, {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}}),
            R"({"status":404,"headers":[["set-cookie","a=1"],["set-cookie","b=2"]]})");
  EXPECT_EQ(serialize_tunnel_ws_open({"/ws", {{"sec-websocket-protocol", "a, b"}}}),
            R"({"path":"/ws","headers":[["sec-websocket-protocol","a, b"]]})");
  EXPECT_EQ(serialize_tunnel_ws_open_ok({std::nullopt}), R"({"protocol":null})");
  EXPECT_EQ(serialize_tunnel_ws_open_ok({"chat"}), R"({"protocol":"chat"})");
  // Plain runs on either side of escapes, valid UTF-8 kept, a stray byte replaced.
  EXPECT_EQ(serialize_tunnel_http_request({"GET", "/p\"q\\r", {{"x-a", "ab\tcd\x01" "ef\xC3\xA4gh\xFFij\x7F"}}}),
            "{\"method\":\"GET\",\"path\":\"/p\\\"q\\\\r\",\"headers\":[[\"x-a\",\"ab\\tcd\\u0001ef\xC3\xA4gh\xEF\xBF\xBDij\x7F\"]]}");
}

TEST(TunnelMessages, RoundTripKeepsRepeatedHeadersInOrder) {
  const TunnelHttpResponse response{200, {{"set-cookie", "a=1"}, {"x", ""}, {"set-cookie", "b=2"}}};
  const TunnelHttpResponse back = deserialize_tunnel_http_response(serialize_tunnel_http_response(response));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.headers, response.headers);

  const TunnelHttpRequest request = deserialize_tunnel_http_request(serialize_tunnel_http_request({"PUT", "/p", {}}));
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/p");
  EXPECT_TRUE(request.headers.empty());
}

// Header pairs in our writers' compact form are read in one pass; every other spelling, and
// every broken one, by the general path: the values (and the refusals, with their positions)
// must not depend on which.
TEST(TunnelMessages, HeaderPairsReadAlikeInEverySpelling) {
  const HeaderPairs expected = {{"x-a", "1 2"}, {"", ""}, {"x-b", "caf\xC3\xA9"}, {"x-c", "a\"b\\c"}, {"x-d", "\x7F"}};
  for (const std::string headers : {
           R"([["x-a","1 2"],["",""],["x-b","caf\u00e9"],["x-c","a\"b\\c"],["x-d",""]])",
           "[[\"x-a\",\"1 2\"],[\"\",\"\"],[\"x-b\",\"caf\xC3\xA9\"],[\"x-c\",\"a\\\"b\\\\c\"],[\"x-d\",\"\x7F\"]]",
           R"([ ["x-a","1 2"] , [ "", ""],["x-b" ,"caf\u00e9"],["x-c","a\"b\\c" ] ,["x-d",""]] )",
           R"([["x\u002da","1 2"],["",""],["x-b","caf\u00e9"],["x-c","a\"b\\c"],["x-d","\u007f"]])",
       }) {
    const std::string json = R"({"status":200,"headers":)" + headers + "}";
    EXPECT_EQ(deserialize_tunnel_http_response(json).headers, expected) << json;
  }
  // Broken pairs, each refused as the general reader refuses it, at the same place.
  const std::pair<std::string, std::string> broken[] = {
      {R"([["a","b")", "expected `,` or `]` at line 1 column 34"},
      {R"([["a","b)", "EOF while parsing a string at line 1 column 33"},
      {R"([["a","b"],])", "trailing comma at line 1 column 36"},
      {R"([["a","b",]])", "trailing comma at line 1 column 35"},
      {R"([["a""b"]])", "expected `,` or `]` at line 1 column 30"},
      {R"([["a",b"]])", "expected value at line 1 column 31"},
      {"[[\"a\",\"b\x01\"]]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
      {"[[\"a\",\"\xFF\"]]", "invalid unicode code point at line 1 column 32"},
  };
  for (const auto& [headers, error] : broken) {
    const std::string json = R"({"status":200,"headers":)" + headers + "}";
    try {
      deserialize_tunnel_http_response(json);
      ADD_FAILURE() << "read: " << json;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), error) << json;
    }
  }
}

TEST(TunnelMessages, AuthVersionDefaultsAndBounds) {
  const std::string id = "\"lease_id\":\"00000000-0000-0000-0000-000000000001\",\"tunnel_secret\":\"s\"";
  EXPECT_EQ(deserialize_tunnel_auth("{" + id + "}").version, 1);
  EXPECT_EQ(deserialize_tunnel_auth("{\"version\":2," + id + "}").version, 2);
  EXPECT_EQ(deserialize_tunnel_auth("{\"version\":255," + id + "}").version, 255);
  for (std::string bad : {"256", "-1", "1.5", "1e0", "\"1\"", "null"}) {
    EXPECT_THROW(deserialize_tunnel_auth("{\"version\":" + bad + "," + id + "}"), Error) << bad;
  }
  const TunnelAuth upper = deserialize_tunnel_auth(
      R"( [3, "{00000000-0000-0000-0000-00000000000A}", "x"] )");
  EXPECT_EQ(upper.version, 3);
  EXPECT_EQ(upper.lease_id.to_string(), "00000000-0000-0000-0000-00000000000a");
  EXPECT_EQ(upper.tunnel_secret, "x");
}

TEST(TunnelMessages, WsOpenOkReadsAbsentAndNullAsNoProtocol) {
  EXPECT_EQ(deserialize_tunnel_ws_open_ok("{}").protocol, std::nullopt);
  EXPECT_EQ(deserialize_tunnel_ws_open_ok(R"({"protocol":null})").protocol, std::nullopt);
  EXPECT_EQ(deserialize_tunnel_ws_open_ok(R"({"protocol":"chat","extra":[1,{"a":2}]})").protocol, "chat");
  EXPECT_EQ(deserialize_tunnel_ws_open_ok(R"([null])").protocol, std::nullopt);
  EXPECT_EQ(deserialize_tunnel_ws_open_ok(R"(["v2"])").protocol, "v2");
}

TEST(TunnelMessages, StatusBounds) {
  EXPECT_EQ(deserialize_tunnel_http_response(R"({"status":99,"headers":[]})").status, 99);
  EXPECT_EQ(deserialize_tunnel_http_response(R"({"status":999,"headers":[]})").status, 999);
  EXPECT_EQ(deserialize_tunnel_http_response(R"({"status":65535,"headers":[]})").status, 65535);
  EXPECT_THROW(deserialize_tunnel_http_response(R"({"status":70000,"headers":[]})"), Error);
}

// Every refusal, with the start of its message (the position follows).
TEST(TunnelMessages, Refusals) {
  using Reader = std::function<void(std::string_view)>;
  const Reader request = [](std::string_view s) { deserialize_tunnel_http_request(s); };
  const Reader response = [](std::string_view s) { deserialize_tunnel_http_response(s); };
  const Reader ws_open = [](std::string_view s) { deserialize_tunnel_ws_open(s); };
  const Reader ws_open_ok = [](std::string_view s) { deserialize_tunnel_ws_open_ok(s); };
  const Reader auth = [](std::string_view s) { deserialize_tunnel_auth(s); };
  struct Case {
    const Reader* reader;
    std::string json;
    std::string error_start;
  };
  const Case cases[] = {
      {&request, R"({"method":"GET","path":"/","headers":[["a","b","c"]]})", "invalid length 3, expected a tuple of size 2"},
      {&request, R"({"method":"GET","path":"/","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {&request, R"({"method":"GET","path":"/","headers":[{"a":"b"}]})", "invalid type: map, expected a tuple of size 2"},
      {&request, R"({"method":"GET","path":"/","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {&request, R"({"method":"GET","path":"/","headers":{}})", "invalid type: map, expected a sequence"},
      {&request, R"({"method":"GET","path":"/"})", "missing field `headers`"},
      {&request, R"({"method":"GET","method":"PUT","path":"/","headers":[]})", "duplicate field `method`"},
      {&request, R"({"method":null,"path":"/","headers":[]})", "invalid type: null, expected a string"},
      {&request, R"("GET")", "invalid type: string \"GET\", expected struct TunnelHttpRequest"},
      {&request, R"(["GET","/"])", "invalid length 2, expected struct TunnelHttpRequest with 3 elements"},
      {&request, R"({"method":"GET","path":"/","headers":[]} x)", "trailing characters"},
      {&response, R"({"status":70000,"headers":[]})", "invalid value: integer `70000`, expected u16"},
      {&response, R"([200])", "invalid length 1, expected struct TunnelHttpResponse with 2 elements"},
      {&ws_open, R"({"headers":[]})", "missing field `path`"},
      {&ws_open, R"([])", "invalid length 0, expected struct TunnelWsOpen with 2 elements"},
      {&ws_open_ok, R"({"protocol":5})", "invalid type: integer `5`, expected a string"},
      {&ws_open_ok, R"([])", "invalid length 0, expected struct TunnelWsOpenOk with 1 element"},
      {&auth, R"({"version":256,"lease_id":"00000000-0000-0000-0000-000000000001","tunnel_secret":""})", "invalid value: integer `256`, expected u8"},
      {&auth, R"([1,"00000000-0000-0000-0000-000000000001"])", "invalid length 2, expected struct TunnelAuth with 3 elements"},
      {&auth, R"({"lease_id":"nope","tunnel_secret":""})", "UUID parsing failed"},
      {&auth, R"({"lease_id":"00000000-0000-0000-0000-000000000001"})", "missing field `tunnel_secret`"},
  };
  for (const Case& c : cases) {
    try {
      (*c.reader)(c.json);
      ADD_FAILURE() << "read: " << c.json;
    } catch (const Error& e) {
      EXPECT_EQ(e.message().substr(0, c.error_start.size()), c.error_start) << c.json << "\n -> " << e.message();
    }
  }
}

}  // namespace
}  // namespace kolvi::protocol
