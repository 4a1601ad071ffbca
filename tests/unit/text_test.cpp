#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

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
      {"\u00b9\u00b2\u00b3", "\u00b9\u00b2\u00b3"},               // superscripts: Numeric_Type Digit
      {"\u00bd\u2160", ""},                                       // fractions and Roman numerals are not digits
      {"\xff"
       "1",
       "1"},  // a malformed byte is dropped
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

TEST(Text, LocalTimeShowsEveryTimeTheCLibraryCanAndRefusesTheRest) {
  setenv("TZ", "UTC", 1);
  tzset();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double t;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {1772701620, "2026-03-05 09:07"},
      {0, "1970-01-01 00:00"},
      {-1.5, "1969-12-31 23:59"},                       // cut toward zero
      {67767976233532770.0, "2147483647-12-31 23:59"},  // the last year that fits an int
      {67767976233532800.0, std::nullopt},              // the year after
      {67768036191676800.0, std::nullopt},              // the year after the last tm_year
      {9.2e18, std::nullopt},                           // a time_t, but no year of an int
      {9223372036854775808.0, std::nullopt},            // 2^63: past time_t
      {-9223372036854775808.0, std::nullopt},           // time_t's lowest
      {-9.3e18, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(t::local_time(c.t, "%Y-%m-%d %H:%M"), c.shown) << c.t;
}
