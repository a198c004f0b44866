#pragma once
// HTTP heads on their way into and out of the tunnel's records, without a copy in between: a
// header map written straight as the records' header list, and the share's request to the
// gateway built from the record's pairs in a field list rather than Beast's map. Each writes
// byte for byte what the map and its serializer wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/head_text.hpp"
#include "http/headers.hpp"
#include "protocol/records.hpp"

namespace kolvi::tunnel {

// The list `protocol::write_header_pairs` writes for `header_map_to_pairs(headers)`: every field
// whose value crosses the tunnel (`http::is_tunnel_header_value`), in the map's order, its name
// in lower case.
void write_header_map_pairs(std::string& out, const http::HeaderMap& headers);
// The same list from a field list (the share's reading of the gateway's answer).
void write_field_list_pairs(std::string& out, const http::FieldList& fields);
// Roughly the room the map's list takes.
std::size_t header_map_pairs_room(const http::HeaderMap& headers);

// The request head the share sends the gateway for a tunneled request.
class GatewayRequestHead {
 public:
  // From the record's pairs: every pair with a token name and a writable value, in lower case
  // and in the map's order; then content-length and the hop-by-hop headers removed (we frame
  // the body ourselves).
  explicit GatewayRequestHead(const protocol::HeaderPairs& pairs);
  // For a browser that sent no host: the gateway's own authority goes in.
  bool has_host() const;
  void set_host(std::string_view host);
  // The body length the browser announced: one content-length of digits and no
  // transfer-encoding, the rule by which the relay read that body.
  std::optional<std::uint64_t> announced_length() const { return announced_; }
  // Framing, set once the first body item is known.
  void set_content_length(std::uint64_t length) { fields_.set_content_length(length); }
  void set_chunked() { fields_.set_chunked(); }
  // "METHOD target HTTP/1.1", the fields and the empty line.
  void append_text(std::string& out, std::string_view method, std::string_view target) const;
  const http::FieldList& fields() const { return fields_; }

 private:
  http::FieldList fields_;
  std::optional<std::uint64_t> announced_;
};

}  // namespace kolvi::tunnel
