#include "base/text.h"

#include <gtest/gtest.h>

namespace t = vyn::text;

TEST(Text, DigitsOnlyKeepsEveryScriptsDigits) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"123-456 789 0", "1234567890"},
      {"abc", ""},
      {"\u0661\u0662\u0663x\u0664", "\u0661\u0662\u0663\u0664"},  // Arabic-Indic
      {"\u00b9\u00b2\u00b3", "\u00b9\u00b2\u00b3"},                // superscripts: Numeric_Type Digit
      {"\u00bd\u2160", ""},                                          // fractions and Roman numerals are not digits
      {"\xff" "1", "1"},                                             // a malformed byte is dropped
  };
  for (const auto& c : cases) EXPECT_EQ(t::digits_only(c.in), c.out) << c.in;
  EXPECT_EQ(t::length("\u0661\u0662x"), 3u);
}

TEST(Text, WhiteSpace) {
  EXPECT_EQ(t::strip("  \t Ann Lee \u00a0\n"), "Ann Lee");
  EXPECT_EQ(t::strip(" \u2003 "), "");
  EXPECT_EQ(t::remove_spaces(" a b\tc\u3000d\r\n"), "abcd");
}

TEST(Text, SliceCountsCharacters) {
  EXPECT_EQ(t::slice("\u0661\u0662\u0663\u0664", 1, 3), "\u0662\u0663");
  EXPECT_EQ(t::slice("ABCDEF", 4, 8), "EF");
  EXPECT_EQ(t::slice("ABCDEF", 8), "");
}
