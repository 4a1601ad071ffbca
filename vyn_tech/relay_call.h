// One request and its reply over a short-lived secure WebSocket connection to the relay.
#pragma once
#include <string_view>

#include "base/json.h"
#include "settings.h"

namespace vyn {

// Runs one exchange in an event loop of its own on the calling thread. Every
// failure reaches the caller as an exception carrying the library's own text
// (empty for a reply that never came).
json relay_call(const json& msg, double timeout = 15, std::string_view url = RELAY_URL);

}  // namespace vyn
