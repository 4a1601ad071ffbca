// Placeholders for pieces that are being built on their own branches; removed
// when they land.
#include <stdexcept>

#include "relay_call.h"
#include "tech_app.h"

namespace vyn {

void open_session_window(TechApp&, std::string, json) {}

}  // namespace vyn
