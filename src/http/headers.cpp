#include "http/headers.hpp"

#include <array>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/head_text.hpp"

namespace kolvi::http {
namespace {

using FieldId = boost::beast::http::field;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) noexcept {
  return a.size() == lower.size() && starts_with_ignoring_case(a, lower);
}

constexpr bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(piece) for every piece of `text` split at `sep` (empty pieces included).
template <class F>
void for_each_piece(std::string_view text, char sep, F&& f) {
  for (;;) {
    auto at = text.find(sep);
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// A field's name against a lower-case name.
bool is_named(const HeaderMap::value_type& field, std::string_view lower) noexcept {
  std::string_view name = field.name_string();
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(name[i]) != lower[i]) return false;
  }
  return true;
}

// Calls f(field) for every field named `name` (in any case) in the map's order until f returns
// false. A walk of the list, comparing codes where the name has one: for the few fields of a
// head cheaper than the map's search, which compares the text of the names.
template <class F>
void for_each_named(const HeaderMap& headers, boost::beast::http::field id, std::string_view name, F&& f) {
  for (const auto& field : headers) {
    const bool named =
        id != boost::beast::http::field::unknown ? field.name() == id : boost::beast::iequals(field.name_string(), name);
    if (named && !f(field)) return;
  }
}

template <class F>
void for_each_named(const HeaderMap& headers, std::string_view name, F&& f) {
  for_each_named(headers, boost::beast::http::string_to_field(name), name, std::forward<F>(f));
}
template <class F>
void for_each_named(const HeaderMap& headers, boost::beast::http::field id, F&& f) {
  for_each_named(headers, id, {}, std::forward<F>(f));
}

// Calls f(value) for every value of a known name that is visible text, in arrival order.
template <class F>
void for_each_visible_value(const HeaderMap& headers, boost::beast::http::field name, F&& f) {
  for_each_named(headers, name, [&](const HeaderMap::value_type& field) {
    std::string_view value = field.value();
    if (is_visible_header_value(value)) f(value);
    return true;
  });
}

bool is_own_cookie_name_exact(std::string_view name) noexcept {
  return name.starts_with("kolvi-") || name.starts_with("__Host-kolvi-");
}

// Calls f(piece) for every trimmed piece of a `cookie` value that is visible text. A page may
// store a cookie whose value is not ASCII (document.cookie = "who=Jos\u00e9"), which the
// browser then sends in the one header with all the others: only that cookie is passed over.
template <class F>
void for_each_visible_cookie(std::string_view value, F&& f) {
  if (!is_writable_header_value(value)) return;
  const bool visible = is_visible_header_value(value);
  for_each_piece(value, ';', [&](std::string_view piece) {
    piece = trim(piece);
    if (visible || is_visible_header_value(piece)) f(piece);
  });
}

}  // namespace

namespace {

// Whether every byte of `value` is a tab or at least a space, and not DEL; bytes past DEL pass
// only when `high_allowed`.
template <bool high_allowed>
bool header_value_bytes_ok(std::string_view value) noexcept {
  const char* p = value.data();
  const char* const end = p + value.size();
#if defined(__SSE2__)
  // Sixteen bytes a step: cookies and the like run to a few hundred, and every value of every
  // head written passes here.
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i tab = _mm_set1_epi8('\t');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x);
    // DEL alone, or DEL and every byte past it.
    const __m128i high = high_allowed ? _mm_cmpeq_epi8(x, del) : _mm_cmpeq_epi8(_mm_max_epu8(x, del), x);
    const __m128i bad = _mm_or_si128(_mm_andnot_si128(_mm_cmpeq_epi8(x, tab), low), high);
    if (_mm_movemask_epi8(bad) != 0) return false;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F || (!high_allowed && c > 0x7F)) return false;
  }
  return true;
}

}  // namespace

bool is_visible_header_value(std::string_view value) noexcept { return header_value_bytes_ok<false>(value); }

bool is_writable_header_value(std::string_view value) noexcept { return header_value_bytes_ok<true>(value); }

bool is_tunnel_header_value(std::string_view value) noexcept {
  return is_visible_header_value(value) || (is_writable_header_value(value) && is_valid_utf8(value));
}

namespace {

template <class Name>
std::optional<std::string_view> first_visible(const HeaderMap& headers, Name name) {
  std::optional<std::string_view> first;
  for_each_named(headers, name, [&](const HeaderMap::value_type& field) {
    std::string_view value = field.value();
    if (is_visible_header_value(value)) first = value;
    return false;
  });
  return first;
}

}  // namespace

std::optional<std::string_view> first_visible_value(const HeaderMap& headers, std::string_view name) {
  return first_visible(headers, name);
}

std::optional<std::string_view> first_visible_value(const HeaderMap& headers, FieldId name) {
  return first_visible(headers, name);
}

std::optional<std::string> parse_header_name(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string name(token.size(), '\0');
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (!kTokenChars[static_cast<unsigned char>(token[i])]) return std::nullopt;
    name[i] = ascii_lower(token[i]);
  }
  return name;
}

namespace {

void add_connection_tokens(std::vector<std::string>& names, std::string_view value) {
  if (!is_visible_header_value(value)) return;
  for_each_piece(value, ',', [&](std::string_view piece) {
    if (auto name = parse_header_name(trim(piece))) names.push_back(std::move(*name));
  });
}

bool is_fixed_hop_by_hop(FieldId id) {
  switch (id) {
    case FieldId::connection:
    case FieldId::keep_alive:
    case FieldId::proxy_connection:
    case FieldId::proxy_authenticate:
    case FieldId::proxy_authorization:
    case FieldId::te:
    case FieldId::trailer:
    case FieldId::transfer_encoding:
    case FieldId::upgrade:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> connection_tokens(const HeaderMap& headers) {
  std::vector<std::string> names;
  for_each_visible_value(headers, FieldId::connection, [&](std::string_view value) {
    add_connection_tokens(names, value);
  });
  return names;
}

// One walk, the fixed names told by their code: erasing name by name costs a search each.
void strip_hop_by_hop_headers(HeaderMap& headers) {
  const auto named = connection_tokens(headers);
  for (auto it = headers.begin(); it != headers.end();) {
    bool hop = is_fixed_hop_by_hop(it->name());
    for (std::size_t i = 0; !hop && i < named.size(); ++i) hop = is_named(*it, named[i]);
    it = hop ? headers.erase(it) : std::next(it);
  }
}

void strip_hop_by_hop_headers(FieldList& fields) {
  ConnectionOptions named;
  for (const auto& f : fields.fields())
    if (f.id == FieldId::connection) named.add(fields.value(f));
  fields.erase_if([&](const FieldList::Field& f) { return is_fixed_hop_by_hop(f.id) || named.names(fields.name(f)); });
}

ConnectionOptions::ConnectionOptions(const HeaderMap& headers) {
  for (const auto& f : headers)
    if (f.name() == FieldId::connection) add(f.value());
}

void ConnectionOptions::add(std::string_view value) {
  if (!is_visible_header_value(value)) return;
  for_each_piece(value, ',', [&](std::string_view piece) {
    piece = trim(piece);
    if (piece.empty()) return;
    for (char c : piece)
      if (!kTokenChars[static_cast<unsigned char>(c)]) return;
    if (count_ < std::size(inline_))
      inline_[count_++] = piece;
    else
      more_.push_back(piece);
  });
}

bool ConnectionOptions::names(std::string_view name) const {
  auto same = [name](std::string_view option) {
    if (option.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (ascii_lower(option[i]) != ascii_lower(name[i])) return false;
    return true;
  };
  for (std::size_t i = 0; i < count_; ++i)
    if (same(inline_[i])) return true;
  for (auto option : more_)
    if (same(option)) return true;
  return false;
}

std::optional<std::string> find_cookie(const HeaderMap& headers, std::string_view name) {
  const auto value = find_cookie_value(headers, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string_view> find_cookie_value(const HeaderMap& headers, std::string_view name) {
  std::optional<std::string_view> found;
  for_each_named(headers, FieldId::cookie, [&](const HeaderMap::value_type& field) {
    for_each_visible_cookie(field.value(), [&](std::string_view piece) {
      if (found) return;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      if (piece.substr(0, eq) == name) found.emplace(piece.substr(eq + 1));
    });
    return !found;
  });
  return found;
}

bool is_websocket_upgrade(const HeaderMap& headers) {
  auto value = first_visible_value(headers, FieldId::upgrade);
  return value && equals_ignoring_case(*value, "websocket");
}

namespace {

// Calls f(pair) for every cookie pair of the visible `cookie` values that is not the system's own.
template <class F>
void for_each_kept_cookie(const HeaderMap& headers, F&& f) {
  for_each_named(headers, FieldId::cookie, [&](const HeaderMap::value_type& field) {
    for_each_visible_cookie(field.value(), [&](std::string_view piece) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) return;
      if (is_own_cookie_name_exact(piece.substr(0, eq))) return;
      f(piece);
    });
    return true;
  });
}

}  // namespace

bool append_kept_cookies(std::string& out, const HeaderMap& headers) {
  bool any = false;
  for_each_kept_cookie(headers, [&](std::string_view pair) {
    if (any) out.append("; ", 2);
    out.append(pair);
    any = true;
  });
  return any;
}

std::string_view trim_header_value(std::string_view value) noexcept { return trim(value); }

bool filter_set_cookie(std::string_view value) {
  if (!is_visible_header_value(value)) return false;
  // Judged as the browser will read it: the value as written (white space around it dropped),
  // the name without quotes, and a cookie without a name sent back as its value alone.
  value = trim(value);
  std::string_view name = value;
  while (!name.empty() && (is_space_or_tab(name.front()) || name.front() == '"' || name.front() == '='))
    name.remove_prefix(1);
  if (starts_with_ignoring_case(name, "kolvi-") || starts_with_ignoring_case(name, "__host-kolvi-")) {
    return false;
  }
  auto semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return true;
  bool has_domain = false;
  for_each_piece(value.substr(semicolon + 1), ';', [&](std::string_view attribute) {
    auto eq = attribute.find('=');
    if (eq != std::string_view::npos && equals_ignoring_case(trim(attribute.substr(0, eq)), "domain")) has_domain = true;
  });
  return !has_domain;
}

std::vector<std::string> split_header_list(std::optional<std::string_view> text) {
  std::vector<std::string> items;
  if (!text) return items;
  for_each_piece(*text, ',', [&](std::string_view piece) {
    piece = trim(piece);
    if (!piece.empty()) items.emplace_back(piece);
  });
  return items;
}

std::string endpoint_text(const TcpEndpoint& addr) {
  const auto address = addr.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(addr.port());
  return text;
}

std::vector<std::pair<std::string, std::string>> header_map_to_pairs(const HeaderMap& headers) {
  // Beast keeps the values of one name next to each other, in insertion order, at the place
  // where the name first occurred; walking the list is the order wanted.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& field : headers) {
    std::string value(field.value());
    if (!is_tunnel_header_value(value)) {
      auto cookies = field.name() == FieldId::cookie ? visible_cookie_text(value) : std::nullopt;
      if (!cookies) continue;
      value = std::move(*cookies);
    }
    std::string_view raw_name = field.name_string();
    std::string name(raw_name.size(), '\0');
    for (std::size_t i = 0; i < raw_name.size(); ++i) name[i] = ascii_lower(raw_name[i]);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::optional<std::string> visible_cookie_text(std::string_view value) {
  std::string out;
  for_each_visible_cookie(value, [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out.append("; ", 2);
    out.append(piece);
  });
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kolvi::http
