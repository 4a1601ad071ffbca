// The customer agent's notification-area icon. It runs its own hidden window
// and message loop on a detached "tray" thread; other threads only store the
// new state and post one message to that window.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "vyn_winsvc/tray_logic.h"

namespace vyn_winsvc {

class Tray {
 public:
  // on_menu gets "help" or "disconnect"; log gets the tray's own messages. Both
  // run on the tray thread. Returns at once, before the window exists.
  Tray(std::wstring icon_path, TextFn on_menu, TextFn log);

  // From any thread. None or an empty text: no technician is connected.
  void set_session(std::optional<std::wstring> tech);
  // From any thread. None and the empty text both clear the company.
  void set_company(std::optional<std::wstring> company);

  // The hidden window, or null until the tray thread has made it.
  HWND hwnd() const;

  struct Impl;

 private:
  // Shared with the tray thread, which outlives any Tray object.
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyn_winsvc
