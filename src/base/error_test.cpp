/*
 * Checks how the debug form lays out causes, the order Error::wrap gives a chain, and that
 * Rejected prints as its bare message.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kolvi {
namespace {

TEST(ErrorReport, FormatsTheChainOfCauses) {
  struct Case {
    Error error;
    const char* expected;
  };
  // The last case shows both rules at once: a multi-line cause under a label continues seven
  // spaces in, so "b" sits under "a".
  const Case cases[] = {
      {Error("The pairing expired. Run kolvi login again."),
       "The pairing expired. Run kolvi login again."},
      {Error("Could not bind the local preview gateway", {"Address already in use (os error 98)"}),
       "Could not bind the local preview gateway\n\nCaused by:\n    Address already in use (os error 98)"},
      {Error("top", {"first", "second", "third"}),
       "top\n\nCaused by:\n    0: first\n    1: second\n    2: third"},
      {Error("top", {"line one\nline two"}), "top\n\nCaused by:\n    line one\n    line two"},
      {Error("top", {"a\nb", "c"}), "top\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_debug_form(c.error), c.expected);
}

TEST(ErrorReport, NumbersPastNineStayRightAligned) {
  // Eleven causes push the index to two digits, and the %5zu field keeps "9" and "10" ending in
  // the same column.
  std::vector<std::string> causes(11, "x");
  auto text = error_debug_form(Error("top", causes));
  EXPECT_NE(text.find("\n    9: x\n   10: x"), std::string::npos) << text;
}

TEST(ErrorWrap, PutsTheInnerErrorFirstAndKeepsItsChain) {
  Error inner("inner", {"root"});
  Error outer = Error::wrap("outer", inner);
  EXPECT_EQ(outer.message(), "outer");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"inner", "root"}));

  // A plain std::exception has no chain, so its what() becomes the only cause.
  Error from_std = Error::wrap("ctx", std::runtime_error("boom"));
  EXPECT_EQ(from_std.causes(), (std::vector<std::string>{"boom"}));
}

TEST(Rejected, PrintsAsItsMessageAndKeepsTheStatus) {
  Rejected r(402, "Upgrade your plan");
  EXPECT_STREQ(r.what(), "Upgrade your plan");
  EXPECT_EQ(r.status(), 402);
  // Rejected has no causes, so its debug form is its message alone.
  EXPECT_EQ(error_debug_form(r), "Upgrade your plan");
}

}  // namespace
}  // namespace kolvi
