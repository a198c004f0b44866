#include "gateway/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <boost/beast/http/fields.hpp>
#include <vector>

namespace kolvi::gateway {

using http::endpoint_text;
using http::HeaderMap;
using http::strip_own_cookies;
using http::TcpEndpoint;

namespace {

// What never goes to the local app: hop-by-hop, forwarding, framing and conditional headers, and
// the cookies (sent again below without the system's own).
constexpr std::string_view kRemoved[] = {
    "connection",       "keep-alive",       "proxy-connection",  "proxy-authenticate", "proxy-authorization",
    "te",               "trailer",          "transfer-encoding", "upgrade",            "cookie",
    "host",             "content-length",   "forwarded",         "x-forwarded-for",    "x-forwarded-host",
    "x-forwarded-port", "x-forwarded-proto", "x-real-ip",        "cf-connecting-ip",   "cf-access-jwt-assertion",
    "if-none-match",    "if-modified-since"};

bool is_named(std::string_view name, std::string_view lower) noexcept {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_removed(std::string_view name, const std::vector<std::string>& named_by_connection) noexcept {
  for (auto removed : kRemoved)
    if (is_named(name, removed)) return true;
  for (const auto& token : named_by_connection)
    if (is_named(name, token)) return true;
  return false;
}

}  // namespace

// One walk over the fields: erasing name by name costs a lookup each.
void filter_request_headers(HeaderMap& headers) {
  const auto named_by_connection = http::connection_tokens(headers);
  std::string cookie;
  // A connection option naming the cookie header takes every cookie out.
  if (std::find(named_by_connection.begin(), named_by_connection.end(), "cookie") == named_by_connection.end()) {
    for (const auto& pair : strip_own_cookies(headers)) {
      if (!cookie.empty()) cookie += "; ";
      cookie += pair;
    }
  }
  for (auto it = headers.begin(); it != headers.end();)
    it = is_removed(it->name_string(), named_by_connection) ? headers.erase(it) : std::next(it);
  // Built only from visible pieces, so it cannot carry a line break.
  if (!cookie.empty()) headers.insert("cookie", cookie);
}

std::string upstream_url(const TcpEndpoint& app_addr, std::string_view path_with_query) {
  std::string url = "http://";
  url += endpoint_text(app_addr);
  url += path_with_query;
  return url;
}

}  // namespace kolvi::gateway
