/*
 * Reads a UUID from text in one of four forms and writes it back as lower-case hyphenated hex.
 * read picks the form by the text's byte length, checks any brace or URN wrapper, and hands the
 * 32- or 36-character body to read_body. read_body packs the hex digits two per byte and returns
 * an empty string on success or the reason for refusal. parse keeps the bytes and parse_error
 * keeps the reason from the same read, while random_v4 fills the bytes from OpenSSL and stamps the
 * version and variant bits.
 */
#include "base/uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/error.hpp"

namespace kolvi {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks any non-hex character, which read_body turns into an "invalid character" reason.
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// The character at `pos` as the user wrote it: a whole UTF-8 sequence, not a lone byte.
std::string character_at(std::string_view text, size_t pos) {
  // A lead byte below 0xC0 (ASCII or a stray continuation byte) is taken alone; substr clamps a
  // sequence cut off by the end of the text.
  size_t len = 1;
  auto lead = static_cast<unsigned char>(text[pos]);
  if (lead >= 0xF0) len = 4;
  else if (lead >= 0xE0) len = 3;
  else if (lead >= 0xC0) len = 2;
  return std::string(text.substr(pos, len));
}

// Characters (UTF-8 code points) in `text`, for reasons that count what the user typed.
size_t char_count(std::string_view text) noexcept {
  size_t n = 0;
  // Counts every byte that is not a 10xxxxxx continuation byte, so a two-byte character counts
  // once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Reads the hex body (32 digits, or 36 with hyphens); empty string on success, else the reason.
// `offset` is the body's position in the whole text, for error positions.
std::string read_body(std::string_view body, size_t offset, std::array<uint8_t, 16>& out) {
  // Only the 36-character body may hold hyphens; in the 32-digit form a '-' fails as an invalid
  // character.
  const bool hyphenated = body.size() == 36;
  size_t digit = 0;
  size_t group = 0, group_len = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && c == '-') {
      if (group == 4) return "invalid group count: expected 5 groups of 8-4-4-4-12 digits";
      if (group_len != kGroupLengths[group]) {
        return "invalid group length in group " + std::to_string(group + 1) + ": expected " +
               std::to_string(kGroupLengths[group]) + " digits, found " +
               std::to_string(group_len);
      }
      ++group;
      group_len = 0;
      continue;
    }
    int v = hex_value(c);
    if (v < 0) {
      // Positions are 1-based characters from the start of the whole text: in the braced form a
      // bad digit at body index 35 is reported at 1 + 35 + 1 = 37.
      return "invalid character '" + character_at(body, i) + "' at position " +
             std::to_string(offset + char_count(body.substr(0, i)) + 1) + ": expected a hexadecimal digit" +
             (hyphenated ? " or '-'" : "");
    }
    // A hyphen that comes too late shows up here: "67e55044010b..." has no hyphen after eight
    // digits, so its ninth digit fails for group 1.
    if (hyphenated && group_len == kGroupLengths[group]) {
      return "invalid group length in group " + std::to_string(group + 1) + ": expected " +
             std::to_string(kGroupLengths[group]) + " digits, found more";
    }
    // Even digits set the high nibble and odd digits OR in the low one; the group checks cap the
    // count at 32, so digit / 2 stays below 16.
    if (digit % 2 == 0) out[digit / 2] = static_cast<uint8_t>(v << 4);
    else out[digit / 2] |= static_cast<uint8_t>(v);
    ++digit;
    ++group_len;
  }
  // Catches a body with too few hyphens or a short last group, which the loop alone would accept.
  if (hyphenated && (group != 4 || group_len != kGroupLengths[4])) {
    return "invalid group count: expected 5 groups of 8-4-4-4-12 digits";
  }
  return {};
}

// Empty string on success, else the reason.
std::string read(std::string_view text, std::array<uint8_t, 16>& out) {
  // Chosen by byte length, while the length error reports characters, so an empty text gives
  // "found 0".
  switch (text.size()) {
    case 32:
    case 36:
      return read_body(text, 0, out);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return "invalid braced form: expected '{' followed by the hyphenated form and '}'";
      }
      return read_body(text.substr(1, 36), 1, out);
    case 45:
      // The prefix matches in any ASCII case, e.g. "URN:UUID:".
      if (!iequals_ascii(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
        return "invalid URN form: expected the prefix 'urn:uuid:' followed by the hyphenated form";
      }
      return read_body(text.substr(kUrnPrefix.size()), kUrnPrefix.size(), out);
    default:
      return "invalid length: expected 32, 36, 38 or 45 characters, found " +
             std::to_string(char_count(text));
  }
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  try {
    std::array<uint8_t, 16> bytes{};
    // Any reason at all means refusal; the reason text itself is dropped.
    if (!read(text, bytes).empty()) return std::nullopt;
    return Uuid(bytes);
  } catch (...) {  // only allocation of an error text can throw
    return std::nullopt;
  }
}

std::string Uuid::parse_error(std::string_view text) {
  std::array<uint8_t, 16> bytes{};
  return read(text, bytes);
}

Uuid Uuid::random_v4() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("could not get random bytes for a UUID");
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The low six bits are kept, so the first hex digit of byte 8 is always 8, 9, a or b.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives byte groups of 4-2-2-2-6, the 8-4-4-4-12 digit
    // layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace kolvi
