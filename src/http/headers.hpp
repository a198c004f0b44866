#pragma once
// Pure operations over HTTP header maps, shared by the gateway, the relay and the tunnel client.
//
// The maps are Beast's `boost::beast::http::fields`. Only a forward declaration is made here so
// that this header stays cheap; the .cpp files that call these functions include
// <boost/beast/http/fields.hpp> (or the precompiled header) themselves.
//
// None of these functions fails or performs I/O. Every header value that is not visible text
// (see `is_visible_header_value`) is treated as absent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::beast::http {
template <class Allocator>
class basic_fields;
using fields = basic_fields<std::allocator<char>>;
enum class field : unsigned short;
}  // namespace boost::beast::http

namespace boost::asio::ip {
class tcp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace kolvi::http {

using HeaderMap = boost::beast::http::fields;
class FieldList;
using TcpEndpoint = boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>;

// True when every byte is 0x20..0x7E or a horizontal tab. The empty value passes.
bool is_visible_header_value(std::string_view value) noexcept;

// The first value of `name` when it passes the visible text rule; none when the header is
// missing or its first value fails the rule (later values are not consulted).
std::optional<std::string_view> first_visible_value(const HeaderMap& headers, std::string_view name);
// The same for a name the parser knows by its code, without looking the name up.
std::optional<std::string_view> first_visible_value(const HeaderMap& headers, boost::beast::http::field name);

// Parses a header-name token: non-empty, token characters only, folded to lower case.
std::optional<std::string> parse_header_name(std::string_view token);

// Header names listed in the visible `connection` values, in order, lower case.
std::vector<std::string> connection_tokens(const HeaderMap& headers);

// The same names as views of the values, for asking whether a field is one of them: the usual
// few are kept in place, with no heap block. The values must outlive it, unchanged.
class ConnectionOptions {
 public:
  ConnectionOptions() = default;
  explicit ConnectionOptions(const HeaderMap& headers);
  // Adds the names one visible `connection` value lists.
  void add(std::string_view value);
  // True when `name` is one of them, ignoring case.
  bool names(std::string_view name) const;

 private:
  std::string_view inline_[6];
  std::size_t count_ = 0;
  std::vector<std::string_view> more_;
};

// Removes the names listed in `connection`, then the fixed hop-by-hop headers.
void strip_hop_by_hop_headers(HeaderMap& headers);
void strip_hop_by_hop_headers(FieldList& fields);

// The value of the first cookie named exactly `name` in the visible `cookie` values.
std::optional<std::string> find_cookie(const HeaderMap& headers, std::string_view name);
// The same as a view into the headers' own bytes.
std::optional<std::string_view> find_cookie_value(const HeaderMap& headers, std::string_view name);

// True when the first `upgrade` value is visible and equals "websocket" ignoring ASCII case.
bool is_websocket_upgrade(const HeaderMap& headers);

// The cookie pairs ("name=value") of the visible `cookie` values without the system's own
// cookies ("kolvi-…", "__Host-kolvi-…", exact case), trimmed, appended to `out` joined by "; ";
// false when there are none (nothing appended).
bool append_kept_cookies(std::string& out, const HeaderMap& headers);

// True when a header value may be written: no control byte other than tab.
bool is_writable_header_value(std::string_view value) noexcept;

// True when a header value crosses the tunnel: visible text, or UTF-8 text without a control
// byte (a download's file name, say), which reaches the browser as it would on the local road.
bool is_tunnel_header_value(std::string_view value) noexcept;

// A header value as the header map stores and writes it: spaces and tabs around it dropped.
// Values are judged in this form, so that what is checked is what is written.
std::string_view trim_header_value(std::string_view value) noexcept;

// True when a `set-cookie` value may reach the browser: none of the system's own cookies (in
// any letter case, quoted, or nameless with such a value) and no `Domain` attribute.
bool filter_set_cookie(std::string_view value);

// Splits a comma-separated list, trimming pieces and dropping empty ones.
std::vector<std::string> split_header_list(std::optional<std::string_view> text);

// The address part alone, as written after "http://" or "ws://".
std::string endpoint_text(const TcpEndpoint& addr);

// Every header as (lower-case name, value) in the map's order: each name where it first
// occurred followed by all of its values; values that do not cross the tunnel
// (`is_tunnel_header_value`) are left out, but a `cookie` value keeps its visible cookies.
std::vector<std::pair<std::string, std::string>> header_map_to_pairs(const HeaderMap& headers);
// The visible cookie pairs of a `cookie` value joined by "; ", none when there are none: what
// stands in for a value that is not all visible text, as the browser sends one cookie of a page
// that is not ASCII beside all the others.
std::optional<std::string> visible_cookie_text(std::string_view value);

}  // namespace kolvi::http
