#include "http/hop_field_shield.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace kolvi::http {

namespace beast = boost::beast;
namespace bhttp = beast::http;

void HopFieldShield::scan(char* data, std::size_t size) {
  const std::string_view all(data, size);
  while (at_ != At::done) {
    if (at_ == At::fields) {
      if (size - pos_ < 2) return;
      if (data[pos_] == '\r') {  // the empty line that ends the head (or a line the parser refuses)
        at_ = At::done;
        return;
      }
    }
    // A line ends at a CRLF; a field also takes the lines after it that begin with SP or HT.
    auto eol = all.find("\r\n", probe_);
    if (eol == std::string_view::npos) {
      probe_ = std::max(pos_, size > 0 ? size - 1 : 0);
      return;
    }
    if (at_ == At::start_line) {
      pos_ = probe_ = eol + 2;
      at_ = At::fields;
      continue;
    }
    if (eol + 2 >= size) {  // whether the next line continues this field is not known yet
      probe_ = eol;
      return;
    }
    if (data[eol + 2] == ' ' || data[eol + 2] == '\t') {
      probe_ = eol + 2;
      continue;
    }
    examine(data + pos_, eol - pos_);
    pos_ = probe_ = eol + 2;
  }
}

void HopFieldShield::examine(char* field, std::size_t size) {
  const std::string_view line(field, size);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const bool proxy = beast::iequals(name, "proxy-connection");
  if (!proxy && !beast::iequals(name, "connection")) return;

  // The value as the parser reads it: each line's SP and HT trimmed, folded lines joined by one
  // space. A byte the parser refuses anywhere leaves the field to it.
  std::string value;
  bool folded = false;
  std::string_view rest = line.substr(colon + 1);
  for (;;) {
    const auto eol = rest.find("\r\n");
    std::string_view piece = rest.substr(0, eol);
    for (unsigned char c : piece)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) {
      if (!value.empty()) value += ' ';
      value += piece;
    }
    if (eol == std::string_view::npos) break;
    folded = true;
    rest.remove_prefix(eol + 2);
  }
  // The parser's room for a folded value; past it, the parser refuses the head as too large.
  constexpr std::size_t fold_room = 4096;
  if (bhttp::validate_list(bhttp::opt_token_list{value}) || (folded && value.size() > fold_room)) {
    seen_.push_back({proxy, std::nullopt});
    return;
  }
  std::memset(field + colon + 1, ' ', size - colon - 1);
  seen_.push_back({proxy, std::move(value)});
  any_hidden_ = true;
}

void HopFieldShield::consumed(std::size_t n) {
  pos_ = pos_ > n ? pos_ - n : 0;
  probe_ = probe_ > n ? probe_ - n : 0;
}

void HopFieldShield::restore(bhttp::fields& fields) const {
  if (!any_hidden_) return;
  // The fields are written again in their order, the hidden values back in their places.
  struct Entry {
    bhttp::field name;
    std::string name_text;
    std::string value;
  };
  std::vector<Entry> entries;
  std::size_t next[2] = {0, 0};  // the next line of connection, of proxy-connection
  auto nth_of_kind = [&](bool proxy) -> const Seen* {
    std::size_t& k = next[proxy];
    for (std::size_t i = 0, count = 0; i < seen_.size(); ++i) {
      if (seen_[i].proxy != proxy) continue;
      if (count++ == k) {
        ++k;
        return &seen_[i];
      }
    }
    return nullptr;
  };
  for (const auto& f : fields) {
    Entry e{f.name(), std::string(f.name_string()), std::string(f.value())};
    if (e.name == bhttp::field::connection || e.name == bhttp::field::proxy_connection) {
      const Seen* seen = nth_of_kind(e.name == bhttp::field::proxy_connection);
      if (seen && seen->hidden) e.value = *seen->hidden;
    }
    entries.push_back(std::move(e));
  }
  fields.clear();  // the request line is kept
  for (const auto& e : entries) fields.insert(e.name, e.name_text, e.value);
}

}  // namespace kolvi::http
