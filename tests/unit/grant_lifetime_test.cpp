/*
 * Feeds parsed JSON replies to grant_lifetime and compares the seconds it reads from valid_secs.
 */
#include "vyn_tech/grant_lifetime.h"

#include <gtest/gtest.h>

namespace {
using vyn::grant_lifetime;
using vyn::json;
using vyn::kMaxGrantSecs;

TEST(GrantLifetime, WholeSecondsHeldWithinTenYears) {
  EXPECT_EQ(kMaxGrantSecs, 315360000);
  struct Case {
    const char* reply;
    long long secs;
  };
  // A missing, null or unreadable value gives 3600. Fractions are cut off, so 600.9 gives 600, and
  // numbers written as text count too. Beyond the bound the result is clamped on both sides, even
  // for integers too long for 64 bits, which must not wrap round.
  const Case cases[] = {
      {R"({})", 3600},
      {R"({"valid_secs": null})", 3600},
      {R"({"valid_secs": 600})", 600},
      {R"({"valid_secs": 600.9})", 600},
      {R"({"valid_secs": -5})", -5},
      {R"({"valid_secs": " 42 "})", 42},
      {R"({"valid_secs": "soon"})", 3600},
      {R"({"valid_secs": 315360000})", kMaxGrantSecs},
      {R"({"valid_secs": 315360001})", kMaxGrantSecs},
      {R"({"valid_secs": 1e30})", kMaxGrantSecs},
      {R"({"valid_secs": -1e30})", -kMaxGrantSecs},
      {R"({"valid_secs": 9223372036854775807})", kMaxGrantSecs},
      {R"({"valid_secs": 18446744073709551615})", kMaxGrantSecs},
      {R"({"valid_secs": 100000000000000000000000000000})", kMaxGrantSecs},
      {R"({"valid_secs": "9223372036854775807"})", kMaxGrantSecs},
  };
  for (const auto& c : cases) EXPECT_EQ(grant_lifetime(json::parse(c.reply)), c.secs) << c.reply;
}

}  // namespace
