#include "base/utf8.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>

namespace kolvi {

namespace {

// What a lead byte starts: the sequence's length (0 for a byte that starts none) and the range
// of its second byte.
struct Lead {
  std::size_t len;
  unsigned char lo, hi;
};

constexpr Lead lead_of(unsigned char lead) noexcept {
  if (lead < 0x80) return {1, 0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // overlong
  if (lead == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // overlong
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t left = text.size() - i;
  if (p[0] < 0x80) return 1;
  const auto [len, lo, hi] = lead_of(p[0]);
  if (len == 0) return 0;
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

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (const std::size_t len = utf8_sequence_length(text, i); len != 0) {
    const char32_t c = decode(p + i, len);
    i += len;
    return c;
  }
  auto [len, lo, hi] = lead_of(p[i]);
  std::size_t j = i + 1;
  for (std::size_t k = 1; k < len && j < text.size(); ++k, ++j) {
    if (p[j] < lo || p[j] > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return std::nullopt;
}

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
