/*
 * Decides whether the YubiKey must come before an owner action. The owner claim is read from the
 * token once, at construction; the relay's demand and the grant change later through setters. The
 * caller passes the time in, so no clock is read here.
 */
#include "vyn_tech/owner_state.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "vyn_tech/credential.h"

namespace vyn {

namespace {

bool owner_claim(const std::string& token) {
  if (token.empty()) return false;
  json claims = payload(token);
  auto it = claims.find("tier");
  return it != claims.end() && it->is_string() && it->get<std::string>() == "owner";
}

}  // namespace

OwnerState::OwnerState(const std::string& token) : owner_(owner_claim(token)) {}

void OwnerState::set_grant(std::string grant, double expires) {
  grant_ = std::move(grant);
  grant_exp_ = expires;
}

bool OwnerState::grant_usable(double now, double margin) const { return !grant_.empty() && grant_exp_ > now + margin; }

bool OwnerState::needs_key(double now, double margin) const {
  return owner_ && yk_required_ && !grant_usable(now, margin);
}

long long grant_lifetime(const json& reply) {
  auto it = reply.find("valid_secs");
  if (it == reply.end() || it->is_null()) return 3600;
  if (it->is_number()) {
    // Integers past 2^53 lose digits as doubles only far beyond the bound.
    const auto max = static_cast<double>(kMaxGrantSecs);
    return static_cast<long long>(std::clamp(std::trunc(it->get<double>()), -max, max));
  }
  // Parsing stops at the first character that is no digit, so "90.5" gives 90. Text without a
  // leading number, or too large for long long, throws and ends at the 3600 below.
  if (it->is_string()) {
    try {
      return std::clamp(std::stoll(text::strip(it->get<std::string>())), -kMaxGrantSecs, kMaxGrantSecs);
    } catch (const std::exception&) {
    }
  }
  return 3600;
}

}  // namespace vyn
