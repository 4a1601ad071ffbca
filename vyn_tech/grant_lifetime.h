// How long an owner grant from the relay lasts.
#pragma once
#include "base/json.h"

namespace vyn {

// The longest lifetime taken from a grant reply, either way: ten years.
inline constexpr long long kMaxGrantSecs = 10LL * 365 * 24 * 3600;

// The grant reply's "valid_secs" as whole seconds, cut toward zero and held
// within kMaxGrantSecs either way; 3600 when the reply gives none.
long long grant_lifetime(const json& reply);

}  // namespace vyn
