// The tray icon under Wine's real shell: icons, tooltips, clicks and menus as
// the standalone systray shows them on the X display.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tray_probe.h"
#include "vyn_winsvc/tray.h"

using namespace vyn_winsvc;
using namespace std::chrono_literals;
using namespace tray_probe;

namespace {

const std::wstring kIdle = L"Quillmoren VYN Client - unattended access is on";

struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    std::lock_guard l(m);
    lines.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return lines;
  }
  void clear() {
    std::lock_guard l(m);
    lines.clear();
  }
};

std::wstring temp_path(const wchar_t* name) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + name;
}

// One tray for the whole program: a second one cannot register its class.
struct Shared {
  Recorder commands, logs;
  std::atomic<bool> menu_throws{false};
  std::atomic<int> markers{0};  // commands that settle() posted, not yet handled
  std::wstring icon_path = temp_path(L"vyn_tray_late.ico");
  Tray* tray = nullptr;

  Shared() {
    DeleteFileW(icon_path.c_str());  // put in place only later
    tray = new Tray(
        icon_path,
        [this](const std::string& c) {
          if (markers > 0) {
            --markers;
            return;
          }
          commands.add(c);
          if (menu_throws) throw std::runtime_error("agent went away");
        },
        [this](const std::string& s) { logs.add(s); });
  }
  HWND hwnd() {
    wait_until([&] { return tray->hwnd() != nullptr; }, 5s);
    return tray->hwnd();
  }
  HWND icon() {
    std::vector<HWND> icons;
    wait_until([&] { return !(icons = icon_windows()).empty(); }, 5s);
    return icons.empty() ? nullptr : icons.front();
  }
  // Waits until the tray thread has handled every message posted to it so far:
  // posted messages are handled in order, so a command posted now comes last.
  bool settle() {
    ++markers;
    PostMessageW(hwnd(), WM_COMMAND, ID_HELP, 0);
    return wait_until([&] { return markers == 0; }, 5s);
  }
  // Restarts the tray thread's timer, so that its next tick is a whole period
  // away (Wine lets any thread of the process set a window's timer).
  bool restart_timer() { return SetTimer(hwnd(), TRAY_TIMER_ID, TRAY_TIMER_MS, nullptr) != 0; }
};

Shared& shared() {
  static Shared* s = new Shared;  // lives with the process, as the agent's does
  return *s;
}

std::vector<std::wstring> menu_texts(HMENU menu) {
  std::vector<std::wstring> out;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    wchar_t s[256] = L"";
    GetMenuStringW(menu, i, s, 256, MF_BYPOSITION);
    out.push_back(s);
  }
  return out;
}

void close_menu(HWND owner) {
  PostMessageW(owner, WM_CANCELMODE, 0, 0);
  wait_until([] { return open_menu(0ms) == nullptr; }, 3s);
}

bool delete_icon(HWND owner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = TRAY_ICON_ID;
  return Shell_NotifyIconW(NIM_DELETE, &nid);
}

}  // namespace

TEST(TrayWine, IconIsAddedWithTheStateTooltipAndFollowsUpdatesFromOtherThreads) {
  Shared& s = shared();
  // State stored before the window exists reaches the first tooltip.
  s.tray->set_company(L"Acme Ltd");
  const HWND owner = s.hwnd();
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  const HWND icon = s.icon();
  ASSERT_NE(icon, nullptr) << "no icon window in Wine's systray";
  EXPECT_EQ(icon_windows().size(), 1u);
  EXPECT_EQ(hover_tip(icon, kIdle + L" (Acme Ltd)"), kIdle + L" (Acme Ltd)");

  // The window belongs to a thread of its own, named "tray".
  const DWORD tray_thread = GetWindowThreadProcessId(owner, nullptr);
  EXPECT_NE(tray_thread, GetCurrentThreadId());
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tray_thread);
  ASSERT_NE(thread, nullptr);
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  ASSERT_NE(get_description, nullptr);
  PWSTR name = nullptr;
  ASSERT_TRUE(SUCCEEDED(get_description(thread, &name)));
  EXPECT_STREQ(name, L"tray");
  LocalFree(name);
  CloseHandle(thread);

  std::thread([&] { s.tray->set_session(L"Ann Smith"); }).join();
  const std::wstring ann = L"Quillmoren VYN Client - Ann Smith is connected";
  EXPECT_EQ(hover_tip(icon, ann), ann);

  const std::wstring long_company(200, L'c');
  std::thread([&] {
    s.tray->set_session(std::nullopt);
    s.tray->set_company(long_company);
  }).join();
  const std::wstring cut = (kIdle + L" (" + long_company).substr(0, 127);
  EXPECT_EQ(hover_tip(icon, cut), cut);

  std::thread([&] {
    s.tray->set_company(std::nullopt);
    s.tray->set_session(L"");
  }).join();
  EXPECT_EQ(hover_tip(icon, kIdle), kIdle);
  EXPECT_TRUE(s.logs.get().empty());
}

TEST(TrayWine, WindowIsAHiddenOrdinaryTopLevelWindow) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  ASSERT_NE(owner, nullptr);
  // Not message-only: those have another parent, and FindWindow does not see them.
  EXPECT_EQ(GetAncestor(owner, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(FindWindowW(TRAY_CLASS, TRAY_TITLE), owner);
  EXPECT_FALSE(IsWindowVisible(owner));
  EXPECT_EQ(GetWindowLongW(owner, GWL_STYLE) & (WS_VISIBLE | WS_CHILD | WS_POPUP), 0);
}

TEST(TrayWine, TaskbarCreatedBroadcastAddsTheLostIconAtOnce) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  s.tray->set_company(L"Restart Co");
  // Handled while the icon is there, the update leaves it counted as added, so
  // the timer will not add it: only the broadcast can.
  ASSERT_TRUE(s.settle());
  // A restarted taskbar has lost every icon: remove ours behind the tray's back.
  ASSERT_TRUE(delete_icon(owner));
  ASSERT_TRUE(wait_until([&] { return !icon_present(owner); }, 2s));
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const std::wstring tip = kIdle + L" (Restart Co)";
  EXPECT_EQ(hover_tip(s.icon(), tip), tip);
}

TEST(TrayWine, AnIconTheShellStillHoldsIsAddedAgainAndItsTooltipFollows) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  // "TaskbarCreated" while the shell still holds the icon: the tray counts it
  // as gone, and the shell refuses its add as a duplicate.
  PostMessageW(owner, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(s.settle());
  EXPECT_TRUE(icon_present(owner));
  EXPECT_EQ(icon_windows().size(), 1u);
  s.tray->set_session(L"Still Here");
  const std::wstring tip = L"Quillmoren VYN Client - Still Here is connected";
  EXPECT_EQ(hover_tip(s.icon(), tip), tip);
  s.tray->set_session(std::nullopt);
  s.tray->set_company(std::nullopt);
  EXPECT_EQ(hover_tip(s.icon(), kIdle), kIdle);
  EXPECT_EQ(icon_windows().size(), 1u);
}

TEST(TrayWine, TimerAddsTheIconAgainAfterAFailedModify) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  ASSERT_TRUE(s.restart_timer());
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(delete_icon(owner));
  // The update's modify fails, so the icon counts as gone; the timer re-adds it.
  s.tray->set_session(L"Zed");
  ASSERT_TRUE(s.settle());
  EXPECT_FALSE(icon_present(owner));
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 12s));
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 9s) << "back before the timer's tick";
  const std::wstring tip = L"Quillmoren VYN Client - Zed is connected";
  EXPECT_EQ(hover_tip(s.icon(), tip), tip);
  s.tray->set_session(std::nullopt);
  s.tray->set_company(std::nullopt);
}

TEST(TrayWine, ClickOpensTheMenuAndChoicesReachOnMenu) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  ASSERT_TRUE(wait_until([&] { return icon_present(owner); }, 5s));
  struct Case {
    std::optional<std::wstring> tech;
    std::vector<std::wstring> items;
    int choose;
    const char* cmd;
  } cases[] = {
      {std::nullopt, {kIdle, L"", L"Get help now (show a code)"}, 2, "help"},
      {L"Ann",
       {L"Quillmoren VYN Client - Ann is connected", L"", L"Disconnect technician", L"Get help now (show a code)"},
       2,
       "disconnect"},
      {L"Ann",
       {L"Quillmoren VYN Client - Ann is connected", L"", L"Disconnect technician", L"Get help now (show a code)"},
       3,
       "help"},
  };
  for (const auto& c : cases) {
    s.commands.clear();
    s.tray->set_session(c.tech);
    ASSERT_TRUE(s.settle());
    RECT r;
    GetWindowRect(s.icon(), &r);
    click(r);
    HWND popup = nullptr;
    const HMENU menu = open_menu(5s, &popup);
    ASSERT_NE(menu, nullptr) << "a click on the icon opened no menu";
    // Opened at the cursor: its left edge there (its bottom is kept on screen).
    RECT pr;
    POINT cursor;
    GetWindowRect(popup, &pr);
    GetCursorPos(&cursor);
    EXPECT_EQ(pr.left, cursor.x);
    EXPECT_EQ(menu_texts(menu), c.items);
    EXPECT_TRUE(GetMenuState(menu, 0, MF_BYPOSITION) & MF_GRAYED);
    EXPECT_TRUE(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR);
    RECT item;
    ASSERT_TRUE(GetMenuItemRect(nullptr, menu, c.choose, &item));
    click(item);
    EXPECT_TRUE(wait_until([&] { return !s.commands.get().empty(); }, 5s));
    EXPECT_EQ(s.commands.get(), std::vector<std::string>{c.cmd});
    EXPECT_TRUE(wait_until([] { return open_menu(0ms) == nullptr; }, 3s));
  }
  s.tray->set_session(std::nullopt);
}

TEST(TrayWine, TrayMessagesOpenTheMenuOnlyForButtonUpAndContextMenu) {
  Shared& s = shared();
  s.commands.clear();
  const HWND owner = s.hwnd();
  struct Case {
    LPARAM lp;
    bool opens;
  } cases[] = {{WM_MOUSEMOVE, false},
               {WM_LBUTTONDOWN, false},
               {WM_RBUTTONDOWN, false},
               {WM_LBUTTONDBLCLK, false},
               {WM_LBUTTONUP, true},
               {WM_RBUTTONUP, true},
               {123, true}};
  for (const auto& c : cases) {
    if (c.opens) {
      // The menu runs inside the window procedure until it closes: post.
      PostMessageW(owner, WM_TRAY, TRAY_ICON_ID, c.lp);
      const HMENU menu = open_menu(3s);
      EXPECT_NE(menu, nullptr) << "lParam " << c.lp;
      if (menu) close_menu(owner);
    } else {
      // Handled by the time the call returns, and no menu came of it.
      EXPECT_EQ(SendMessageW(owner, WM_TRAY, TRAY_ICON_ID, c.lp), 0);
      EXPECT_EQ(open_menu(0ms), nullptr) << "lParam " << c.lp;
    }
  }
  EXPECT_TRUE(s.commands.get().empty());
}

TEST(TrayWine, WindowAnswersCommandsCloseAndEndSession) {
  Shared& s = shared();
  const HWND owner = s.hwnd();
  s.commands.clear();
  struct Case {
    WPARAM wp;
    const char* cmd;
  } cases[] = {
      {ID_HELP, "help"}, {ID_DISCONNECT, "disconnect"}, {0x00050000 | ID_HELP, "help"}, {0, nullptr}, {1003, nullptr}};
  for (const auto& c : cases) {
    s.commands.clear();
    EXPECT_EQ(SendMessageW(owner, WM_COMMAND, c.wp, 0), 0);
    EXPECT_EQ(s.commands.get(), c.cmd ? std::vector<std::string>{c.cmd} : std::vector<std::string>{});
  }
  EXPECT_EQ(SendMessageW(owner, WM_CLOSE, 0, 0), 0);
  EXPECT_TRUE(IsWindow(owner));
  EXPECT_EQ(SendMessageW(owner, WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_TRUE(icon_present(owner));

  // A failing callback is logged once and the tray goes on.
  s.logs.clear();
  s.menu_throws = true;
  EXPECT_EQ(SendMessageW(owner, WM_COMMAND, ID_HELP, 0), 0);
  s.menu_throws = false;
  EXPECT_EQ(s.logs.get(), std::vector<std::string>{"Tray menu: agent went away"});
  s.commands.clear();
  EXPECT_EQ(SendMessageW(owner, WM_COMMAND, ID_DISCONNECT, 0), 0);
  EXPECT_EQ(s.commands.get(), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(s.logs.get().size(), 1u);
}

TEST(TrayWine, SecondTrayInOneProcessLogsAndShowsNoIcon) {
  Shared& s = shared();
  ASSERT_TRUE(wait_until([&] { return icon_present(s.hwnd()); }, 5s));
  Recorder logs;
  static Tray* second = nullptr;
  second = new Tray(L"C:\\nowhere.ico", nullptr, [&logs](const std::string& l) { logs.add(l); });
  // The thread's last step: whatever it did before is done.
  ASSERT_TRUE(wait_until([&] { return !logs.get().empty(); }, 5s));
  const auto lines = logs.get();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Tray icon could not start: WinError: RegisterClassW failed", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(error 1410)"), std::string::npos) << lines[0];
  EXPECT_EQ(second->hwnd(), nullptr);
  EXPECT_EQ(icon_windows().size(), 1u);
  // Still usable: state is stored, nothing is posted.
  EXPECT_NO_THROW(second->set_session(L"nobody"));
}

TEST(TrayWine, IconFileAtDefaultSizeElseStockIconKeptAfterTheFileAppears) {
  Shared& s = shared();
  ASSERT_TRUE(wait_until([&] { return icon_present(s.hwnd()); }, 5s));

  // The missing file gives the stock application icon: ours looks exactly like
  // the one the test shows itself.
  const HWND reference = CreateWindowW(L"STATIC", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  NOTIFYICONDATAW ref{};
  ref.cbSize = sizeof ref;
  ref.hWnd = reference;
  ref.uID = 7;
  ref.uFlags = NIF_ICON;
  ref.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &ref));
  std::vector<HWND> icons;
  ASSERT_TRUE(wait_until([&] { return (icons = icon_windows()).size() == 2; }, 5s));
  // Wine blends the half-transparent edge again at each modify, so only the
  // solid and the empty pixels of the reference must match.
  std::vector<COLORREF> stock;
  int solid = 0, mismatched = -1;
  auto looks_stock = [&](HWND icon) {
    const auto ours = icon_pixels(icon);
    if (ours.size() != stock.size()) return false;
    solid = mismatched = 0;
    for (std::size_t i = 0; i < stock.size(); ++i) {
      const COLORREF c = stock[i];
      const bool is_solid = GetRValue(c) < 0xB0 && GetGValue(c) < 0xB0 && GetBValue(c) < 0xB0;
      if (is_solid) ++solid;
      if ((is_solid || c == stock[0]) && ours[i] != c) ++mismatched;
    }
    return solid >= 20 && mismatched == 0;
  };
  // Both are drawn by the time they match; the reference has something solid.
  EXPECT_TRUE(wait_until(
      [&] {
        stock = icon_pixels(icons[1]);
        return looks_stock(icons[0]);
      },
      5s))
      << solid << " solid, " << mismatched << " mismatched";
  EXPECT_EQ(red_icons(), 0);
  Shell_NotifyIconW(NIM_DELETE, &ref);
  DestroyWindow(reference);
  ASSERT_TRUE(wait_until([] { return icon_windows().size() == 1; }, 5s));

  // Another process with the red file shows red.
  const std::wstring red = temp_path(L"vyn_tray_red.ico");
  write_red_icon(red);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring helper = exe;
  helper = helper.substr(0, helper.find_last_of(L'\\') + 1) + L"winsvc_tray_helper.exe";
  std::wstring cmd = L"\"" + helper + L"\" \"" + red + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_TRUE(wait_until([] { return icon_windows().size() == 2; }, 10s));
  EXPECT_TRUE(wait_until([] { return red_icons() == 1; }, 5s)) << red_icons();

  // Our tray's file appears now: once the updates are shown, and the icon
  // drawn afresh, it still shows the stock icon.
  write_red_icon(s.icon_path);
  s.tray->set_company(L"After");
  s.tray->set_session(L"Later");
  const std::wstring tip = L"Quillmoren VYN Client - Later is connected";
  EXPECT_EQ(hover_tip(s.icon(), tip), tip);
  RedrawWindow(s.icon(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  EXPECT_TRUE(looks_stock(s.icon())) << mismatched << " mismatched";
  EXPECT_EQ(red_icons(), 1);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, vyn_winsvc::test::wait_ms(5s));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  s.tray->set_session(std::nullopt);
  s.tray->set_company(std::nullopt);
}
