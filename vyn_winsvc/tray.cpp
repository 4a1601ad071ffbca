/*
 * Shows a notification-area icon from a detached thread with its own hidden window. The
 * constructor starts the thread; _run makes the window, has the core add the icon and pumps
 * messages, which tray_wndproc passes to the core, and the core reaches the shell through Impl's
 * overrides. set_session and set_company can be called from other threads: they change the core's
 * state, then post WM_TRAY_UPDATE to the window.
 */
#include "vyn_winsvc/tray.h"

#include <shellapi.h>

#include <cwchar>
#include <exception>
#include <thread>
#include <vector>

#include "vyn_winsvc/win_error.h"

namespace vyn_winsvc {

// The msg constants repeat Windows' own numbers, and a wrong one stops the build here.
static_assert(msg::null == WM_NULL && msg::close == WM_CLOSE && msg::query_end_session == WM_QUERYENDSESSION &&
              msg::context_menu == WM_CONTEXTMENU && msg::command == WM_COMMAND && msg::timer == WM_TIMER &&
              msg::mouse_move == WM_MOUSEMOVE && msg::lbutton_down == WM_LBUTTONDOWN &&
              msg::lbutton_up == WM_LBUTTONUP && msg::lbutton_dblclk == WM_LBUTTONDBLCLK &&
              msg::rbutton_down == WM_RBUTTONDOWN && msg::rbutton_up == WM_RBUTTONUP && msg::user == WM_USER);

struct Tray::Impl final : TrayShell {
  Impl(std::wstring path, TextFn on_menu, TextFn log)
      : icon_path(std::move(path)), core(*this, std::move(on_menu), std::move(log)) {}

  std::wstring icon_path;
  // Null until _run has created the window. Atomic because other threads read it in order to post.
  std::atomic<HWND> hwnd{nullptr};
  TrayCore core;

  void _post_update() {
    if (HWND h = hwnd.load())
      if (!PostMessageW(h, WM_TRAY_UPDATE, 0, 0)) throw_last_error("PostMessageW");
  }
  void _run();

  Icon load_file_icon() override {
    // Gives null on failure where load_stock_icon throws. The zero sizes with LR_DEFAULTSIZE ask
    // for the system's icon size.
    return LoadImageW(nullptr, icon_path.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE);
  }
  Icon load_stock_icon() override {
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    if (!icon) throw_last_error("LoadIconW");
    return icon;
  }
  bool notify(bool add, Icon icon, const std::wstring& tip) override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd.load();
    // The shell identifies the icon by window and ID together, so adding, changing and removing
    // must use the same pair.
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = WM_TRAY;
    nid.hIcon = static_cast<HICON>(icon);
    // nid starts zeroed and the last slot is never written, so a tip that is too long is cut and
    // still terminated.
    wcsncpy(nid.szTip, tip.c_str(), std::size(nid.szTip) - 1);
    return Shell_NotifyIconW(add ? NIM_ADD : NIM_MODIFY, &nid);
  }
  bool remove() override {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd.load();
    nid.uID = TRAY_ICON_ID;
    return Shell_NotifyIconW(NIM_DELETE, &nid);
  }
  void show_menu(const std::vector<MenuItem>& items) override;
  std::intptr_t default_proc(void* h, unsigned m, std::uintptr_t wp, std::intptr_t lp) override {
    return DefWindowProcW(static_cast<HWND>(h), m, wp, lp);
  }
};

namespace {

// The window procedure finds its tray through the thread that runs it: each
// tray thread owns exactly one window.
thread_local Tray::Impl* tls_tray = nullptr;

LRESULT CALLBACK tray_wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Tray::Impl* self = tls_tray;
  if (!self) return DefWindowProcW(h, m, wp, lp);
  try {
    return self->core._wndproc(h, m, wp, lp);
  } catch (const std::exception& e) {
    // Only the menu's own steps can get here; nothing may unwind into user32.
    self->core.log(std::string("Tray menu: ") + e.what());
  } catch (...) {
    self->core.log("Tray menu: unknown error");
  }
  // A message whose handler threw counts as handled, and the loop goes on.
  return 0;
}

void name_this_thread() {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up at run time because older Windows versions lack the function, and a direct import
  // would keep the program from loading there. Without it the thread just stays unnamed.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto fn =
      kernel ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
             : nullptr;
  if (fn) fn(GetCurrentThread(), L"tray");
}

// Destroys the menu on each way out of show_menu, including a throw from a later step.
struct MenuHandle {
  HMENU h = CreatePopupMenu();
  ~MenuHandle() {
    if (h) DestroyMenu(h);
  }
};

}  // namespace

void Tray::Impl::show_menu(const std::vector<MenuItem>& items) {
  MenuHandle menu;
  if (!menu.h) throw_last_error("CreatePopupMenu");
  for (const MenuItem& item : items) {
    const UINT flags = item.kind == MenuItem::greyed      ? MF_STRING | MF_GRAYED
                       : item.kind == MenuItem::separator ? MF_SEPARATOR
                                                          : MF_STRING;
    if (!AppendMenuW(menu.h, flags, item.id, item.text.c_str())) throw_last_error("AppendMenuW");
  }
  POINT at{};
  if (!GetCursorPos(&at)) throw_last_error("GetCursorPos");
  const HWND h = hwnd.load();
  // Without the foreground, the menu would stay open when the user clicks elsewhere.
  SetForegroundWindow(h);
  // No TPM_RETURNCMD: the choice arrives later as WM_COMMAND.
  TrackPopupMenu(menu.h, TPM_LEFTALIGN | TPM_BOTTOMALIGN, at.x, at.y, 0, h, nullptr);
  // An empty message makes the window's thread switch tasks once more, so that the next menu does
  // not vanish as soon as it opens.
  PostMessageW(h, WM_NULL, 0, 0);
}

void Tray::Impl::_run() {
  name_this_thread();
  try {
    // Set before the window is created, because CreateWindowW already sends messages to
    // tray_wndproc before it returns.
    tls_tray = this;
    // The shell broadcasts this message when it has made a new taskbar, for example after Explorer
    // restarts, and icons then have to be added again. Registering the same text gives the same
    // number in each program.
    core.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    if (!core.taskbar_created) throw_last_error("RegisterWindowMessageW");

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = tray_wndproc;
    wc.hInstance = instance;
    wc.lpszClassName = TRAY_CLASS;
    if (!RegisterClassW(&wc)) throw_last_error("RegisterClassW");

    // A top-level window, not a message-only one: it must get the
    // "TaskbarCreated" broadcast. It is never shown.
    HWND h = CreateWindowW(TRAY_CLASS, TRAY_TITLE, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (!h) throw_last_error("CreateWindowW");
    // Stored before _add, because notify takes the window from here.
    hwnd.store(h);

    // Let lower-integrity processes (the shell) reach the window.
    for (UINT m : {WM_TRAY, core.taskbar_created, static_cast<UINT>(WM_COMMAND)})
      ChangeWindowMessageFilterEx(h, m, MSGFLT_ALLOW, nullptr);

    if (!SetTimer(h, TRAY_TIMER_ID, TRAY_TIMER_MS, nullptr)) throw_last_error("SetTimer");
    core._add();

    MSG m;
    for (;;) {
      // The result has three cases despite its type: 0 for WM_QUIT, -1 for an error and anything
      // else for a message. A plain truth test would take -1 for a message.
      const BOOL got = GetMessageW(&m, nullptr, 0, 0);
      if (got == 0) break;
      if (got == -1) throw_last_error("GetMessageW");
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  } catch (const std::exception& e) {
    // An exception that left the thread function would end the whole process, so it is handed to
    // the core and only this thread ends.
    core.start_failed(e);
  }
}

Tray::Tray(std::wstring icon_path, TextFn on_menu, TextFn log)
    : impl_(std::make_shared<Impl>(std::move(icon_path), std::move(on_menu), std::move(log))) {
  // The thread holds its own shared_ptr, so Impl outlives the Tray object for as long as the loop
  // runs. Nothing joins the thread.
  std::thread([impl = impl_] { impl->_run(); }).detach();
}

void Tray::set_session(std::optional<std::wstring> tech) {
  // Changed before the post, so that the new value is in place when the message is handled.
  impl_->core.state.set_tech(std::move(tech));
  impl_->_post_update();
}

void Tray::set_company(std::optional<std::wstring> company) {
  impl_->core.state.set_company(std::move(company));
  impl_->_post_update();
}

// May still be null right after construction, as the window is made on the other thread.
HWND Tray::hwnd() const { return impl_->hwnd.load(); }

}  // namespace vyn_winsvc
