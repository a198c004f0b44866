/*
 * Writes the tunnel control messages as compact JSON by appending to a single string, and reads
 * them back through read_record and each type's RecordTraits. key() emits member names with their
 * separating commas. head_room sizes the buffer up front. The HTTP writers pass their header lists
 * to the header templates as callbacks.
 */
#include "protocol/tunnel_messages.hpp"

namespace kolvi::protocol {
namespace {

// This appends "name": with a comma in front unless it is the first member. For example, after
// {"version":1, key(out, "lease_id") adds ,"lease_id":.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// Room for a head without escapes, so that it is written without the string regrowing.
std::size_t head_room(const HeaderPairs& headers, std::size_t other) {
  // The 48 covers the fixed text. Each pair ["name","value"], adds its two strings plus eight
  // bytes of quotes, brackets and commas.
  std::size_t n = other + 48;
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 8;
  return n;
}

}  // namespace

std::string serialize_tunnel_auth(const TunnelAuth& message) {
  std::string out = "{";
  key(out, "version", true);
  out += std::to_string(message.version);
  key(out, "lease_id");
  out += '"';
  // The UUID's text form goes between quotes without escaping, unlike the secret below.
  out += message.lease_id.to_string();
  out += '"';
  key(out, "tunnel_secret");
  write_json_string(out, message.tunnel_secret);
  out += '}';
  return out;
}

std::string serialize_tunnel_http_request(const TunnelHttpRequest& message) {
  // The room counts only the headers, because the template adds the method and path sizes itself.
  return serialize_tunnel_http_request_with(message.method, message.path, head_room(message.headers, 0),
                                            [&](std::string& out) { write_header_pairs(out, message.headers); });
}

std::string serialize_tunnel_http_response(const TunnelHttpResponse& message) {
  return serialize_tunnel_http_response_with(message.status, head_room(message.headers, 0),
                                             [&](std::string& out) { write_header_pairs(out, message.headers); });
}

std::string serialize_tunnel_ws_open(const TunnelWsOpen& message) {
  std::string out;
  out.reserve(head_room(message.headers, message.path.size()));
  out += '{';
  key(out, "path", true);
  write_json_string(out, message.path);
  key(out, "headers");
  write_header_pairs(out, message.headers);
  out += '}';
  return out;
}

std::string serialize_tunnel_ws_open_ok(const TunnelWsOpenOk& message) {
  std::string out = "{";
  key(out, "protocol", true);
  // An empty optional is written as {"protocol":null}.
  if (message.protocol) {
    write_json_string(out, *message.protocol);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

TunnelAuth deserialize_tunnel_auth(std::string_view json) { return read_record<TunnelAuth>(json); }
TunnelHttpRequest deserialize_tunnel_http_request(std::string_view json) {
  return read_record<TunnelHttpRequest>(json);
}
TunnelHttpResponse deserialize_tunnel_http_response(std::string_view json) {
  return read_record<TunnelHttpResponse>(json);
}
TunnelWsOpen deserialize_tunnel_ws_open(std::string_view json) { return read_record<TunnelWsOpen>(json); }
TunnelWsOpenOk deserialize_tunnel_ws_open_ok(std::string_view json) { return read_record<TunnelWsOpenOk>(json); }

}  // namespace kolvi::protocol
