// How the console reads a relay reply: by its type, with its message for the technician.
#pragma once
#include <string>
#include <string_view>

#include "base/json.h"

namespace vyn {

// The reply's "type" text; empty when the reply is not an object or has none.
std::string reply_type(const json& reply);
// The reply's "message" as text, or fallback when it has none.
std::string reply_message(const json& reply, std::string_view fallback);

}  // namespace vyn
