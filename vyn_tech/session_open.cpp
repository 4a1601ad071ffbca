// A session: its window on the UI thread, its connection on a thread of its own.
#include "session_net.h"
#include "session_window.h"
#include "tech_app.h"

namespace vyn {

void open_session_window(TechApp& app, std::string title, json first_msg) {
  auto net = std::make_shared<SessionNet>(app.link(), app.relay_url());
  SessionWindow::open(app, std::move(title), std::move(first_msg), std::move(net));
}

}  // namespace vyn
