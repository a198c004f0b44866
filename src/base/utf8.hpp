#pragma once
// UTF-8 checks and decoding over raw bytes, for text that comes from outside (headers, URLs,
// arguments, records) and must be refused or shown without being trusted.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kolvi {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[i]`, or 0 when none
// does: overlong forms, surrogates, values past U+10FFFF and cut sequences are not well formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the sequence that starts at `text[i]` and moves `i` past it. A sequence that is not
// well formed gives none, and `i` then moves past its maximal ill-formed part: the lead byte and
// the following bytes that could still have continued it (one byte at least), which is what
// one U+FFFD stands for when such text is shown.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) noexcept;

// Unicode's White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

// `text` without the White_Space characters at either end. Bytes that are not well-formed UTF-8
// count as other characters.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kolvi
