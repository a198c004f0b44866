#pragma once
// The gateway's preparation of a browser request for the local app.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace kolvi::gateway {

// Prepares browser request headers for the local app: hop-by-hop headers, own cookies,
// host, content-length, forwarding and conditional headers removed.
void filter_request_headers(http::HeaderMap& headers);

// What the local app's request head takes besides the browser's fields.
struct AppRequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view public_origin;  // an Origin that is exactly this becomes `local_origin`, as does a Referer's
  std::string_view local_origin;
  std::string_view host;
  std::optional<std::uint64_t> length;  // the body's, as the browser announced it
  bool chunked = false;                 // a body without a length
};

// Appends the local app's request head, HTTP/1.1, byte for byte what Beast writes for the
// browser's fields after filter_request_headers and rewrite_request_origin, with Accept-Encoding
// "identity", Host and the body's framing set: the fields are read, never copied into a map.
void append_app_request_head(std::string& out, const http::HeaderMap& browser, const AppRequestHead& app);

// "http://" + address ("127.0.0.1:3000", "[::1]:3000") + path_with_query.
std::string upstream_url(const http::TcpEndpoint& app_addr, std::string_view path_with_query);

}  // namespace kolvi::gateway
