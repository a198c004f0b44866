/*
 * Parses and serialises URLs in two stages: the raw text is trimmed and cleaned, then a
 * character-by-character state machine builds a UrlRecord with separate components. That record is
 * flattened into one href string. A Url keeps that string plus offsets marking where the scheme,
 * username, host, path, query and fragment begin and end, so every accessor returns a view into
 * it. Hosts take their own route: bracketed IPv6, IPv4 in decimal, hex or octal parts, opaque
 * hosts for non-special schemes, and domains converted label by label through libidn2. A relative
 * reference is resolved by turning the base Url back into a record and parsing against it; every
 * parse failure throws UrlError.
 */
#include "base/url.hpp"

#include <idn2.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kolvi {
namespace {

// ---------------------------------------------------------------------------------------------
// Character classes and percent-encoding

constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
// Accepts both letter cases; callers pass either a char or the int code from a bounds-checked
// read, where -1 marks the end of input and is never hex.
constexpr bool is_hex(int c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: c passes is_hex; any other input falls into the last branch and yields a
// meaningless value.
constexpr int hex_value(int c) noexcept {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// Bit flags, so one byte per character in kEncodeTable can record membership in every set at once
// and a single AND tests any of them.
enum EncodeSet : uint8_t {
  kC0Set = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
};

// Builds, at compile time, the table of which bytes each encode set percent-encodes, indexed by
// the unsigned byte value.
constexpr std::array<uint8_t, 256> make_encode_table() {
  std::array<uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  // Controls below 0x20 and every byte from 0x7F up (DEL and all non-ASCII bytes) belong to all
  // six sets, so multi-byte UTF-8 text is always encoded byte by byte.
  const uint8_t all = kC0Set | kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet;
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E) t[c] = all;
  }
  // Each later call ORs further sets into the listed characters. For example '#' stays literal in
  // a fragment but is encoded in queries, paths and userinfo, and '\'' is encoded only in a
  // special scheme's query.
  add(" \"<>", kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("`", kFragmentSet | kPathSet | kUserinfoSet);
  add("#", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("'", kSpecialQuerySet);
  add("?^{}", kPathSet | kUserinfoSet);
  add("/:;=@[\\]|", kUserinfoSet);
  return t;
}
constexpr auto kEncodeTable = make_encode_table();

// Writes c as "%XY" with uppercase hex when the table puts it in the given set; for instance a
// space (0x20) becomes "%20" in a path, while in the C0 set it passes through unchanged.
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (kEncodeTable[c] & set) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Encodes byte by byte, so a multi-byte UTF-8 character becomes one escape per byte.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// A '%' not followed by two hex digits is copied literally rather than rejected, and the decoded
// bytes are not checked for UTF-8 here; callers that need that validate afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Ill-formed UTF-8 becomes U+FFFD, as the standard's code-point view of the input would have it.
std::string sanitize_utf8(std::string_view in) {
  // Treats a sequence length of 0 as one ill-formed byte, so each such byte gets its own
  // replacement and the scan resumes at the next byte.
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t len = utf8_sequence_length(in, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Used to skip the UTF-8 and IDNA work when every byte is below 0x80.
bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Schemes

bool is_special_scheme(std::string_view s) noexcept {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only these four schemes have a default; "file" and every non-special scheme get nullopt, so a
// port on them is always kept.
std::optional<uint16_t> default_port(std::string_view s) noexcept {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hosts

bool is_forbidden_host_code_point(unsigned char c) noexcept {
  // The host code points that may never appear in any host, opaque or domain.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than opaque hosts: they also reject all C0 controls, DEL and '%', which
// should already have been decoded away.
bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

[[noreturn]] void fail_ipv6() { throw UrlError("invalid IPv6 address"); }
[[noreturn]] void fail_ipv4() { throw UrlError("invalid IPv4 address"); }

// Takes the text between the brackets and returns the normalised form with brackets. Pieces are
// filled left to right; compress remembers the piece index where "::" appeared so the pieces after
// it can be shifted to the end later.
std::string parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  size_t p = 0;
  // Reads past the end as -1, so every lookahead below is bounds-safe and -1 doubles as the end
  // marker.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading colon is accepted only as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') fail_ipv6();
    p += 2;
    compress = ++piece;
  }
  // Each pass reads either a "::" or one piece of up to four hex digits and its trailing colon.
  while (at(p) != -1) {
    if (piece == 8) fail_ipv6();
    if (at(p) == ':') {
      if (compress) fail_ipv6();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after hex digits means the digits were really the start of an embedded IPv4 address,
    // so the pointer is moved back to reread them as decimal.
    if (at(p) == '.') {
      if (length == 0) fail_ipv6();
      p -= static_cast<size_t>(length);
      // The embedded IPv4 address needs two free pieces, so it may start no later than piece 6.
      if (piece > 6) fail_ipv6();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else fail_ipv6();
        }
        if (!is_digit(at(p))) fail_ipv6();
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // Rejects a leading zero followed by more digits, such as "01".
          if (!v4) v4 = number;
          else if (*v4 == 0) fail_ipv6();
          else v4 = *v4 * 10 + number;
          if (*v4 > 255) fail_ipv6();
          ++p;
        }
        // Two decimal octets fill one 16-bit piece: the first is shifted up a byte before the
        // second is added.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) fail_ipv6();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) fail_ipv6();
    } else if (at(p) != -1) {
      fail_ipv6();
    }
    // Trace of "1::2": piece 0 gets 1, the second colon sets compress and piece to 2, and "2"
    // lands in piece 2, leaving piece at 3.
    address[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end of the array, back to front, leaving zeros
  // between. In the trace above swaps is 1, so pieces 7 and 2 are exchanged, giving
  // 1,0,0,0,0,0,0,2.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    fail_ipv6();
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  // best_len starts at 1 so that a single zero piece is never compressed, and the strict '>' keeps
  // the first of equal-length runs.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // Only ":" is added in the middle because the previous piece already wrote its own trailing
    // colon; at index 0 both colons are needed. For 1,0,0,0,0,0,0,2 the output is "[1::2]".
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    // Lowercase hex without leading zeros, since to_chars writes a minimal lowercase form; four
    // hex digits always fit the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when it is not a number. Values past 2^32
// saturate, since they fail the range checks anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with nothing after it leaves an empty string, which the loop turns into 0, so "0x" counts
  // as the number zero.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Caps the running value so it cannot overflow; any capped value is still far above every
    // limit that parse_ipv4 checks.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// The pieces between the separators; "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(separator, start);
    // A trailing separator yields a final empty piece, so "a." splits into "a" and "".
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Decides whether a domain must be treated as IPv4. A single trailing dot is ignored, and the last
// label counts if it is all decimal digits or parses as an IPv4 part, as with "0x1f". So "foo.123"
// returns true and then fails in parse_ipv4 because "foo" is not a number.
bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return false;
  size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  // Drops the empty piece left by one trailing dot, so "1.2.3.4." is accepted; an empty piece
  // anywhere else fails as a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail_ipv4();
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) fail_ipv4();
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail_ipv4();
  }
  // The last number may fill all the bytes the earlier parts left free: with n parts it must be
  // below 256^(5-n). With three parts, as in "192.168.1", the limit is 2^16.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) fail_ipv4();
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift) out.push_back('.');
  }
  return out;
}

// Deleter that lets unique_ptr release the buffer libidn2 allocated.
struct IdnFree {
  void operator()(uint8_t* p) const noexcept { idn2_free(p); }
};

// One label through UTS #46 (non-transitional) and Punycode.
std::string label_to_ascii(std::string_view label) {
  // Copied into a std::string to obtain the NUL-terminated string the C API expects.
  std::string z(label);
  uint8_t* raw = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(z.c_str()), &raw, IDN2_NONTRANSITIONAL);
  // Ownership is taken before the return code is checked, so the buffer is released on both the
  // success and the throw path.
  std::unique_ptr<uint8_t, IdnFree> out(raw);
  if (rc != IDN2_OK || !out) throw UrlError("invalid international domain name");
  return std::string(reinterpret_cast<const char*>(out.get()));
}

bool starts_with_xn(std::string_view label) noexcept {
  return ascii_istarts_with(label, "xn--");
}

// Splits the domain into labels, lowercases plain ASCII labels itself and sends the rest to
// libidn2, then rejoins them with '.'. Full-width and ideographic separators are therefore
// normalised to an ASCII dot.
std::string domain_to_ascii(std::string_view domain) {
  std::string result;
  // Labels are processed one by one so that plain ASCII labels are held to the standard's lenient
  // rules (hyphens, underscores, long labels) rather than the IDNA library's stricter ones.
  // U+3002, U+FF0E and U+FF61 are label separators too.
  size_t start = 0;
  bool first = true;
  // The '<=' lets an empty label after a trailing separator take one pass: "a." yields "a" and
  // then "", so the result keeps its trailing dot.
  while (start <= domain.size()) {
    size_t end = start, sep_len = 0;
    while (end < domain.size()) {
      if (domain[end] == '.') {
        sep_len = 1;
        break;
      }
      std::string_view rest = domain.substr(end);
      if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
          rest.starts_with("\xEF\xBD\xA1")) {
        sep_len = 3;
        break;
      }
      ++end;
    }
    std::string_view label = domain.substr(start, end - start);
    for (char c : label) {
      // Checked before the IDNA library sees the label: it stops at a NUL byte.
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
        throw UrlError("invalid domain character");
      }
    }
    if (!first) result.push_back('.');
    first = false;
    // Labels beginning "xn--" go through the library even when they are ASCII, so malformed
    // Punycode is rejected.
    if (is_ascii(label) && !starts_with_xn(label)) {
      for (char c : label) result.push_back(ascii_lower(c));
    } else {
      result += label_to_ascii(label);
    }
    // Reached once the last label has been taken, including the empty one after a trailing
    // separator.
    if (end >= domain.size()) break;
    start = end + sep_len;
  }
  // Covers an empty domain, which produces one empty label and nothing else.
  if (result.empty()) throw UrlError("empty host");
  // Checked again after conversion, so bytes produced by the IDNA mapping face the same rule as
  // the input.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      throw UrlError("invalid domain character");
    }
  }
  return result;
}

// Dispatches on the host kind. is_opaque is true for non-special schemes, whose hosts are only
// encoded and never decoded or mapped. Special hosts are percent-decoded, checked as UTF-8,
// converted to ASCII and finally tried as IPv4.
std::string parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) throw UrlError("invalid IPv6 address");
    // The brackets are stripped here and put back by parse_ipv6 during serialisation.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        throw UrlError("invalid domain character");
      }
    }
    std::string out;
    append_encoded(out, input, kC0Set);
    return out;
  }
  // Decoding comes first, so "%41" in a special host becomes 'A' and then goes through the
  // lowercasing and domain checks.
  std::string domain = percent_decode(input);
  for (size_t i = 0; i < domain.size();) {
    size_t len = utf8_sequence_length(domain, i);
    if (len == 0) throw UrlError("invalid international domain name");
    i += len;
  }
  std::string ascii = domain_to_ascii(domain);
  // IPv4 detection runs on the converted ASCII form, so full-width digits mapped to ASCII by IDNA
  // are caught too.
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------
// The URL record and its parser

constexpr int kEof = -1;

// Accepts '|' as well as ':', e.g. "C|", which the path state later rewrites to "C:".
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter counts only when it is the whole string or is followed by a path, query or
// fragment delimiter, so "C:x" does not count.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}
// The encoded forms are matched as well because '%' is not encoded in paths, so "%2e" reaches the
// path buffer unchanged.
bool is_single_dot(std::string_view s) noexcept { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The parsed URL, one field per component. host is nullopt when there is no authority and "" for
// an empty host, which file URLs use. When opaque is set, opaque_path is used and path is ignored.
struct UrlRecord {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<uint16_t> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const noexcept { return is_special_scheme(scheme); }

  // Userinfo, host and port are copied together, as a relative reference without its own authority
  // inherits all of them from the base.
  void copy_authority(const UrlRecord& from) {
    username = from.username;
    password = from.password;
    host = from.host;
    port = from.port;
  }

  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
};

// What the parser reads: the input without leading and trailing C0 controls and spaces, then
// without any tab or newline, and with ill-formed UTF-8 replaced.
std::string prepared_input(std::string_view raw) {
  // Every byte up to 0x20 counts as strippable at the ends, which covers all C0 controls and the
  // space.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string stripped;
  stripped.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') stripped.push_back(raw[i]);
  }
  // The UTF-8 pass runs only when a byte is 0x80 or above.
  return is_ascii(stripped) ? stripped : sanitize_utf8(stripped);
}

}  // namespace

// Groups the record-level operations: parse builds a record from text, record_of rebuilds a record
// from an existing Url, and serialize flattens a record into a Url. Both record_of and serialize
// read Url's internal offsets and flags directly.
class UrlParser {
 public:
  static UrlRecord parse(std::string_view raw, const UrlRecord* base);
  static UrlRecord record_of(const Url& url);
  static Url serialize(const UrlRecord& r);
};

// A state machine over the prepared input. p indexes the current code point and goes one past the
// end so that the end marker is processed too. States that want to read a code point again
// decrement p before the loop's increment; buffer collects text for the scheme, the authority, the
// host, the port and each path segment.
UrlRecord UrlParser::parse(std::string_view raw, const UrlRecord* base) {
  const std::string in = prepared_input(raw);
  const auto size = static_cast<std::ptrdiff_t>(in.size());

  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  UrlRecord url;
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen and password_token_seen carry userinfo across repeated '@'; inside_brackets stops
  // a ':' in an IPv6 literal from starting the port.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::ptrdiff_t p = 0;
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<size_t>(i)]) : kEof;
  };
  // The text after the current code point; empty at or past the end.
  auto remaining = [&]() -> std::string_view {
    return p + 1 < size ? std::string_view(in).substr(static_cast<size_t>(p + 1)) : std::string_view();
  };
  auto from_pointer = [&]() -> std::string_view {
    return p < size ? std::string_view(in).substr(static_cast<size_t>(p)) : std::string_view();
  };
  // What ends an authority, a host, a port or a path segment.
  auto ends_part = [&](int c) {
    // A backslash counts as a delimiter only for special schemes.
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');
  };
  // Switches state and reads the current code point again there.
  auto reconsume_in = [&](State next) {
    state = next;
    --p;
  };
  auto start_query = [&] {
    url.query = "";
    state = State::Query;
  };
  auto start_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };

  // The end marker is processed once at p == size. If that state rewinds p, the loop runs again,
  // so several states can each see the end before the parse stops.
  for (;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          reconsume_in(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          // The scheme is already lowercased, because each character was lowered as it was pushed.
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // With no slash after the colon the URL has an opaque path, as in "mailto:a@b".
            url.opaque = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Not a scheme after all: the buffer is discarded and p set to -1, so the loop's
          // increment restarts the parse at the first code point without a scheme.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) throw UrlError("relative URL without a base");
        // A base with an opaque path can only take a reference that is a lone fragment, which
        // keeps its scheme, path and query.
        if (base->opaque && c != '#') throw UrlError("relative URL with a cannot-be-a-base base");
        if (base->opaque) {
          url.scheme = base->scheme;
          url.opaque = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          start_fragment();
        } else if (base->scheme != "file") {
          reconsume_in(State::Relative);
        } else {
          reconsume_in(State::File);
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Two slashes mean an authority even when the base has the same scheme; otherwise, as in
        // "http:foo" against an http base, the input is relative.
        if (c == '/' && remaining().starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          reconsume_in(State::Relative);
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          reconsume_in(State::Path);
        }
        break;

      case State::Relative:
        // Only reached with a base, since NoScheme throws without one and
        // SpecialRelativeOrAuthority needs one to be entered.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.copy_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            url.shorten_path();
            reconsume_in(State::Path);
          }
        }
        break;

      case State::RelativeSlash:
        // "//" or, for special schemes, "\\" restarts the authority; a single slash keeps the base
        // authority and starts an absolute path.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.copy_authority(*base);
          reconsume_in(State::Path);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Skips a second slash when present, and otherwise rereads the code point; either way the
        // following state swallows any further slashes or backslashes.
        if (c == '/' && remaining().starts_with('/')) ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          reconsume_in(State::Authority);
        }
        break;

      case State::Authority:
        if (c == '@') {
          // A further '@' means the previous one belonged to the userinfo, so it is put back in
          // encoded form before the buffer is split.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Only the first ':' across all '@' sections separates the username from the password;
          // later colons are encoded into the password.
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(ch), kUserinfoSet);
          }
          buffer.clear();
        } else if (ends_part(c)) {
          if (at_sign_seen && buffer.empty()) throw UrlError("empty host");
          // Rewinds to just before the buffered text so the host state rereads it. With "u@h/" and
          // buffer "h", p moves from '/' back to '@', and the loop's increment lands on 'h'.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw UrlError("empty host");
          // Non-special schemes get an opaque host, so only special schemes are percent-decoded
          // and IDNA-mapped.
          url.host = parse_host(buffer, !url.special());
          buffer.clear();
          state = State::Port;
        } else if (ends_part(c)) {
          --p;
          if (url.special() && buffer.empty()) throw UrlError("empty host");
          url.host = parse_host(buffer, !url.special());
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (ends_part(c)) {
          if (!buffer.empty()) {
            // Leading zeros are ignored before the length check, so "0080" reads as 80; all zeros
            // become "0".
            size_t digits = buffer.find_first_not_of('0');
            std::string_view significant =
                digits == std::string::npos ? std::string_view("0") : std::string_view(buffer).substr(digits);
            // More than five significant digits cannot fit; five digits up to 99999 are then
            // range-checked.
            if (significant.size() > 5) throw UrlError("invalid port number");
            unsigned value = 0;
            // The digits were already checked and limited to five, so the conversion cannot fail
            // or overflow.
            std::from_chars(significant.data(), significant.data() + significant.size(), value);
            if (value > 65535) throw UrlError("invalid port number");
            auto port = static_cast<uint16_t>(value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buffer.clear();
          }
          reconsume_in(State::PathStart);
        } else {
          throw UrlError("invalid port number");
        }
        break;

      case State::File:
        url.scheme = "file";
        // File URLs always have a host, empty unless one is parsed or taken from the base.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            // A reference starting with a drive letter replaces the whole base path; otherwise the
            // last base segment is dropped as for other relative paths.
            if (!starts_with_windows_drive_letter(from_pointer())) url.shorten_path();
            else url.path.clear();
            reconsume_in(State::Path);
          }
        } else {
          reconsume_in(State::Path);
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            // A single-slash path without its own drive letter inherits the base's drive letter as
            // its first segment.
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          reconsume_in(State::Path);
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::Path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            url.host = parse_host(buffer, false);
            // The host has already been lowercased by parse_host, so any case of "localhost"
            // becomes the empty host.
            if (url.host == "localhost") url.host = "";
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          // A special path always starts with a segment, and a leading '/' or '\' is consumed
          // here; otherwise the code point is reread as the start of a segment.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (ends_part(c)) {
          // End of input, '?' and '#' also finish the current segment, but only a slash means more
          // segments follow.
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(buffer)) {
            url.shorten_path();
            // ".." or "." at the end of the path leaves an empty final segment, so "/a/b/.."
            // becomes "/a/" rather than "/a".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path is normalised, e.g. "C|" to "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space before the query or fragment would be lost as trailing space when the URL is
          // serialised without them, so it is kept encoded.
          auto rest = remaining();
          // Otherwise the space is kept literally.
          url.opaque_path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url.opaque_path, static_cast<unsigned char>(c), kC0Set);
        }
        break;

      case State::Query:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Special schemes also encode '\''.
          append_encoded(*url.query, static_cast<unsigned char>(c),
                         url.special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    // Stops only after the end marker has been processed at p == size or beyond.
    if (p >= size) break;
  }
  return url;
}

// Reverses serialize, rebuilding a record from a Url so it can act as a base. Segments are split
// back out of the path text; an opaque path is copied as a whole.
UrlRecord UrlParser::record_of(const Url& url) {
  UrlRecord r;
  r.scheme = std::string(url.scheme());
  r.username = std::string(url.username());
  if (auto pw = url.password()) r.password = std::string(*pw);
  if (auto h = url.host()) r.host = std::string(*h);
  // port_ already excludes the default port, so the record matches what the parser would have
  // produced.
  r.port = url.port_;
  r.opaque = url.opaque_path_;
  std::string_view path = url.path();
  if (r.opaque) {
    r.opaque_path = std::string(path);
  } else if (!path.empty()) {
    path.remove_prefix(1);  // a non-opaque path is empty or starts with "/"
    for (auto segment : split(path, '/')) r.path.emplace_back(segment);
  }
  if (auto q = url.query()) r.query = std::string(*q);
  if (auto f = url.fragment()) r.fragment = std::string(*f);
  return r;
}

// Writes the href while recording offsets. username_end_, host_start_ and host_end_ are always
// set, even without a host, which lets the accessors slice without branching on every case.
Url UrlParser::serialize(const UrlRecord& r) {
  Url u;
  std::string& out = u.href_;
  out = r.scheme;
  // scheme_end_ points at the ':' after the scheme.
  u.scheme_end_ = static_cast<uint32_t>(out.size());
  out.push_back(':');
  if (r.host) {
    out += "//";
    // '@' is written only when there is userinfo; an empty password is omitted entirely, so "u:@h"
    // serialises as "u@h".
    if (!r.username.empty() || !r.password.empty()) {
      out += r.username;
      u.username_end_ = static_cast<uint32_t>(out.size());
      if (!r.password.empty()) {
        out.push_back(':');
        out += r.password;
      }
      out.push_back('@');
    } else {
      // With no userinfo the username ends where the host begins, so username() yields an empty
      // view.
      u.username_end_ = static_cast<uint32_t>(out.size());
    }
    u.host_start_ = static_cast<uint32_t>(out.size());
    out += *r.host;
    u.host_end_ = static_cast<uint32_t>(out.size());
    if (r.port) {
      out.push_back(':');
      out += std::to_string(*r.port);
    }
  } else {
    // Without a host these offsets all point just past the ':' and nothing is written for the
    // authority.
    u.username_end_ = u.host_start_ = u.host_end_ = static_cast<uint32_t>(out.size());
  }
  if (r.opaque) {
    u.path_start_ = static_cast<uint32_t>(out.size());
    out += r.opaque_path;
  } else {
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (!r.host && r.path.size() > 1 && r.path[0].empty()) out += "/.";
    // path_start_ is taken after any "/." prefix, so path() and record_of never see it. For
    // example a record with scheme "foo", no host and path ["", "x"] is written "foo:/.//x", and
    // path() returns "//x".
    u.path_start_ = static_cast<uint32_t>(out.size());
    for (const auto& segment : r.path) {
      out.push_back('/');
      out += segment;
    }
  }
  if (r.query) {
    u.query_start_ = static_cast<uint32_t>(out.size());
    out.push_back('?');
    out += *r.query;
  }
  if (r.fragment) {
    u.fragment_start_ = static_cast<uint32_t>(out.size());
    out.push_back('#');
    out += *r.fragment;
  }
  // Offsets are 32-bit, so a longer href is rejected.
  if (out.size() > std::numeric_limits<uint32_t>::max()) throw UrlError("URL too long");
  u.port_ = r.port;
  u.has_host_ = r.host.has_value();
  // A URL with userinfo but an empty password reports no password.
  u.has_password_ = !r.password.empty();
  u.opaque_path_ = r.opaque;
  return u;
}

// ---------------------------------------------------------------------------------------------
// Url

Url Url::parse(std::string_view input) {
  // Parses with no base, so relative input throws UrlError.
  return UrlParser::serialize(UrlParser::parse(input, nullptr));
}

// catch (...) turns every exception into nullopt, allocation failures included.
std::optional<Url> Url::try_parse(std::string_view input) noexcept {
  try {
    return parse(input);
  } catch (...) {
    return std::nullopt;
  }
}

// The base is rebuilt from this URL's href, so the join sees exactly what this Url serialises to.
Url Url::join(std::string_view reference) const {
  UrlRecord base = UrlParser::record_of(*this);
  return UrlParser::serialize(UrlParser::parse(reference, &base));
}

// Views returned by the accessors point into href_ and are valid only while this Url is alive and
// unchanged.
std::string_view Url::scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const noexcept {
  if (!has_host_) return {};
  // The "+ 3" skips the ":" and "//" that follow the scheme whenever there is a host.
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::optional<std::string_view> Url::password() const noexcept {
  if (!has_password_) return std::nullopt;
  // Skips the ':' after the username and stops before the '@' at host_start_ - 1.
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::optional<std::string_view> Url::host() const noexcept {
  if (!has_host_) return std::nullopt;
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

// Returns the stored non-default port or the scheme's default; nullopt for schemes with neither.
std::optional<uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port(scheme());
}

std::string_view Url::path() const noexcept {
  // The path runs until the query, the fragment or the end of the href, whichever comes first.
  size_t end = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : href_.size();
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!query_start_) return std::nullopt;
  size_t end = fragment_start_ ? *fragment_start_ : href_.size();
  // The '?' at query_start_ is excluded from the view, and the query ends at the '#' if there is
  // one.
  return std::string_view(href_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_start_) return std::nullopt;
  return std::string_view(href_).substr(*fragment_start_ + 1);
}

bool Url::is_special() const noexcept { return is_special_scheme(scheme()); }

// Builds scheme "://" host and any non-default port. Opaque, file, non-special and hostless URLs
// all give "null".
std::string Url::origin() const {
  std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL has the origin of the URL in its path, when that is an http(s) URL.
    auto inner = try_parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || s == "file" || !has_host_) return "null";
  std::string out(s);
  out += "://";
  out += *host();
  if (port_) {
    out.push_back(':');
    out += std::to_string(*port_);
  }
  return out;
}

// Compares the serialised host, which the parser has already lowercased and normalised. So
// "LOCALHOST", "0x7f.1" and "[0:0::1]" all match, while other 127.x.x.x addresses do not.
bool is_loopback_host(const Url& url) noexcept {
  const auto host = url.host();
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

}  // namespace kolvi
