/*
 * Turns header fields into a JSON array of [name, value] pairs with names folded to lower case,
 * and estimates the room that takes. It also builds a request head from received pairs for
 * forwarding as HTTP/1.1 text. Serialising skips values that is_tunnel_header_value rejects,
 * except that a rejected Cookie field is sent as whatever text visible_cookie_text returns, if
 * any. GatewayRequestHead keeps only parsable names with writable values, and records a body
 * length only when exactly one Content-Length and no Transfer-Encoding arrived. It then removes
 * Content-Length and the hop-by-hop fields, and append_text writes the request line followed by
 * the remaining fields.
 */
#include "tunnel/tunnel_heads.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/ascii.hpp"

namespace kolvi::tunnel {

namespace bhttp = boost::beast::http;

namespace {

// A name's bytes from `at` on in `out`, folded to lower case; false when one would need an
// escape in a JSON string (the parser's names are tokens, which never do).
bool fold_plain_name(std::string& out, std::size_t at) noexcept {
  for (std::size_t i = at; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // Control bytes, non-ASCII bytes, quotes and backslashes send the name down the escaping path;
    // bytes already folded before the failing one are discarded by the caller.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    out[i] = ascii_lower(out[i]);
  }
  return true;
}

std::optional<std::uint64_t> digits_value(std::string_view text) {
  // At most 18 digits keeps length × 10 + digit below 10^18, well inside 64 bits. Empty text,
  // signs, spaces and any other non-digit give nullopt.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// One [name, value] of the list, the name folded to lower case as it goes in.
void append_pair(std::string& out, bool first, std::string_view name, std::string_view value) {
  if (!first) out += ',';
  out.append("[\"", 2);
  // `at` marks the first name byte, just after the opening quote.
  const std::size_t at = out.size();
  out.append(name.data(), name.size());
  if (!fold_plain_name(out, at)) {
    std::string lower(name);
    for (char& c : lower) c = ascii_lower(c);
    // Cutting to at - 1 also removes the opening quote, as write_json_string must supply its own
    // quoted string here, with no quote appended after it.
    out.resize(at - 1);
    protocol::write_json_string(out, lower);
    out += ',';
  } else {
    out.append("\",", 2);
  }
  protocol::write_json_string(out, value);
  out += ']';
}

}  // namespace

void write_header_map_pairs(std::string& out, const http::HeaderMap& headers) {
  out += '[';
  bool first = true;
  for (const auto& field : headers) {
    const std::string_view value = field.value();
    if (!http::is_tunnel_header_value(value)) {
      // The access cookies must cross beside a page's cookie that is not text.
      auto cookies = field.name() == bhttp::field::cookie ? http::visible_cookie_text(value) : std::nullopt;
      if (cookies) {
        append_pair(out, first, field.name_string(), *cookies);
        first = false;
      }
      continue;
    }
    append_pair(out, first, field.name_string(), value);
    first = false;
  }
  out += ']';
}

void write_field_list_pairs(std::string& out, const http::FieldList& fields) {
  out += '[';
  bool first = true;
  for (const auto& field : fields.fields()) {
    const std::string_view value = fields.value(field);
    // Unlike the HeaderMap form, there is no cookie exception here: a rejected value is simply
    // skipped.
    if (!http::is_tunnel_header_value(value)) continue;
    append_pair(out, first, fields.name(field), value);
    first = false;
  }
  out += ']';
}

std::size_t header_map_pairs_room(const http::HeaderMap& headers) {
  std::size_t n = 2;
  // 8 per field is the comma, the brackets, the four quotes and the inner comma of an unescaped
  // pair, and 2 more covers the outer brackets; escaped names or values take more.
  for (const auto& field : headers) n += field.name_string().size() + field.value().size() + 8;
  return n;
}

GatewayRequestHead::GatewayRequestHead(const protocol::HeaderPairs& pairs) {
  std::size_t bytes = 0;
  for (const auto& [name, value] : pairs) bytes += name.size() + value.size();
  fields_.reserve(pairs.size() + 2, bytes + 32);
  std::size_t lengths = 0;
  bool transfer_encoding = false;
  for (const auto& [name, value] : pairs) {
    auto parsed = http::parse_header_name(name);
    // Pairs with an unparsable name or an unwritable value are dropped silently.
    if (!parsed || !http::is_writable_header_value(value)) continue;
    const bhttp::field id = bhttp::string_to_field(*parsed);
    fields_.insert(id, *parsed, value);
    if (id == bhttp::field::content_length) ++lengths;
    if (id == bhttp::field::transfer_encoding) transfer_encoding = true;
  }
  // Example: a single Content-Length of "42" gives 42; two of them, any Transfer-Encoding, or "4
  // 2" leave announced_ unset.
  if (!transfer_encoding && lengths == 1) announced_ = digits_value(*fields_.first(bhttp::field::content_length));
  // Content-Length is removed whether or not a length was kept.
  fields_.erase(bhttp::field::content_length);
  http::strip_hop_by_hop_headers(fields_);
}

bool GatewayRequestHead::has_host() const { return fields_.first(bhttp::field::host).has_value(); }

void GatewayRequestHead::set_host(std::string_view host) { fields_.set(bhttp::field::host, host); }

void GatewayRequestHead::append_text(std::string& out, std::string_view method, std::string_view target) const {
  // 14 is the space after the method, " HTTP/1.1\r\n" (11 bytes) and the final CRLF; each field
  // adds 4 to its name and value for the separator and the line end.
  std::size_t size = method.size() + target.size() + 14;
  for (const auto& f : fields_.fields()) size += f.name_size + f.value_size + 4;
  out.reserve(out.size() + size);
  out.append(method);
  out += ' ';
  out.append(target);
  out.append(" HTTP/1.1\r\n");
  for (const auto& f : fields_.fields()) http::append_field_line(out, fields_.name(f), fields_.value(f));
  out.append("\r\n", 2);
}

}  // namespace kolvi::tunnel
