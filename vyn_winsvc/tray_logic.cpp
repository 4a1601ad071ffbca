/*
 * Turns a locked snapshot of the session and company into tooltip text and menu items, and answers
 * the tray window's messages through the shell interface. Setters only store state; the icon
 * changes once an update message reaches _wndproc, which calls _update. The added flag links the
 * paths: while it is false, updates and timer ticks go through _add, so a failed add is tried
 * again on a later message.
 */
#include "vyn_winsvc/tray_logic.h"

#include <exception>

#include "vyn_winsvc/error_text.h"

namespace vyn_winsvc {

namespace {
bool connected(const TraySnapshot& s) { return s.tech && !s.tech->empty(); }
}  // namespace

void TrayState::set_tech(std::optional<std::wstring> tech) {
  std::lock_guard lock(mutex_);
  s_.tech = std::move(tech);
}

void TrayState::set_company(std::optional<std::wstring> company) {
  std::lock_guard lock(mutex_);
  // None is stored as empty text, so tray_tip needs only one test for a missing company.
  s_.company = company.value_or(L"");
}

TraySnapshot TrayState::get() const {
  std::lock_guard lock(mutex_);
  return s_;
}

std::wstring tray_tip(const TraySnapshot& s) {
  std::wstring tip = L"Quillmoren VYN Client - ";
  if (connected(s)) {
    tip += *s.tech + L" is connected";
  } else {
    tip += L"unattended access is on";
    if (!s.company.empty()) tip += L" (" + s.company + L")";
  }
  // A 130-unit tip is cut to 127, or to 126 when the unit left at the end is a high surrogate.
  if (tip.size() > TRAY_TIP_MAX) {
    tip.resize(TRAY_TIP_MAX);
    // Never leave half of a UTF-16 surrogate pair at the end.
    if constexpr (sizeof(wchar_t) == 2) {
      if (tip.back() >= 0xD800 && tip.back() <= 0xDBFF) tip.pop_back();
    }
  }
  return tip;
}

std::vector<MenuItem> tray_menu_items(const TraySnapshot& s) {
  std::vector<MenuItem> items{{MenuItem::greyed, 0, tray_tip(s)}, {MenuItem::separator, 0, L""}};
  if (connected(s)) items.push_back({MenuItem::command, ID_DISCONNECT, L"Disconnect technician"});
  items.push_back({MenuItem::command, ID_HELP, L"Get help now (show a code)"});
  return items;
}

TrayCore::TrayCore(TrayShell& shell, TextFn on_menu, TextFn log)
    : shell_(shell), on_menu_(std::move(on_menu)), log_(std::move(log)) {}

void TrayCore::log(const std::string& text) const {
  if (log_) log_(text);
}

void TrayCore::start_failed(const std::exception& e) const {
  log("Tray icon could not start: " + error_kind(e) + ": " + e.what());
}

std::wstring TrayCore::_tip() const { return tray_tip(state.get()); }

TrayCore::NotifyData TrayCore::_nid() {
  if (!hicon_) {
    // The file is read once; after a stock icon it is not tried again.
    TrayShell::Icon icon = shell_.load_file_icon();
    if (!icon) icon = shell_.load_stock_icon();
    hicon_ = icon;
  }
  return {hicon_, _tip()};
}

void TrayCore::_add() {
  try {
    NotifyData d = _nid();
    added = shell_.notify(true, d.icon, d.tip);
    if (!added) {
      // The shell may hold the icon still (a failed modify, or an add that went
      // through though it was reported as failed), and then refuses every add
      // as a duplicate: delete it by its id and add it again, once.
      shell_.remove();
      added = shell_.notify(true, d.icon, d.tip);
    }
  } catch (const std::exception&) {
    // Loading the stock icon can throw; hicon_ is then still null, so the next attempt loads
    // again.
    added = false;
  }
}

void TrayCore::_update() {
  if (!added) {
    _add();
    return;
  }
  try {
    NotifyData d = _nid();
    // A refused modify is not repeated here. Clearing added makes the next timer tick or update
    // take the _add path.
    if (!shell_.notify(false, d.icon, d.tip)) added = false;
  } catch (const std::exception&) {
    added = false;
  }
}

void TrayCore::_menu() { shell_.show_menu(tray_menu_items(state.get())); }

std::intptr_t TrayCore::_wndproc(void* hwnd, unsigned m, std::uintptr_t wp, std::intptr_t lp) {
  if (m == WM_TRAY) {
    if (lp == msg::rbutton_up || lp == msg::lbutton_up || lp == msg::context_menu) _menu();
    return 0;
  }
  if (m == WM_TRAY_UPDATE) {
    _update();
    return 0;
  }
  // Zero means no message number has been set; without that test, message 0 (msg::null) would
  // match and add the icon again.
  if (taskbar_created != 0 && m == taskbar_created) {
    added = false;
    _add();
    return 0;
  }
  if (m == msg::command) {
    // The low 16 bits hold the item's id: 0x000103E9 gives 0x03E9, or 1001, which is ID_HELP.
    // Other ids leave cmd null and are ignored.
    const unsigned id = wp & 0xFFFF;
    const char* cmd = id == ID_HELP ? "help" : id == ID_DISCONNECT ? "disconnect" : nullptr;
    if (cmd && on_menu_) {
      try {
        on_menu_(cmd);
      } catch (const std::exception& e) {
        log(std::string("Tray menu: ") + e.what());
      } catch (...) {
        log("Tray menu: unknown error");
      }
    }
    return 0;
  }
  if (m == msg::timer) {
    if (!added) _add();
    return 0;
  }
  // Answered here because the default procedure would destroy the window on a close message.
  if (m == msg::close) return 0;
  if (m == msg::query_end_session) return 1;
  return shell_.default_proc(hwnd, m, wp, lp);
}

}  // namespace vyn_winsvc
