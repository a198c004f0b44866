#pragma once
// The gateway's preparation of a browser request for the local app.
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace kolvi::gateway {

// Prepares browser request headers for the local app: hop-by-hop headers, own cookies,
// host, content-length, forwarding and conditional headers removed.
void filter_request_headers(http::HeaderMap& headers);

// "http://" + address ("127.0.0.1:3000", "[::1]:3000") + path_with_query.
std::string upstream_url(const http::TcpEndpoint& app_addr, std::string_view path_with_query);

}  // namespace kolvi::gateway
