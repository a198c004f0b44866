// Fuzzes the header and cookie filters over header maps built from "name:value" lines (values may
// hold any byte), checking the promises the proxy relies on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "gateway/request_headers.hpp"
#include "http/headers.hpp"

using namespace kolvi::http;
using kolvi::gateway::filter_request_headers;

namespace {

// Aborting makes libFuzzer report the current input as a crash, with the broken promise printed
// first.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// A name counts as a lower-case token when parse_header_name gives back exactly the same text.
bool is_lower_token(std::string_view s) {
  return parse_header_name(s) == std::string(s);
}

// The name is the text before the first '=', or the whole piece when there is none; the prefixes
// match here only in this exact case.
bool own_exact(std::string_view piece) {
  auto name = piece.substr(0, piece.find('='));
  return name.starts_with("kolvi-") || name.starts_with("__Host-kolvi-");
}

// The kept cookie pairs one by one: pairs hold no ';', so the joined text splits back exactly.
std::vector<std::string> kept_cookies(const HeaderMap& headers) {
  std::string joined;
  std::vector<std::string> pairs;
  // When nothing is kept, the result is an empty list.
  if (!append_kept_cookies(joined, headers)) return pairs;
  for (std::size_t at = 0;;) {
    const std::size_t end = joined.find("; ", at);
    // A length of npos takes the rest of the text. For example, "a=1; b=2" gives "a=1" at 0, then
    // "b=2" from 5.
    pairs.emplace_back(joined.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) return pairs;
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  HeaderMap headers;
  std::size_t values = 0;
  while (!input.empty()) {
    auto nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    auto colon = line.find(':');
    // Lines without a colon, or with an empty name, are skipped. For "a:b:c", the name is "a" and
    // the value is "b:c", kept with any leading spaces.
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.insert(line.substr(0, colon), line.substr(colon + 1));
    // Only lines that were inserted are counted, so this is the bound that header_map_to_pairs
    // must stay within.
    ++values;
  }

  for (const auto& name : connection_tokens(headers)) check(is_lower_token(name), "token is a header name");

  auto pairs = header_map_to_pairs(headers);
  check(pairs.size() <= values, "no value invented");
  for (const auto& [name, value] : pairs) {
    check(is_tunnel_header_value(value), "pairs carry only values that may cross the tunnel");
    // Only ASCII capitals are looked for; other bytes in a name pass this check.
    for (char c : name) check(!(c >= 'A' && c <= 'Z'), "pair names in lower case");
  }

  auto kept = kept_cookies(headers);
  for (const auto& piece : kept) {
    check(is_visible_header_value(piece) && piece.find('=') != std::string::npos && !own_exact(piece),
          "kept cookie pieces are visible foreign pairs");
  }
  // Kept pairs are checked here in exact case only.
  if (!kept.empty()) {
    std::string name = kept.front().substr(0, kept.front().find('='));
    auto value = find_cookie(headers, name);
    // The first kept pair is the first foreign pair of all, so it is what a lookup finds.
    check(value && name + "=" + *value == kept.front(), "find_cookie agrees with the kept cookies");
  }

  bool upgrade = is_websocket_upgrade(headers);
  if (upgrade) check(first_visible_value(headers, "upgrade").has_value(), "upgrade value is visible");

  for (const auto& field : headers) {
    std::string_view value = field.value();
    if (filter_set_cookie(value)) {
      check(is_visible_header_value(value), "passed set-cookie is visible");
      // The first 13 bytes are enough to hold the longer prefix; folding them makes this check
      // ignore case, which the own_exact check does not.
      std::string lower(value.substr(0, 13));
      for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
      check(!lower.starts_with("kolvi-") && !lower.starts_with("__host-kolvi-"), "own cookie withheld");
    }
    for (const auto& item : split_header_list(value)) {
      check(!item.empty() && item.find(',') == std::string::npos, "list items are non-empty pieces");
      check(item.front() != ' ' && item.front() != '\t' && item.back() != ' ' && item.back() != '\t', "trimmed");
    }
  }

  // The filter works on a copy, so the response check below still starts from the parsed headers.
  HeaderMap request = headers;
  filter_request_headers(request);
  static constexpr std::string_view gone[] = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer", "transfer-encoding", "upgrade", "host", "content-length", "forwarded", "x-forwarded-for",
      "x-forwarded-host", "x-forwarded-port", "x-forwarded-proto", "x-real-ip", "cf-connecting-ip",
      "cf-access-jwt-assertion", "if-none-match", "if-modified-since"};
  for (auto name : gone) check(request.count(name) == 0, "removed header still there");
  check(request.count("cookie") <= 1, "one cookie header at most");
  if (auto cookie = first_visible_value(request, "cookie")) {
    check(!cookie->empty(), "no empty cookie header");
    HeaderMap again;
    again.insert("cookie", *cookie);
    // Reading the filtered cookie header on its own must keep as many pairs as the filtered map
    // does, so the filter let through nothing that the kept-cookie rules would drop.
    check(kept_cookies(again).size() == kept_cookies(request).size(), "filtered cookies are foreign");
  } else {
    // A cookie header with no visible value must not survive filtering at all.
    check(request.count("cookie") == 0, "cookie header is visible text");
  }

  HeaderMap response = headers;
  // The tokens are read before stripping, since stripping removes the Connection header that lists
  // them.
  auto tokens = connection_tokens(response);
  strip_hop_by_hop_headers(response);
  for (const auto& name : tokens) check(response.count(name) == 0, "listed header removed");
  return 0;
}
