#include "gateway/request_headers.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <bitset>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <stdexcept>
#include <vector>

#include "base/ascii.hpp"
#include "gateway/same_origin.hpp"
#include "http/head_text.hpp"

namespace kolvi::gateway {

namespace bhttp = boost::beast::http;

using http::endpoint_text;
using http::HeaderMap;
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
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != lower[i]) return false;
  return true;
}

// The removed names by their code where the parser has one (one bit each), by text otherwise.
struct Removed {
  std::bitset<1024> known;
  std::vector<std::string_view> other;
};

const Removed& removed() {
  static const Removed r = [] {
    Removed out;
    for (auto name : kRemoved) {
      auto id = bhttp::string_to_field(name);
      if (id != bhttp::field::unknown)
        out.known.set(static_cast<std::size_t>(id));
      else
        out.other.push_back(name);
    }
    return out;
  }();
  return r;
}

bool is_removed(const HeaderMap::value_type& f, const http::ConnectionOptions& named_by_connection) {
  const auto& r = removed();
  const auto id = f.name();
  if (id != bhttp::field::unknown) {
    const auto code = static_cast<std::size_t>(id);
    if (code < r.known.size() && r.known.test(code)) return true;
  } else {
    for (auto name : r.other)
      if (is_named(f.name_string(), name)) return true;
  }
  return named_by_connection.names(f.name_string());
}

}  // namespace

// One walk over the fields: erasing name by name costs a lookup each.
void filter_request_headers(HeaderMap& headers) {
  const http::ConnectionOptions named_by_connection(headers);
  std::string cookie;
  // A connection option naming the cookie header takes every cookie out.
  if (!named_by_connection.names("cookie")) http::append_kept_cookies(cookie, headers);
  // Erased after the walk: the options are views of the connection values.
  std::vector<HeaderMap::const_iterator> removed_fields;
  for (auto it = headers.begin(); it != headers.end(); ++it)
    if (is_removed(*it, named_by_connection)) removed_fields.push_back(it);
  for (auto it : removed_fields) headers.erase(it);
  // Built only from visible pieces, so it cannot carry a line break.
  if (!cookie.empty()) headers.insert("cookie", cookie);
}

// The fields come in the order the map would leave them in: those kept where they stand, then
// each one the map would set or insert anew, last.
void append_app_request_head(std::string& out, const HeaderMap& browser, const AppRequestHead& app) {
  const http::ConnectionOptions named_by_connection(browser);
  auto origin = http::first_visible_value(browser, bhttp::field::origin);
  const bool new_origin = origin && *origin == app.public_origin && http::is_visible_header_value(app.local_origin);
  std::optional<std::string> new_referer;
  if (auto referer = http::first_visible_value(browser, bhttp::field::referer))
    new_referer = local_referer(*referer, app.public_origin, app.local_origin);
  out.append(app.method);
  out.push_back(' ');
  out.append(app.target);
  out.append(" HTTP/1.1\r\n", 11);
  for (const auto& f : browser) {
    if (is_removed(f, named_by_connection) || f.name() == bhttp::field::accept_encoding) continue;
    if (new_origin && f.name() == bhttp::field::origin) continue;
    if (new_referer && f.name() == bhttp::field::referer) continue;
    http::append_field_line(out, f.name_string(), f.value());
  }
  if (!named_by_connection.names("cookie")) {
    const auto at = out.size();
    out.append("cookie: ", 8);
    if (http::append_kept_cookies(out, browser)) {
      // The map takes no longer value.
      if (out.size() - at - 8 + 2 > 0xFFFF) throw std::length_error("field value too large");
      out.append("\r\n", 2);
    } else {
      out.resize(at);
    }
  }
  if (new_origin) http::append_field_line(out, "Origin", app.local_origin);
  if (new_referer) http::append_field_line(out, "Referer", *new_referer);
  http::append_field_line(out, "Accept-Encoding", "identity");
  http::append_field_line(out, "Host", app.host);
  if (app.length)
    http::append_field_line(out, "Content-Length", std::to_string(*app.length));
  else if (app.chunked)
    http::append_field_line(out, "Transfer-Encoding", "chunked");
  out.append("\r\n", 2);
}

std::string upstream_url(const TcpEndpoint& app_addr, std::string_view path_with_query) {
  std::string url = "http://";
  url += endpoint_text(app_addr);
  url += path_with_query;
  return url;
}

}  // namespace kolvi::gateway
