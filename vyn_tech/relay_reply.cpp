/*
 * Looks fields up only after checking for an object, so a missing field yields an empty type or
 * the fallback; a null message counts as missing.
 */
#include "relay_reply.h"

namespace vyn {

std::string reply_type(const json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("type");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string reply_message(const json& reply, std::string_view fallback) {
  if (reply.is_object()) {
    auto it = reply.find("message");
    if (it != reply.end() && !it->is_null()) return text_of(*it);
  }
  return std::string(fallback);
}

}  // namespace vyn
