/*
 * Splits an HTTP request target into a path, a query and a rebuilt origin-form target, and reads
 * one named value out of a form-encoded query. split_target returns views into the caller's
 * string, except for the literal "/", so that string must outlive the Target. form_value decodes
 * each key before comparing it and returns an owned, decoded value.
 */
#include "http/target.hpp"

namespace kolvi::http {

Target split_target(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    // Absolute form keeps its path after the authority; the asterisk and authority forms have
    // no path of their own.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target != "*") {
      rest = target.substr(scheme + 3);
      auto end = rest.find_first_of("/?");
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else if (target == "*") {
      rest = target;
    } else {
      rest = {};
    }
  }
  auto q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  if (t.path.empty()) t.path = "/";
  t.path_with_query = rest.empty() ? "/" : std::string(rest);
  if (rest.starts_with('?')) t.path_with_query = "/" + t.path_with_query;
  return t;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> form_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs from "&&" are skipped, and the first pair whose decoded key equals name wins; a
    // key without "=" yields "".
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace kolvi::http
