#pragma once
#include <cstddef>
#include <string_view>

namespace kolvi {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `text[i]`, or 0 when none
// does: overlong forms, surrogates, values past U+10FFFF and cut sequences are not well formed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kolvi
