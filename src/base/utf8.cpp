#include "base/utf8.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace kolvi {

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;       // overlong
    else if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;       // overlong
    else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs eight bytes at a time: pages and messages are mostly ASCII.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {

// The scalar value of the well-formed sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) noexcept {
  if (len == 1) return p[0];
  char32_t c = p[0] & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[k] & 0x3f);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = text.size();
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    if (len == 0 || !is_white_space(decode(bytes + i, len))) {
      begin = std::min(begin, i);
      end = i + step;
    }
    i += step;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace kolvi
