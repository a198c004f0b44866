/*
 * Checks UUID reading and writing: every accepted form of one id yields the same canonical text,
 * each refused text gives its exact reason, random v4 ids carry their version and variant digits,
 * and ordering follows the bytes.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kolvi {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryFormInEitherCase) {
  // The same id in every form, with mixed case inside the braced form and in the URN prefix.
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10b1-426F-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
      "Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    auto id = Uuid::parse(form);
    // On failure the message also shows the reason parse_error gives.
    ASSERT_TRUE(id) << form << ": " << Uuid::parse_error(form);
    EXPECT_EQ(id->to_string(), kCanonical) << form;
    EXPECT_EQ(Uuid::parse_error(form), "") << form;
  }
  // The first and last bytes show the digits are packed in text order, high nibble first.
  EXPECT_EQ(Uuid::parse(forms[0])->bytes()[0], 0x67);
  EXPECT_EQ(Uuid::parse(forms[0])->bytes()[15], 0xc8);
}

TEST(Uuid, RefusesOtherTextsWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Reasons are compared verbatim. A length error counts characters; positions are 1-based within
  // the whole text, so a brace or URN prefix shifts them; a hyphen in the 32-digit form is a plain
  // invalid character without the "or '-'" ending; a 36-character body with no hyphens fails on
  // group 1's ninth digit; and a two-byte UTF-8 character is reported whole, at its character
  // position.
  const Case cases[] = {
      {"", "invalid length: expected 32, 36, 38 or 45 characters, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected 32, 36, 38 or 45 characters, found 35"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character 'g' at position 36: expected a hexadecimal digit or '-'"},
      {"67e5504410b1426f9247bb680e5fe0c-", "invalid character '-' at position 32: expected a hexadecimal digit"},
      {"67e55044x10b1-426f-9247-bb680e5fe0c8",
       "invalid character 'x' at position 9: expected a hexadecimal digit or '-'"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 1: expected 8 digits, found 7"},
      {"67e55044-10b14-26f-9247-bb680e5fe0c8", "invalid group length in group 2: expected 4 digits, found more"},
      {"67e55044-10b1-426f-9247-bb68-e5fe0c8", "invalid group count: expected 5 groups of 8-4-4-4-12 digits"},
      {"67e55044010b10426f092470bb680e5fe0c8", "invalid group length in group 1: expected 8 digits, found more"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
       "invalid braced form: expected '{' followed by the hyphenated form and '}'"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cz}",
       "invalid character 'z' at position 37: expected a hexadecimal digit or '-'"},
      {"urn:uuud:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid URN form: expected the prefix 'urn:uuid:' followed by the hyphenated form"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8xxxx",
       "invalid group length in group 1: expected 8 digits, found more"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9",
       "invalid character '\xc3\xa9' at position 35: expected a hexadecimal digit or '-'"},
      {"67e55044-10b1-426f-9247-bb680e5f\xc3\xa9\xc3\xa9",
       "invalid character '\xc3\xa9' at position 33: expected a hexadecimal digit or '-'"},
  };
  for (const auto& c : cases) {
    // parse and parse_error must agree: no id and a non-empty reason.
    EXPECT_FALSE(Uuid::parse(c.text)) << c.text;
    EXPECT_EQ(Uuid::parse_error(c.text), c.reason) << c.text;
  }
}

TEST(Uuid, RandomV4CarriesVersionAndVariant) {
  std::set<std::string> seen;
  // 64 draws; any repeat among them shrinks the set and fails the size check after the loop.
  for (int i = 0; i < 64; ++i) {
    std::string text = Uuid::random_v4().to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the first digit of byte 6, the version nibble.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 is the first digit of byte 8, whose top bits the variant fixes.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(Uuid::parse(text)->to_string(), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, OrdersAndComparesByBytes) {
  auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  // The simple form compares and orders against hyphenated ones, since only the bytes count.
  auto b = *Uuid::parse("00000000000000000000000000000002");
  EXPECT_LT(a, b);
  EXPECT_EQ(a, *Uuid::parse("{00000000-0000-0000-0000-000000000001}"));
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace kolvi
