// Placeholders for pieces that are being built on their own branches; removed
// when they land.
#include <stdexcept>

#include "relay_call.h"
#include "tech_app.h"

namespace vyn {

json relay_call(const json&, double, std::string_view) { throw std::runtime_error("relay connection not built yet"); }
void open_session_window(TechApp&, std::string, json) {}
void TechApp::_check_update(std::shared_ptr<AppLink>) {}
void TechApp::install_update() {}

}  // namespace vyn
