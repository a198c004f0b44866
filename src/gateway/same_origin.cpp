#include "gateway/same_origin.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <vector>

#include "base/url.hpp"
#include "http/head_text.hpp"

namespace kolvi::gateway {

// `http` is ours here, as in the header; Beast's field codes go by this one name.
using FieldId = boost::beast::http::field;
using http::endpoint_text;
using http::first_visible_value;
using http::HeaderMap;
using http::is_visible_header_value;
using http::TcpEndpoint;

std::string local_app_host(const TcpEndpoint& app_addr) {
  if (!app_addr.address().is_loopback()) return endpoint_text(app_addr);
  return "localhost:" + std::to_string(app_addr.port());
}

std::string local_app_origin(const TcpEndpoint& app_addr) { return "http://" + local_app_host(app_addr); }

void rewrite_request_origin(HeaderMap& headers, std::string_view public_origin, std::string_view local_origin) {
  auto origin = first_visible_value(headers, "origin");
  if (origin && *origin == public_origin && is_visible_header_value(local_origin))
    headers.set(FieldId::origin, local_origin);
  if (auto referer = first_visible_value(headers, "referer"))
    if (auto local = local_referer(*referer, public_origin, local_origin)) headers.set(FieldId::referer, *local);
}

std::optional<std::string> local_referer(std::string_view referer, std::string_view public_origin,
                                         std::string_view local_origin) {
  // A browser writes the origin as it stands in the URL, and always a path after it.
  if (public_origin.empty() || !referer.starts_with(public_origin)) return std::nullopt;
  auto rest = referer.substr(public_origin.size());
  if (!rest.starts_with('/') || !is_visible_header_value(referer) || !is_visible_header_value(local_origin))
    return std::nullopt;
  std::string out(local_origin);
  out += rest;
  return out;
}

std::optional<std::string> public_location(std::string_view value, std::uint16_t app_port,
                                           std::string_view public_origin) {
  if (!is_visible_header_value(value)) return std::nullopt;
  // A scheme-relative location ("//localhost:3000/x") names a host all the same: the browser
  // takes it there on the preview's scheme, passing over further slashes and backslashes.
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  std::string scheme_relative;
  if (value.size() >= 2 && is_slash(value[0]) && is_slash(value[1])) {
    auto rest = value;
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    scheme_relative = "http://";
    scheme_relative += rest;
  }
  // Only an absolute URL parses without a base: other relative locations already stay in the
  // preview.
  auto url = Url::try_parse(scheme_relative.empty() ? value : std::string_view(scheme_relative));
  if (!url || url->scheme() != "http" || url->port_or_known_default() != app_port) return std::nullopt;
  if (!is_loopback_host(*url)) return std::nullopt;
  std::string out(public_origin);
  out += url->path();
  if (auto query = url->query()) (out += '?') += *query;
  if (auto fragment = url->fragment()) (out += '#') += *fragment;
  if (!is_visible_header_value(out)) return std::nullopt;
  return out;
}

void rewrite_local_locations(http::FieldList& fields, std::uint16_t app_port, std::string_view public_origin) {
  for (auto name : {FieldId::location, FieldId::content_location}) {
    std::vector<std::string> values;
    bool changed = false;
    for (const auto& field : fields.fields()) {
      if (field.id != name) continue;
      auto rewritten = public_location(fields.value(field), app_port, public_origin);
      changed = changed || rewritten;
      values.push_back(rewritten ? std::move(*rewritten) : std::string(fields.value(field)));
    }
    if (!changed) continue;
    fields.erase(name);
    for (auto& v : values) fields.insert(name, v);
  }
}

}  // namespace kolvi::gateway
