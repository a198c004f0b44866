#pragma once
// ASCII letters and their case, for protocol text (schemes, tag names, policy directives): only
// A-Z and a-z count as letters, so bytes of other scripts are never folded or taken for them.
#include <cstddef>
#include <string_view>

namespace kolvi {

// Takes an int so that a parser's end-of-input value (-1) is simply no letter.
constexpr bool is_ascii_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether the two are equal, ignoring the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix`, ignoring the case of ASCII letters.
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace kolvi
