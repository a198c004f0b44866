/*
 * Reads HTTP/1.x response and request heads in one forward pass, taking only heads that Beast's
 * parser would take and filling them in as it would; anything else gives nullopt so the caller
 * falls back to the parser. Both readers share one field-line reader, whose value scan stops at
 * the first control byte other than a tab and demands a CRLF. They also share a table that maps
 * common lowercase field names to Beast's field codes. A refused head may already hold fields
 * written before the refusal.
 */
#include "http/plain_head.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"

namespace kolvi::http {

namespace bhttp = boost::beast::http;

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The first control byte (below 0x20, or DEL) at or after `p`; `end` when there is none.
const char* find_control(const char* p, const char* end) {
#if defined(__SSE2__)
  // SSE2 test for control bytes: min(x, 0x1f) equals x exactly when the unsigned byte is at most
  // 0x1f, and DEL is matched on its own. movemask gives one bit per byte, and ctz finds the first:
  // a 0x0b at index 5 sets bit 5, so the result is p + 5.
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, below_space), x);
    const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(x, del)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is_control(static_cast<unsigned char>(*p))) ++p;
  // The byte loop finishes the fewer than 16 bytes the vector loop leaves, or the whole range
  // without SSE2.
  return p;
}

// Text up to the line's CRLF, tabs allowed, as the parser reads a reason or a field value:
// the CRLF's position, or null for any other control byte. The head's end bounds the search.
const char* line_end(const char* p, const char* end) {
  for (;;) {
    p = find_control(p, end);
    // With no control byte before `end`, the line is not whole within the limit. That case and a
    // refused line both give null, and both go to the parser.
    if (p == end) return nullptr;
    if (*p == '\t') {
      ++p;
      continue;
    }
    // A bare CR or LF, NUL, DEL, or a CR as the last byte before `end` all give null.
    return *p == '\r' && p + 1 < end && p[1] == '\n' ? p : nullptr;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One field line at `p` as the parser reads it: name, value trimmed, and `p` moved to the next
// line, which is there. False for anything the parser would refuse or fold, and for a line not
// whole before `end`.
bool read_field(const char*& p, const char* end, std::string_view& name, std::string_view& value) {
  const char* name_begin = p;
  while (p < end && kTokenChars[static_cast<unsigned char>(*p)]) ++p;
  // The name must be one or more token bytes followed directly by the colon, so "X : a" stops at
  // the space and fails here.
  if (p == end || p == name_begin || *p != ':') return false;
  name = std::string_view(name_begin, static_cast<std::size_t>(p - name_begin));
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* value_begin = p;
  const char* eol = line_end(p, end);
  if (!eol) return false;
  p = eol + 2;
  // One byte past the CRLF must be present, because it decides folding. A following line that
  // starts with a space or tab continues this value, which the parser folds.
  if (p == end || *p == ' ' || *p == '\t') return false;  // a folded line, or not known yet
  const char* value_end = eol;
  while (value_end > value_begin && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
  value = std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin));
  return true;
}

// Beast's code for a field name, the names of most heads found without its hash of the name.
class FieldCodes {
 public:
  FieldCodes() {
    for (std::string_view name : kCommon) {
      auto& e = slots_[slot(name)];
      // The first common name to land in a slot keeps it. A later name that hashes to the same
      // slot is looked up through string_to_field instead.
      if (e.name.empty()) e = {name, bhttp::string_to_field(name)};
    }
  }
  bhttp::field operator()(std::string_view name) const {
    if (!name.empty()) {
      const auto& e = slots_[slot(name)];
      // Stored names are lowercase, so only the input is lowered. The size check keeps same()
      // within the stored name, and the empty check guards front() and back().
      if (e.name.size() == name.size() && same(e.name, name)) return e.id;
    }
    return bhttp::string_to_field(name);
  }

 private:
  static constexpr std::string_view kCommon[] = {
      "host", "user-agent", "accept", "accept-language", "accept-encoding", "cookie", "connection", "referer",
      "cache-control", "pragma", "origin", "upgrade-insecure-requests", "sec-fetch-dest", "sec-fetch-mode",
      "sec-fetch-site", "sec-fetch-user", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "if-none-match",
      "if-modified-since", "content-type", "content-length", "server", "date", "last-modified", "etag",
      "accept-ranges", "vary", "x-powered-by", "keep-alive", "transfer-encoding", "set-cookie", "expires",
      "location", "content-security-policy", "x-content-type-options", "strict-transport-security", "upgrade"};
  struct Entry {
    std::string_view name;
    bhttp::field id = bhttp::field::unknown;
  };
  static std::size_t slot(std::string_view name) {
    // Setting bit 0x20 lowers letters, so a name's case does not change its slot. For "host": 4*31
    // + 104*7 + 116 = 968, and 968 % 128 = 72.
    return (name.size() * 31 + unsigned(name.front() | 0x20) * 7 + unsigned(name.back() | 0x20)) % 128;
  }
  static bool same(std::string_view lower, std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i)
      if (ascii_lower(name[i]) != lower[i]) return false;
    return true;
  }
  std::array<Entry, 128> slots_{};
};

// The table is built once at static initialization and is only read afterwards.
const FieldCodes field_code;

// "HTTP/1.0" or "HTTP/1.1" at `p`: 10 or 11, else 0.
unsigned read_version(const char* p) {
  // Callers check that enough bytes remain before this call. The match is case-sensitive, so
  // "http/1.1" is refused.
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1')) return 0;
  return p[7] == '1' ? 11 : 10;
}

// The parser's request-target characters: visible ASCII and any byte from 0x80.
bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7f; }

}  // namespace

std::optional<PlainResponseHead> read_plain_response_head(std::string_view data, std::size_t limit,
                                                          bool head_request, ListedResponseHead& head) {
  const char* p = data.data();
  const char* const end = p + std::min(data.size(), limit);

  // "HTTP/1.x ddd reason\r\n"
  if (end - p < 13) return std::nullopt;
  const unsigned version = read_version(p);
  // The status must be exactly three digits between single spaces: "HTTP/1.1  200" and "2000" both
  // fail.
  if (version == 0 || p[8] != ' ' || !is_digit(p[9]) || !is_digit(p[10]) || !is_digit(p[11]) || p[12] != ' ')
    return std::nullopt;
  const unsigned status = unsigned(p[9] - '0') * 100 + unsigned(p[10] - '0') * 10 + unsigned(p[11] - '0');
  // Interim 1xx answers, such as 100 or 101, are left to the parser.
  if (status < 200 || status > 599) return std::nullopt;
  const char* reason_end = line_end(p + 13, end);
  if (!reason_end) return std::nullopt;
  head.status = status;
  head.version = version;
  head.reason.assign(p + 13, reason_end);
  head.fields.clear();
  p = reason_end + 2;
  // At least one more byte is needed to tell a field from the empty line, and *p below reads it.
  if (p == end) return std::nullopt;

  std::optional<std::uint64_t> length;
  std::string_view name;
  std::string_view value;
  while (*p != '\r') {
    if (!read_field(p, end, name, value)) return std::nullopt;
    const auto id = field_code(name);
    switch (id) {
      case bhttp::field::connection:
      case bhttp::field::proxy_connection:
        // Connection values must be token lists as the parser checks them, so "a b" fails.
        if (!bhttp::validate_list(bhttp::opt_token_list{value})) return std::nullopt;
        break;
      case bhttp::field::content_length: {
        // A second content-length is refused even when equal. Eighteen digits at most keep v below
        // 10^18, so it cannot overflow 64 bits.
        if (length || value.empty() || value.size() > 18) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : value) {
          if (!is_digit(c)) return std::nullopt;
          v = v * 10 + std::uint64_t(c - '0');
        }
        length = v;
        break;
      }
      case bhttp::field::transfer_encoding:
        return std::nullopt;
      default:
        break;
    }
    head.fields.insert(id, name, value);
  }
  if (end - p < 2 || p[1] != '\n') return std::nullopt;

  // A HEAD request, 204 or 304 has no body whatever its length says, so a 304 with length 50 gives
  // has_body false. A zero length also gives false.
  const bool bodiless = head_request || status == 204 || status == 304;
  if (!bodiless && !length) return std::nullopt;  // the body would run to the connection's end
  return PlainResponseHead{static_cast<std::size_t>(p + 2 - data.data()), length, !bodiless && *length > 0};
}

std::optional<std::size_t> read_plain_request_head(std::string_view data, std::size_t limit,
                                                   bhttp::request_header<>& head) {
  const char* p = data.data();
  const char* const end = p + std::min(data.size(), limit);

  // "METHOD target HTTP/1.x\r\n"
  const char* method_begin = p;
  while (p < end && kTokenChars[static_cast<unsigned char>(*p)]) ++p;
  // The method is a non-empty token followed by exactly one space.
  if (p == end || p == method_begin || *p != ' ') return std::nullopt;
  const std::string_view method(method_begin, static_cast<std::size_t>(p - method_begin));
  const char* target_begin = ++p;
  while (p < end && is_target_char(static_cast<unsigned char>(*p))) ++p;
  // An empty target, as in "GET  /", fails here.
  if (p == end || p == target_begin || *p != ' ') return std::nullopt;
  const std::string_view target(target_begin, static_cast<std::size_t>(p - target_begin));
  ++p;
  // Eleven bytes cover "HTTP/1.x\r\n" plus the byte read as *p in the loop.
  if (end - p < 11) return std::nullopt;
  const unsigned version = read_version(p);
  if (version == 0 || p[8] != '\r' || p[9] != '\n') return std::nullopt;
  p += 10;

  std::string_view name;
  std::string_view value;
  while (*p != '\r') {
    if (!read_field(p, end, name, value)) return std::nullopt;
    const auto id = field_code(name);
    // Any body framing sends the head to the parser.
    if (id == bhttp::field::content_length || id == bhttp::field::transfer_encoding) return std::nullopt;
    head.insert(id, name, value);
  }
  if (end - p < 2 || p[1] != '\n') return std::nullopt;
  // Target, method and version are set only once the whole head is taken. Fields inserted before a
  // refusal remain in `head`.
  head.target(target);
  // A method Beast has no code for, such as BREW, is kept as its text.
  if (const auto verb = bhttp::string_to_verb(method); verb != bhttp::verb::unknown)
    head.method(verb);
  else
    head.method_string(method);
  head.version(version);
  return static_cast<std::size_t>(p + 2 - data.data());
}

}  // namespace kolvi::http
