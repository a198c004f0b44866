#pragma once
// The tunnel's JSON control messages: the client's authentication and the heads of tunneled
// HTTP requests, responses and WebSocket opens. Writers emit compact JSON with the members in
// the order declared here; readers follow the strict record rules of records.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "protocol/records.hpp"

namespace kolvi::protocol {

// The first text message on a new tunnel connection.
struct TunnelAuth {
  std::uint8_t version = 1;
  Uuid lease_id;
  std::string tunnel_secret;
};

// Payload of a HttpRequest frame.
struct TunnelHttpRequest {
  std::string method;
  std::string path;  // with the query
  HeaderPairs headers;
};

// Payload of a HttpResponse frame.
struct TunnelHttpResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
};

// Payload of a WsOpen frame.
struct TunnelWsOpen {
  std::string path;  // with the query
  HeaderPairs headers;
};

// Payload of a WsOpenOk frame: the subprotocol the local server chose, if any.
struct TunnelWsOpenOk {
  std::optional<std::string> protocol;
};

// The heads as the two functions below them write them, with the header list written by
// `write_headers(out)` in write_header_pairs' form, for a caller that keeps its fields elsewhere
// (no pairs copied out first); `room` is what the list will take, roughly.
template <class WriteHeaders>
std::string serialize_tunnel_http_request_with(std::string_view method, std::string_view path, std::size_t room,
                                               WriteHeaders&& write_headers) {
  std::string out;
  out.reserve(room + method.size() + path.size() + 48);
  out += R"({"method":)";
  write_json_string(out, method);
  out += R"(,"path":)";
  write_json_string(out, path);
  out += R"(,"headers":)";
  write_headers(out);
  out += '}';
  return out;
}
template <class WriteHeaders>
std::string serialize_tunnel_http_response_with(std::uint16_t status, std::size_t room, WriteHeaders&& write_headers) {
  std::string out;
  out.reserve(room + 48);
  out += R"({"status":)";
  out += std::to_string(status);
  out += R"(,"headers":)";
  write_headers(out);
  out += '}';
  return out;
}

std::string serialize_tunnel_auth(const TunnelAuth& message);
std::string serialize_tunnel_http_request(const TunnelHttpRequest& message);
std::string serialize_tunnel_http_response(const TunnelHttpResponse& message);
std::string serialize_tunnel_ws_open(const TunnelWsOpen& message);
// An absent protocol is written as null, not left out.
std::string serialize_tunnel_ws_open_ok(const TunnelWsOpenOk& message);

// Each reads the whole text as one message; throws kolvi::Error on anything else.
TunnelAuth deserialize_tunnel_auth(std::string_view json);
TunnelHttpRequest deserialize_tunnel_http_request(std::string_view json);
TunnelHttpResponse deserialize_tunnel_http_response(std::string_view json);
TunnelWsOpen deserialize_tunnel_ws_open(std::string_view json);
TunnelWsOpenOk deserialize_tunnel_ws_open_ok(std::string_view json);

template <>
struct RecordTraits<TunnelAuth> {
  static constexpr std::string_view name = "TunnelAuth";
  static auto members() {
    return std::tuple{member_or("version", &TunnelAuth::version, std::uint8_t{1}),
                      member("lease_id", &TunnelAuth::lease_id),
                      member("tunnel_secret", &TunnelAuth::tunnel_secret)};
  }
};
template <>
struct RecordTraits<TunnelHttpRequest> {
  static constexpr std::string_view name = "TunnelHttpRequest";
  static auto members() {
    return std::tuple{member("method", &TunnelHttpRequest::method), member("path", &TunnelHttpRequest::path),
                      member("headers", &TunnelHttpRequest::headers)};
  }
};
template <>
struct RecordTraits<TunnelHttpResponse> {
  static constexpr std::string_view name = "TunnelHttpResponse";
  static auto members() {
    return std::tuple{member("status", &TunnelHttpResponse::status),
                      member("headers", &TunnelHttpResponse::headers)};
  }
};
template <>
struct RecordTraits<TunnelWsOpen> {
  static constexpr std::string_view name = "TunnelWsOpen";
  static auto members() {
    return std::tuple{member("path", &TunnelWsOpen::path), member("headers", &TunnelWsOpen::headers)};
  }
};
template <>
struct RecordTraits<TunnelWsOpenOk> {
  static constexpr std::string_view name = "TunnelWsOpenOk";
  static auto members() { return std::tuple{member("protocol", &TunnelWsOpenOk::protocol)}; }
};

}  // namespace kolvi::protocol
