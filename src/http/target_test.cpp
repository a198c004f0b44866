/*
 * Checks form_value against a table of queries that all ask for "code": the first match wins, a
 * bare key gives "", names are decoded before matching, and a bad escape stays literal.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace kolvi::http {
namespace {

TEST(FormValue, ReadsTheFirstPairByItsDecodedName) {
  struct Case {
    const char* query;
    std::optional<std::string> code;
  } cases[] = {
      {"code=abc", "abc"},         {"x=1&code=a&code=b", "a"}, {"code=", ""},       {"code", ""},
      {"codes=1", std::nullopt},   {"", std::nullopt},         {"c%6Fde=a+b%2F", "a b/"},
      {"&&code=%zz", "%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_value(c.query, "code"), c.code) << c.query;
}

}  // namespace
}  // namespace kolvi::http
