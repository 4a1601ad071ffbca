// Keeps the agent's notification-area icon on the taskbar rather than in the
// overflow: marks the console user's NotifyIconSettings entries of exe_name as
// promoted. Never throws; unexpected errors go to log when it is given.
#pragma once
#include <string>

#include "vyn_winsvc/tray_logic.h"

namespace vyn_winsvc {

void promote_tray_icon(const std::wstring& exe_name, const TextFn& log = nullptr);

// The same for the user whose SID text is given (none when it is empty).
void promote_tray_icon_for(const std::wstring& sid, const std::wstring& exe_name, const TextFn& log = nullptr);

}  // namespace vyn_winsvc
