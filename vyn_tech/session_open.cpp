/*
 * Joins the two halves of a session: a network object for the link's relay, handed over to its new
 * window.
 */
#include "vyn_tech/session_open.h"

#include "vyn_tech/session_net.h"
#include "vyn_tech/session_window.h"

namespace vyn {

void open_session_window(tk::Interp& tk, const std::shared_ptr<AppLink>& link, std::string title, json first_msg) {
  auto net = std::make_shared<SessionNet>(link, link->relay_url());
  SessionWindow::open(tk, std::move(title), std::move(first_msg), std::move(net));
}

}  // namespace vyn
