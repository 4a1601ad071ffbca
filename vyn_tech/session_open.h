// Opening a session: its window on the UI thread, its connection on a thread of its own.
#pragma once
#include <memory>
#include <string>

#include "base/json.h"
#include "base/tk.h"
#include "vyn_tech/app_link.h"

namespace vyn {

// UI thread. The caller keeps no reference to the window; the session reaches
// the main window through link and connects to link's relay.
void open_session_window(tk::Interp& tk, const std::shared_ptr<AppLink>& link, std::string title, json first_msg);

}  // namespace vyn
