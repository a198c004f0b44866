#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kolvi {
namespace {

TEST(Utf8, Validation) {
  struct U {
    std::string_view bytes;
    bool valid;
  };
  const U cases[] = {
      {"", true},
      {"plain ascii, long enough for the fast path", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
      {"\xed\x9f\xbf", true},           // U+D7FF
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xf0\x80\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                  // lone continuation
      {"abc\xc3", false},               // cut sequence
      {"abcdefgh\xe2\x82", false},
      {"\xe2\x28\xa1", false},          // bad continuation
      {"windows-1252 caf\xe9!", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, SequenceLengthAtAnOffset) {
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82";
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);   // a continuation byte
  EXPECT_EQ(utf8_sequence_length(text, 10), 0u);  // cut at the end
}

// Each step gives a scalar value, or none for one maximal ill-formed part, which it skips whole.
TEST(Utf8, DecodesStepByStep) {
  const struct {
    std::string_view text;
    std::vector<std::pair<long, std::size_t>> steps;  // value (-1: none) and where `i` lands
  } cases[] = {
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {{'a', 1}, {0xe9, 3}, {0x20ac, 6}, {0x1f600, 10}}},
      {"\x80x", {{-1, 1}, {'x', 2}}},                    // lone continuation
      {"\xe2\x82x", {{-1, 2}, {'x', 3}}},                // cut by another character
      {"ab\xf0\x9f\x98", {{'a', 1}, {'b', 2}, {-1, 5}}},   // cut at the end
      {"\xe0\x80\xaf", {{-1, 1}, {-1, 2}, {-1, 3}}},      // overlong: the lead alone
      {"\xed\xa0\x80", {{-1, 1}, {-1, 2}, {-1, 3}}},      // surrogate
      {"\xf4\x8f\xbf\xbf\xf4\x90", {{0x10ffff, 4}, {-1, 5}, {-1, 6}}},
      {"\xff\xc0\xaf", {{-1, 1}, {-1, 2}, {-1, 3}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<long, std::size_t>> steps;
    for (std::size_t i = 0; i < c.text.size();) {
      const auto value = decode_utf8(c.text, i);
      steps.emplace_back(value ? static_cast<long>(*value) : -1, i);
    }
    EXPECT_EQ(steps, c.steps) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {" \t\r\n\v\f", ""},
      {"\xc2\xa0", ""},                                  // no-break space
      {"\xe3\x80\x80", ""},                              // ideographic space
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", ""},
      {"\xe2\x80\x80 a b \xe2\x80\x89", "a b"},
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},               // zero width space is not white space
      {"\xe1\xa0\x8e", "\xe1\xa0\x8e"},               // nor the Mongolian vowel separator
      {" \xa0 ", "\xa0"},                                  // a lone byte is not a character of any kind
      {"\xc2", "\xc2"},
      {" x\xe3\x80", "x\xe3\x80"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace kolvi
