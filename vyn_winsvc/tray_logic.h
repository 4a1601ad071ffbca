// What the tray icon decides, apart from the Windows calls that carry it out:
// the tooltip, the menu's items and the window procedure's table. It includes
// no Windows header, so the same code runs natively against a fake shell.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vyn_winsvc {

// Window messages the tray answers (tray.cpp checks them against <windows.h>).
namespace msg {
inline constexpr unsigned null = 0x0000;
inline constexpr unsigned close = 0x0010;
inline constexpr unsigned query_end_session = 0x0011;
inline constexpr unsigned context_menu = 0x007B;
inline constexpr unsigned command = 0x0111;
inline constexpr unsigned timer = 0x0113;
inline constexpr unsigned mouse_move = 0x0200;
inline constexpr unsigned lbutton_down = 0x0201;
inline constexpr unsigned lbutton_up = 0x0202;
inline constexpr unsigned lbutton_dblclk = 0x0203;
inline constexpr unsigned rbutton_down = 0x0204;
inline constexpr unsigned rbutton_up = 0x0205;
inline constexpr unsigned user = 0x0400;
}  // namespace msg

inline constexpr unsigned WM_TRAY = msg::user + 20;
inline constexpr unsigned WM_TRAY_UPDATE = WM_TRAY + 1;
inline constexpr unsigned ID_HELP = 1001;
inline constexpr unsigned ID_DISCONNECT = 1002;
inline constexpr unsigned TRAY_ICON_ID = 1;
inline constexpr unsigned TRAY_TIMER_ID = 1;
inline constexpr unsigned TRAY_TIMER_MS = 10000;
inline constexpr std::size_t TRAY_TIP_MAX = 127;
inline constexpr const wchar_t* TRAY_CLASS = L"QMRNVYNTray";
inline constexpr const wchar_t* TRAY_TITLE = L"Quillmoren VYN Client";

using TextFn = std::function<void(const std::string&)>;

struct TraySnapshot {
  std::wstring company;
  std::optional<std::wstring> tech;
};

// Written by any thread, read by the tray thread; each access is one locked step.
class TrayState {
 public:
  void set_tech(std::optional<std::wstring> tech);
  void set_company(std::optional<std::wstring> company);
  TraySnapshot get() const;

 private:
  mutable std::mutex mutex_;
  TraySnapshot s_;
};

std::wstring tray_tip(const TraySnapshot& s);

struct MenuItem {
  enum Kind { greyed, separator, command } kind;
  unsigned id;
  std::wstring text;
  bool operator==(const MenuItem&) const = default;
};
std::vector<MenuItem> tray_menu_items(const TraySnapshot& s);

// The Windows side of the tray: the real one calls user32 and shell32.
class TrayShell {
 public:
  using Icon = void*;
  virtual ~TrayShell() = default;
  // The icon file at the default size, or null when it gives none.
  virtual Icon load_file_icon() = 0;
  // The stock application icon; throws OsError when even that fails.
  virtual Icon load_stock_icon() = 0;
  // Shell_NotifyIcon NIM_ADD (add) or NIM_MODIFY with the icon and tooltip.
  virtual bool notify(bool add, Icon icon, const std::wstring& tip) = 0;
  // Shell_NotifyIcon NIM_DELETE of the icon, by its window and id.
  virtual bool remove() = 0;
  // Opens the popup menu at the cursor; the choice comes back as WM_COMMAND.
  virtual void show_menu(const std::vector<MenuItem>& items) = 0;
  virtual std::intptr_t default_proc(void* hwnd, unsigned msg, std::uintptr_t wp, std::intptr_t lp) = 0;
};

class TrayCore {
 public:
  TrayCore(TrayShell& shell, TextFn on_menu, TextFn log);

  TrayState state;
  bool added = false;
  unsigned taskbar_created = 0;  // set before the window exists

  struct NotifyData {
    TrayShell::Icon icon;
    std::wstring tip;
  };
  std::wstring _tip() const;
  NotifyData _nid();
  void _add();
  void _update();
  void _menu();
  std::intptr_t _wndproc(void* hwnd, unsigned msg, std::uintptr_t wp, std::intptr_t lp);

  void log(const std::string& text) const;
  // The tray thread's start-up failed: one log line naming the error's kind.
  void start_failed(const std::exception& e) const;

 private:
  TrayShell& shell_;
  TextFn on_menu_;
  TextFn log_;
  TrayShell::Icon hicon_ = nullptr;
};

}  // namespace vyn_winsvc
