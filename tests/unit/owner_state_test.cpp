/*
 * Tables of cases pin down when a token counts as the owner's, when the key must be asked for, and
 * how many seconds a grant is taken to last. The first two go through an OwnerState built from a
 * token and then given the key requirement and a grant; the third calls grant_lifetime on parsed
 * replies. The current time is passed in as a number, so no result depends on the real clock.
 */
#include "vyn_tech/owner_state.h"

#include <gtest/gtest.h>

namespace {
using vyn::grant_lifetime;
using vyn::json;
using vyn::kMaxGrantSecs;
using vyn::kOwnerActionMargin;
using vyn::kReloadMargin;
using vyn::OwnerState;

const char* kOwner = "h.eyJ0aWVyIjoib3duZXIifQ.s";  // claims {"tier":"owner"}

TEST(OwnerState, OnlyATierClaimOfExactlyOwnerIsTheOwner) {
  // Near misses must give false and not throw: another case, an array holding the right word,
  // claims that are no object, and text that does not decode.
  const std::pair<const char*, bool> cases[] = {
      {kOwner, true},
      {"h.eyJ0aWVyIjoib3duZXIifQ", true},  // no signature part
      {"", false},
      {"h.eyJ0aWVyIjoidGVjaCJ9.s", false},      // {"tier":"tech"}
      {"h.eyJ0aWVyIjoiT3duZXIifQ.s", false},    // {"tier":"Owner"}
      {"h.eyJ0aWVyIjpbIm93bmVyIl19.s", false},  // {"tier":["owner"]}
      {"h.eyJzdWIiOiJ4In0.s", false},           // {"sub":"x"}
      {"h.WyJvd25lciJd.s", false},              // ["owner"]
      {"eyJ0aWVyIjoib3duZXIifQ", false},        // the claims must be the second part
      {"h.not base64!.s", false},
  };
  for (const auto& [token, owner] : cases) EXPECT_EQ(OwnerState(token).is_owner(), owner) << token;
}

// The one rule behind an owner action (30 s margin) and the list's reload (none).
TEST(OwnerState, TheKeyComesFirstUnlessAGrantOutlastsTheMargin) {
  const double now = 1'800'000'000.0;
  struct Case {
    bool owner, required;
    const char* grant;
    double left;  // grant_exp - now
    double margin;
    bool needs_key;
  };
  const Case cases[] = {
      {false, true, "", 0, kOwnerActionMargin, false},  // not the owner: never asked
      {true, false, "", 0, kOwnerActionMargin, false},  // the relay does not ask
      {true, true, "", 0, kOwnerActionMargin, true},
      {true, true, "", 3600, kOwnerActionMargin, true},  // no grant text, whatever its time
      {true, true, "g", 31, kOwnerActionMargin, false},
      {true, true, "g", 30, kOwnerActionMargin, true},  // 30 s or less left counts as gone
      {true, true, "g", 20, kOwnerActionMargin, true},
      {true, true, "g", 20, kReloadMargin, false},  // the reload takes any unexpired grant
      {true, true, "g", 0.5, kReloadMargin, false},
      {true, true, "g", 0, kReloadMargin, true},
      {true, true, "g", -5, kReloadMargin, true},
  };
  for (const auto& c : cases) {
    OwnerState s(c.owner ? kOwner : "");
    s.set_yk_required(c.required);
    s.set_grant(c.grant, now + c.left);
    EXPECT_EQ(s.needs_key(now, c.margin), c.needs_key)
        << c.owner << c.required << " '" << c.grant << "' " << c.left << " margin " << c.margin;
    // Usability depends on the grant alone, so it is checked for rows without an owner or a
    // requirement too. The comparison is strict: 31 s left beats a margin of 30, exactly 30 does
    // not.
    EXPECT_EQ(s.grant_usable(now, c.margin), *c.grant && c.left > c.margin) << c.left << " margin " << c.margin;
  }
}

TEST(GrantLifetime, WholeSecondsHeldWithinTenYears) {
  EXPECT_EQ(kMaxGrantSecs, 315360000);
  struct Case {
    const char* reply;
    long long secs;
  };
  // A missing, null or unreadable value falls back to 3600, while a readable one is cut to whole
  // seconds (600.9 gives 600) and held within the limit on both sides. The huge integers go past
  // what 64 bits can hold, so a conversion before the clamp could overflow or change sign.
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
