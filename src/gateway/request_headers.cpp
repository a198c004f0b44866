#include "gateway/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

namespace kolvi::gateway {

using http::endpoint_text;
using http::HeaderMap;
using http::strip_hop_by_hop_headers;
using http::strip_own_cookies;
using http::TcpEndpoint;

void filter_request_headers(HeaderMap& headers) {
  strip_hop_by_hop_headers(headers);
  std::string cookie;
  for (const auto& pair : strip_own_cookies(headers)) {
    if (!cookie.empty()) cookie += "; ";
    cookie += pair;
  }
  headers.erase("cookie");
  // Built only from visible pieces, so it cannot carry a line break.
  if (!cookie.empty()) headers.set("cookie", cookie);
  static constexpr std::string_view removed[] = {
      "host",          "content-length",  "forwarded",        "x-forwarded-for",
      "x-forwarded-host", "x-forwarded-port", "x-forwarded-proto", "x-real-ip",
      "cf-connecting-ip", "cf-access-jwt-assertion", "if-none-match", "if-modified-since"};
  for (auto name : removed) headers.erase(name);
}

std::string upstream_url(const TcpEndpoint& app_addr, std::string_view path_with_query) {
  std::string url = "http://";
  url += endpoint_text(app_addr);
  url += path_with_query;
  return url;
}

}  // namespace kolvi::gateway
