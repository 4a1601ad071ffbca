#include "grant_lifetime.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace vyn {

long long grant_lifetime(const json& reply) {
  auto it = reply.find("valid_secs");
  if (it == reply.end() || it->is_null()) return 3600;
  if (it->is_number()) {
    // Integers past 2^53 lose digits as doubles only far beyond the bound.
    const auto max = static_cast<double>(kMaxGrantSecs);
    return static_cast<long long>(std::clamp(std::trunc(it->get<double>()), -max, max));
  }
  if (it->is_string()) {
    try {
      return std::clamp(std::stoll(text::strip(it->get<std::string>())), -kMaxGrantSecs, kMaxGrantSecs);
    } catch (const std::exception&) {
    }
  }
  return 3600;
}

}  // namespace vyn
