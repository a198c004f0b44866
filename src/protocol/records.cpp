/*
 * Reads and writes the JSON used on the wire. JsonReader walks a text with one position, a nesting
 * depth and a budget of values. peek classifies the next token, the begin_ and next_ calls step
 * through objects and arrays while tracking where a comma is due, and each typed ValueReader
 * checks a token's type before consuming it, so errors name what was found and where. The writers
 * produce compact JSON with no spaces, and both sides share plain_run_end to pass over text that
 * needs no escape eight bytes at a time.
 */
#include "protocol/records.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace kolvi::protocol {
namespace {

// Bytes that need no care in a string: not a quotation mark, backslash, control character or
// byte of a multi-byte character.
constexpr auto kPlainByte = [] {
  // 0x7F counts as plain as well, so it is copied without an escape.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The end of the run of plain bytes from `from`: eight bytes at a time while it lasts.
size_t plain_run_end(std::string_view text, size_t from) noexcept {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  size_t i = from;
  // Handles whole 8-byte words only. The byte loop below finishes the tail, and on big-endian
  // hosts it also handles the word where a flag was found.
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The high bit of a byte is set for every byte below 0x20, quotation mark, backslash and
    // byte from 0x80; a borrow can flag more bytes, but only above one that is flagged rightly,
    // so the lowest flag is exact.
    const uint64_t quote = word ^ (ones * '"');
    const uint64_t slash = word ^ (ones * '\\');
    const uint64_t flagged = ((word - ones * 0x20) | (quote - ones) | (slash - ones) | word) & highs;
    if (flagged) {
      // Example on a little-endian host: with a quotation mark as the third byte of the word, the
      // lowest flag is bit 23, and 23 / 8 = 2 gives i + 2 as the run's end.
      if constexpr (std::endian::native == std::endian::little)
        return i + static_cast<size_t>(std::countr_zero(flagged)) / 8;
      // On a big-endian host the lowest bit belongs to the word's last byte, so the byte loop
      // finds the stop starting from i instead.
      break;
    }
    i += 8;
  }
  while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes; read_string passes only values up to 0x10FFFF that
// are not surrogates. Example: 0xE9 takes the two-byte branch, 0xC0 | 0x03 then 0x80 | 0x29,
// giving C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

namespace detail {
// Example: count_text("a list", 1) gives "a list with 1 element"; any other count takes the
// plural.
std::string count_text(std::string_view expected, size_t count) {
  return std::string(expected) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}
}  // namespace detail

void JsonReader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Classifies by the first byte only and consumes nothing but whitespace. A 't', 'f' or 'n' is
// checked to be a full literal only when it is read.
JsonReader::Next JsonReader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Next::End;
  switch (text_[pos_]) {
    case '{': return Next::Object;
    case '[': return Next::Array;
    case '"': return Next::String;
    case 't': return Next::True;
    case 'f': return Next::False;
    case 'n': return Next::Null;
    default: return (text_[pos_] == '-' || is_digit(text_[pos_])) ? Next::Number : Next::Invalid;
  }
}

void JsonReader::fail(std::string_view message) const {
  size_t line = 1, line_start = 0;
  const size_t end = std::min(pos_, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') ++line, line_start = i + 1;
  }
  throw Error(std::string(message) + " at line " + std::to_string(line) + " column " +
              std::to_string(end - line_start));
}

// End and Invalid get the same messages read_value gives. Any other token is consumed by
// describe_next so that the message can quote it.
void JsonReader::fail_invalid_type(std::string_view expected) {
  switch (peek()) {
    case Next::End: fail("EOF while parsing a value");
    case Next::Invalid: ++pos_; fail("expected value");
    default: break;
  }
  std::string found = describe_next();
  fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Consumes the value it describes. A string is re-escaped for quoting, and a number is parsed so
// the message can say integer or floating point and show its literal. For a container only the
// opening bracket is passed.
std::string JsonReader::describe_next() {
  switch (peek()) {
    case Next::Object: ++pos_; return "map";
    case Next::Array: ++pos_; return "sequence";
    case Next::String: {
      std::string s = read_string();
      std::string quoted;
      write_json_string(quoted, s);
      return "string " + quoted;
    }
    case Next::Number: {
      const size_t start = pos_;
      Json value = read_value();
      std::string literal(text_.substr(start, pos_ - start));
      return (value.is_number_float() ? "floating point `" : "integer `") + literal + "`";
    }
    case Next::True: read_bool(); return "boolean `true`";
    case Next::False: read_bool(); return "boolean `false`";
    case Next::Null: read_null(); return "null";
    default: return "value";
  }
}

// comma_due_ holds one flag per open level, indexed by depth, and a new level starts with no comma
// due. Past kMaxJsonDepth the read fails before any deeper text is looked at.
void JsonReader::enter() {
  if (++depth_ > kMaxJsonDepth) fail("recursion limit exceeded");
  comma_due_[depth_] = false;
}

// Expects peek to have returned Object; the opening brace is skipped without being checked.
void JsonReader::begin_object() {
  skip_ws();
  ++pos_;  // '{'
  enter();
}

void JsonReader::begin_array() {
  skip_ws();
  ++pos_;  // '['
  enter();
}

// Moves to the next element of the open container, or past its closing bracket, in which case it
// returns false and leaves the level. From the second element on, a comma is required first.
// Example: in [1,] the comma is taken and the ] after it fails with "trailing comma"; in [1 2] the
// 2 fails with "expected `,` or `]`".
bool JsonReader::next_in(char close, std::string_view eof) {
  skip_ws();
  if (pos_ >= text_.size()) fail(eof);
  if (text_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if (comma_due_[depth_]) {
    if (text_[pos_] != ',') {
      ++pos_;
      fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) fail(eof);
    if (text_[pos_] == close) {
      ++pos_;
      fail("trailing comma");
    }
  }
  comma_due_[depth_] = true;
  return true;
}

// On true the key is in `key` and the position sits just after the colon, ready for the member's
// value.
bool JsonReader::next_member(std::string& key) {
  constexpr std::string_view eof = "EOF while parsing an object";
  if (!next_in('}', eof)) return false;
  if (text_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  read_string(key);
  skip_ws();
  if (pos_ >= text_.size()) fail(eof);
  if (text_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
  }
  ++pos_;
  return true;
}

bool JsonReader::next_element() { return next_in(']', "EOF while parsing a list"); }

// A shortcut for a two-string array written with no spaces inside, no escapes and no bytes from
// 0x80, the shape write_header_pairs produces for plain text. Any other shape returns false having
// consumed only leading whitespace, so the caller can read the same text the long way. Example:
// ["Host","x"] gives Host and x and advances 12 bytes.
bool JsonReader::read_plain_pair(std::string& first, std::string& second) {
  skip_ws();
  // The long way enters one level for the array, so failing here too keeps the shortcut from
  // accepting what the depth limit would reject.
  if (depth_ + 1 > kMaxJsonDepth) return false;
  const size_t n = text_.size();
  size_t at = pos_;
  if (at + 2 > n || text_[at] != '[' || text_[at + 1] != '"') return false;
  const size_t first_begin = at + 2;
  const size_t first_end = plain_run_end(text_, first_begin);
  if (first_end + 3 > n || text_[first_end] != '"' || text_[first_end + 1] != ',' || text_[first_end + 2] != '"')
    return false;
  const size_t second_begin = first_end + 3;
  const size_t second_end = plain_run_end(text_, second_begin);
  if (second_end + 2 > n || text_[second_end] != '"' || text_[second_end + 1] != ']') return false;
  first.assign(text_.data() + first_begin, first_end - first_begin);
  second.assign(text_.data() + second_begin, second_end - second_begin);
  pos_ = second_end + 2;
  return true;
}

std::string JsonReader::read_string() {
  std::string out;
  read_string(out);
  return out;
}

// Expects the position at the opening quote, after any whitespace, and reuses the storage of
// `out`. Multi-byte characters are kept only when utf8_sequence_length accepts them.
void JsonReader::read_string(std::string& out) {
  skip_ws();
  ++pos_;  // opening quote
  out.clear();
  auto hex4 = [&]() -> uint32_t {
    // On a short escape the position is moved to the end of the text, so the error points at the
    // end of input.
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      fail("EOF while parsing a string");
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  };
  while (true) {
    // Copy the plain run in one go.
    const size_t run = plain_run_end(text_, pos_);
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        fail("invalid unicode code point");
      }
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = hex4();
        // A low surrogate seen on its own fails.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          const uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail("invalid escape");
    }
  }
}

bool JsonReader::read_bool() {
  skip_ws();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  // A misspelt literal: point at the first wrong byte.
  const std::string_view want = text_[pos_] == 't' ? "true" : "false";
  // Reached only after peek saw 't' or 'f'. The matching prefix is walked so that the error lands
  // one past the first wrong byte. Example: tru} stops at } and reports "expected ident" there,
  // while tru at the end of the text reports EOF.
  size_t k = 0;
  while (pos_ < text_.size() && k < want.size() && text_[pos_] == want[k]) ++pos_, ++k;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  ++pos_;
  fail("expected ident");
}

void JsonReader::read_null() {
  skip_ws();
  constexpr std::string_view want = "null";
  if (text_.substr(pos_, 4) == want) {
    pos_ += 4;
    return;
  }
  size_t k = 0;
  while (pos_ < text_.size() && k < want.size() && text_[pos_] == want[k]) ++pos_, ++k;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  ++pos_;
  fail("expected ident");
}

uint64_t JsonReader::read_unsigned(uint64_t max, std::string_view expected) {
  if (peek() != Next::Number) fail_invalid_type(expected);
  // The usual case, a short plain integer in range, without building a value; anything else
  // (a sign, a fraction, an exponent, too many digits, out of range) takes the long way, which
  // names the fault.
  size_t end = pos_;
  // A sum of up to 19 digits stays below 2^64, so v cannot overflow. Example with max 0xFF: 255
  // returns at once, while 256, -1 and 2.5 go to read_unsigned_slowly.
  uint64_t v = 0;
  if (text_[end] == '0') {
    ++end;
  } else {
    while (end < text_.size() && is_digit(text_[end]) && end - pos_ < 19) v = v * 10 + static_cast<uint64_t>(text_[end++] - '0');
  }
  const bool plain = end > pos_ && (end == text_.size() || (!is_digit(text_[end]) && text_[end] != '.' &&
                                                            text_[end] != 'e' && text_[end] != 'E'));
  if (plain && v <= max) {
    pos_ = end;
    return v;
  }
  return read_unsigned_slowly(max, expected);
}

// Parses the number fully and picks the message by its kind. An integer above max, or a negative
// one, gets "invalid value", and a number with a fraction or exponent gets "invalid type".
// Example: 256 read as u8 fails with invalid value: integer `256`, expected u8.
uint64_t JsonReader::read_unsigned_slowly(uint64_t max, std::string_view expected) {
  const size_t start = pos_;
  Json value = read_value();
  const std::string literal(text_.substr(start, pos_ - start));
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v <= max) return v;
    fail("invalid value: integer `" + literal + "`, expected " + std::string(expected));
  }
  if (value.is_number_integer()) {
    fail("invalid value: integer `" + literal + "`, expected " + std::string(expected));
  }
  fail("invalid type: floating point `" + literal + "`, expected " + std::string(expected));
}

// Each value read, nested ones included, uses one unit of values_left_, so a text holding too many
// values fails at the first value past the budget.
Json JsonReader::read_value() {
  const Next next = peek();
  if (next != Next::End && next != Next::Invalid) {
    if (values_left_ == 0) {
      ++pos_;
      fail("more than " + std::to_string(max_values_) + " values");
    }
    --values_left_;
  }
  switch (next) {
    case Next::End: fail("EOF while parsing a value");
    case Next::Invalid: ++pos_; fail("expected value");
    case Next::Null: read_null(); return nullptr;
    case Next::True:
    case Next::False: return read_bool();
    case Next::String: return read_string();
    case Next::Object: {
      begin_object();
      Json object = Json::object();
      std::string key;
      while (next_member(key)) object[key] = read_value();  // a repeated key keeps the last
      return object;
    }
    case Next::Array: {
      begin_array();
      Json array = Json::array();
      while (next_element()) array.push_back(read_value());
      return array;
    }
    case Next::Number: break;
  }
  // Checks the number grammar by hand before converting. A leading 0 takes no more digits, so in
  // 01 the number ends at 0 and the 1 is left for the caller to reject.
  const size_t start = pos_;
  bool negative = false, fraction = false;
  if (text_[pos_] == '-') negative = true, ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  } else {
    ++pos_;
    fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // An integer without fraction or exponent becomes uint64_t when non-negative and int64_t when
  // negative; one that does not fit falls through to double. Example: 18446744073709551616, one
  // past the uint64_t range, is kept as the double 1.8446744073709552e19.
  if (!fraction) {
    if (!negative) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) return u;
    } else {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(first, last, i);
      if (ec == std::errc() && p == last) return i;
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  // A value beyond double's range, such as 1e400, is rejected rather than stored as infinity.
  if (ec != std::errc() || p != last || !std::isfinite(d)) fail("number out of range");
  return d;
}

// Walks containers member by member without building a Json tree; scalars still go through
// read_value.
void JsonReader::skip_value() {
  switch (peek()) {
    case Next::Object: {
      begin_object();
      std::string key;
      while (next_member(key)) skip_value();
      return;
    }
    case Next::Array: {
      begin_array();
      while (next_element()) skip_value();
      return;
    }
    default: (void)read_value();
  }
}

// The whole text must be one value with only whitespace after it, and max_values bounds how many
// values it may hold.
Json read_json(std::string_view json, std::size_t max_values) {
  JsonReader in(json, max_values);
  Json out = in.read_value();
  in.finish();
  return out;
}

// Checks the same grammar without keeping the result.
void check_json(std::string_view json) {
  JsonReader in(json);
  in.skip_value();
  in.finish();
}

void JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) {
    ++pos_;
    fail("trailing characters");
  }
}

void ValueReader<std::string>::read(JsonReader& in, std::string& out) {
  if (in.peek() != JsonReader::Next::String) in.fail_invalid_type("a string");
  in.read_string(out);
}

void ValueReader<bool>::read(JsonReader& in, bool& out) {
  const auto next = in.peek();
  if (next != JsonReader::Next::True && next != JsonReader::Next::False) {
    in.fail_invalid_type("a boolean");
  }
  out = in.read_bool();
}

// The bound and the type name for messages go to read_unsigned, and the cast cannot truncate
// because the value was already checked against 0xFF.
void ValueReader<uint8_t>::read(JsonReader& in, uint8_t& out) {
  out = static_cast<uint8_t>(in.read_unsigned(0xFF, "u8"));
}
void ValueReader<uint16_t>::read(JsonReader& in, uint16_t& out) {
  out = static_cast<uint16_t>(in.read_unsigned(0xFFFF, "u16"));
}
void ValueReader<uint64_t>::read(JsonReader& in, uint64_t& out) {
  out = in.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64");
}

void ValueReader<Uuid>::read(JsonReader& in, Uuid& out) {
  if (in.peek() != JsonReader::Next::String) in.fail_invalid_type("a formatted UUID string");
  const std::string text = in.read_string();
  auto id = Uuid::parse(text);
  // The string has been read in full before parsing, so the error's position lies just past its
  // closing quote.
  if (!id) in.fail("UUID parsing failed: " + Uuid::parse_error(text));
  out = *id;
}

// Tries the plain shortcut first. Otherwise both elements must be strings, and a longer array is
// read to its end so the message gives its true length: ["a","b","c","d"] fails with invalid
// length 4, and ["a"] with invalid length 1.
void ValueReader<std::pair<std::string, std::string>>::read(
    JsonReader& in, std::pair<std::string, std::string>& out) {
  if (in.read_plain_pair(out.first, out.second)) return;
  constexpr std::string_view expected = "a tuple of size 2";
  if (in.peek() != JsonReader::Next::Array) in.fail_invalid_type(expected);
  in.begin_array();
  size_t found = 0;
  for (std::string* part : {&out.first, &out.second}) {
    if (!in.next_element()) {
      in.fail("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
    }
    ValueReader<std::string>::read(in, *part);
    ++found;
  }
  if (in.next_element()) {
    in.skip_value();
    found = 3;
    while (in.next_element()) in.skip_value(), ++found;
    in.fail("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
  }
}

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Text that needs no escape goes in whole runs: header values are mostly such text.
    const size_t run = plain_run_end(text, i);
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = utf8_sequence_length(text, i);
      // A byte that starts no valid sequence becomes U+FFFD on its own, and the scan goes on at
      // the next byte.
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void write_json_value(std::string& out, const Json& value) {
  // 32 bytes hold any int64_t, any uint64_t or the shortest round-trip form of a double. The
  // longest of these, such as -2.2250738585072014e-308, is 24 characters.
  char buf[32];
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    // Kinds with no JSON form are written as null.
    case Json::value_t::binary: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // JSON has no infinity or NaN, so these are written as null.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // Without a precision, to_chars writes the shortest text that reads back to the same double,
      // so 0.1 stays 0.1 and 1e100 becomes 1e+100.
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::string: write_json_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_json_value(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Members go out in the object's iteration order, with no spaces between tokens.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_json_string(out, it.key());
        out += ':';
        write_json_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Writes [[name,value],...] with no spaces, the shape read_plain_pair takes in one step when a
// pair holds only plain text; an empty list gives [].
void write_header_pairs(std::string& out, const HeaderPairs& headers) {
  out += '[';
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ',';
    first = false;
    out += '[';
    write_json_string(out, name);
    out += ',';
    write_json_string(out, value);
    out += ']';
  }
  out += ']';
}

}  // namespace kolvi::protocol
