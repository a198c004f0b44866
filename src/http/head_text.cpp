/*
 * Writes HTTP request and response heads as wire text (start line, one line per field, a blank
 * line), reserving an estimated size first, and formats the size lines of chunked bodies.
 * FieldList keeps every name and value in one byte string, and each field records only offsets and
 * sizes into it. It keeps fields of the same name next to each other. Its setters for Connection,
 * Transfer-Encoding and Content-Length rewrite those values through Beast's token helpers. Setting
 * chunked drops Content-Length, and setting a length drops a trailing chunked coding.
 */
#include "http/head_text.hpp"

#include <boost/beast/core/detail/temporary_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "base/ascii.hpp"

namespace kolvi::http {
namespace {

namespace bhttp = boost::beast::http;

// A reserve estimate: 4 per field for ": " and CRLF, and 2 for the closing blank line; e.g. one
// field "Host: a" gives 2 + 4 + 1 + 4 = 11.
std::size_t fields_size(const bhttp::fields& fields) {
  std::size_t n = 2;
  for (const auto& f : fields) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

void append_fields(std::string& out, const bhttp::fields& fields) {
  for (const auto& f : fields)
    append_field_line(out, {f.name_string().data(), f.name_string().size()}, {f.value().data(), f.value().size()});
  out.append("\r\n", 2);
}

void append_version(std::string& out, unsigned version) {
  // Two digits taken from Beast's version number: 11 gives "HTTP/1.1", 10 gives "HTTP/1.0".
  const char text[] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10)};
  out.append(text, sizeof text);
}

// The status line; the reason the head carries (an app's own), else the usual one for the code.
void append_status_line(std::string& out, unsigned version, unsigned code, std::string_view reason,
                        std::size_t fields_size) {
  // An empty reason takes Beast's usual one for the code, e.g. 404 gives "Not Found".
  if (reason.empty()) reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // 15 is the fixed part: 8 for the version, 5 for " 404 " and 2 for the CRLF.
  out.reserve(out.size() + 15 + reason.size() + fields_size);
  append_version(out, version);
  // Three digits from the code: 404 / 100 = 4, 404 / 10 % 10 = 0, 404 % 10 = 4.
  const char status[] = {' ', char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  out.append(status, sizeof status);
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
}

}  // namespace

void append_head_text(std::string& out, const bhttp::response_header<>& head) {
  append_status_line(out, head.version(), head.result_int(), head.reason(), fields_size(head));
  append_fields(out, head);
}

void append_head_text(std::string& out, const bhttp::request_header<>& head) {
  const auto method = head.method_string();
  const auto target = head.target();
  // 12 covers the two spaces, the 8-character version and the CRLF.
  out.reserve(out.size() + method.size() + target.size() + 12 + fields_size(head));
  out.append(method.data(), method.size());
  out.push_back(' ');
  out.append(target.data(), target.size());
  out.push_back(' ');
  append_version(out, head.version());
  out.append("\r\n", 2);
  append_fields(out, head);
}

void append_head_text(std::string& out, const ListedResponseHead& head) {
  const auto& list = head.fields;
  std::size_t size = 2;
  // The same estimate as fields_size, read from the sizes the list stores.
  for (const auto& f : list.fields()) size += f.name_size + f.value_size + 4;
  append_status_line(out, head.version, head.status, head.reason, size);
  for (const auto& f : list.fields()) append_field_line(out, list.name(f), list.value(f));
  out.append("\r\n", 2);
}

// Writes the size in lowercase hex backward from the end of the array, then returns a view of the
// written tail; 300 gives "12c\r\n". Twenty chars hold the 16 hex digits of a 64-bit size plus the
// CRLF.
std::string_view chunk_size_line(std::array<char, 20>& line, std::size_t size) {
  char* end = line.data() + line.size();
  char* p = end - 2;
  p[0] = '\r';
  p[1] = '\n';
  // The do-while writes one digit even for 0, so 0 gives "0\r\n".
  do {
    *--p = "0123456789abcdef"[size & 0xF];
    size >>= 4;
  } while (size);
  return {p, static_cast<std::size_t>(end - p)};
}

// A value made of one token only is compared whole, ignoring case; anything else (a list, spaces,
// empty) is searched as a comma-separated token list.
bool lists_token(std::string_view value, std::string_view token) {
  bool one_token = !value.empty();
  for (char c : value) one_token = one_token && kTokenChars[static_cast<unsigned char>(c)];
  if (one_token) return boost::beast::iequals(value, token);
  return bhttp::token_list{value}.exists(token);
}

// ---- FieldList ----

bool FieldList::same_name(const Field& f, Id id, std::string_view name) const {
  // Known names are told apart by their code; the map compares the text, ignoring case.
  if (id != Id::unknown || f.id != Id::unknown) return id == f.id;
  // Reached only when both codes are unknown; a known and an unknown name never match, even with
  // the same text.
  return boost::beast::iequals(this->name(f), name);
}

// Tells insert whether a field with this unknown name may already be listed. For the first 16
// unknown names it answers true for all but the first, leaving insert to search. From the 17th on
// it keeps a set of lowercased names and answers from that set.
bool FieldList::may_repeat_other(std::string_view name) {
  constexpr std::size_t few = 16;  // searched as they come: cheaper than folding and hashing
  const auto folded = [](std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
  };
  if (++others_ <= few) return others_ > 1;
  // On the 17th, the set is first filled with the names of the unknown fields already listed.
  if (others_ == few + 1)
    for (const auto& f : fields_)
      if (f.id == Id::unknown) other_names_.insert(folded(this->name(f)));
  return !other_names_.insert(folded(name)).second;
}

void FieldList::insert(Id id, std::string_view name, std::string_view value) {
  using limit = std::numeric_limits<std::uint16_t>;
  // Each length must fit a 16-bit count with 2 to spare, so 65533 bytes is the most.
  if (name.size() + 2 > limit::max()) throw std::length_error("field name too large");
  if (value.size() + 2 > limit::max()) throw std::length_error("field value too large");
  // Leading and trailing spaces and tabs are dropped from the value.
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    value = bhttp::detail::trim(value);
  // Reserving moves bytes_, so a name or value viewing this list's own bytes is re-pointed at the
  // same offset afterwards.
  if (bytes_.capacity() - bytes_.size() < name.size() + value.size()) {
    // Either may be a view of our own bytes, which growing moves.
    const char* base = bytes_.data();
    const bool name_inside = name.data() >= base && name.data() < base + bytes_.size();
    const bool value_inside = value.data() >= base && value.data() < base + bytes_.size();
    const auto name_off = name.data() - base;
    const auto value_off = value.data() - base;
    bytes_.reserve(std::max(2 * bytes_.capacity(), bytes_.size() + name.size() + value.size()));
    if (name_inside) name = std::string_view(bytes_.data() + name_off, name.size());
    if (value_inside) value = std::string_view(bytes_.data() + value_off, value.size());
  }
  // value_at is filled in only after the name has been appended.
  Field f{id, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size()), 0,
          static_cast<std::uint32_t>(value.size())};
  bytes_.append(name);
  f.value_at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(value);
  const auto code = static_cast<std::size_t>(id);
  // A known code is tracked in the bitset seen_; a code past its size is always searched for.
  const bool may_repeat = id == Id::unknown ? may_repeat_other(name) : code < seen_.size() && seen_.test(code);
  if (id != Id::unknown && code < seen_.size()) seen_.set(code);
  // The first field of a name goes at the end.
  if (!may_repeat && (id == Id::unknown || code < seen_.size())) {
    fields_.push_back(f);
    return;
  }
  // A repeat goes right after the last field of its name, so same-named fields stay together: with
  // A, X listed, another A gives A, A, X. If no such field is found, for example after an erase,
  // it goes at the end.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (same_name(*it, id, name)) {
      fields_.insert(it.base(), f);
      return;
    }
  }
  fields_.push_back(f);
}

void FieldList::set(Id id, std::string_view value) {
  // The new value goes at the end, not where the old one stood.
  erase(id);
  insert(id, value);
}

void FieldList::erase(std::string_view name) {
  // The text is mapped to a known code when there is one, so erasing "location" removes fields
  // inserted under that code.
  const Id id = bhttp::string_to_field(name);
  erase_if([&](const Field& f) { return same_name(f, id, name); });
}

void FieldList::erase(Id id) {
  erase_if([&](const Field& f) { return f.id == id; });
}

std::optional<std::string_view> FieldList::first(Id id) const {
  for (const auto& f : fields_)
    if (f.id == id) return value(f);
  return std::nullopt;
}

bool FieldList::keep_alive(unsigned version) const {
  const auto connection = first(Id::connection);
  // HTTP/1.0 stays open only when keep-alive is listed; 1.1 stays open unless close is listed.
  if (version < 11) return connection && lists_token(*connection, "keep-alive");
  return !connection || !lists_token(*connection, "close");
}

bool FieldList::chunked() const {
  const bhttp::token_list codings{first(Id::transfer_encoding).value_or(std::string_view())};
  // Chunked only when chunked is the last coding, ignoring case: "chunked, gzip" is not.
  for (auto it = codings.begin(); it != codings.end();) {
    auto next = std::next(it);
    if (next == codings.end()) return boost::beast::iequals(*it, "chunked");
    it = next;
  }
  return false;
}

void FieldList::set_keep_alive(unsigned version, bool keep_alive) {
  boost::beast::detail::temporary_buffer text;
  // Beast rewrites the Connection tokens for the version; an empty result removes the field.
  bhttp::detail::keep_alive_impl(text, first(Id::connection).value_or(std::string_view()), version, keep_alive);
  if (text.empty())
    erase(Id::connection);
  else
    set(Id::connection, text.view());
}

void FieldList::set_chunked() {
  const auto coding = first(Id::transfer_encoding);
  if (!coding) {
    set(Id::transfer_encoding, "chunked");
  } else if (!chunked()) {
    // Chunked is added as the last coding, so "gzip" becomes "gzip, chunked".
    std::string codings(*coding);
    codings += ", chunked";
    set(Id::transfer_encoding, codings);
  }
  // A Content-Length may not be sent alongside Transfer-Encoding.
  erase(Id::content_length);
}

void FieldList::set_content_length(std::uint64_t length) {
  set(Id::content_length, std::to_string(length));
  const auto coding = first(Id::transfer_encoding);
  if (!coding) return;
  boost::beast::detail::temporary_buffer codings;
  // Only a trailing chunked is removed: "gzip, chunked" leaves "gzip", and when nothing is left
  // the field is removed.
  bhttp::detail::filter_token_list_last(codings, *coding, {"chunked", {}});
  if (codings.empty())
    erase(Id::transfer_encoding);
  else
    set(Id::transfer_encoding, codings.view());
}

}  // namespace kolvi::http
