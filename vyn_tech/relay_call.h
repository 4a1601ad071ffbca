// One request and one reply over a connection of their own.
#pragma once
#include <string_view>

#include "base/json.h"

namespace vyn {

// Runs on the calling (worker) thread in an event loop made for this one
// exchange. The opening and the wait for the reply are each bounded by
// timeout seconds. Every failure is thrown as an exception whose what() is
// the failure's own text; a reply that does not come in time is an error with
// an empty text.
json relay_call(const json& msg, double timeout, std::string_view url);

}  // namespace vyn
