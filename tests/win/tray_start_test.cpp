// A tray that starts while the taskbar cannot take icons. Wine's desktop
// process always has its systray up before a program's first add, so a
// stand-in taskbar window that refuses every icon plays the missing taskbar;
// once it is gone the real systray is found again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tray_probe.h"

using namespace std::chrono_literals;
using namespace tray_probe;

namespace {

std::atomic<int> refused{0};

LRESULT CALLBACK refusing_taskbar(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_COPYDATA) {  // every Shell_NotifyIcon fails
    ++refused;
    return FALSE;
  }
  return DefWindowProcW(h, m, wp, lp);
}

// The stand-in lives on a thread of its own so that it answers at once.
struct StandInTaskbar {
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<DWORD> thread_id{0};
  std::thread t;
  StandInTaskbar() {
    t = std::thread([this] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = refusing_taskbar;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Shell_TrayWnd";
      RegisterClassW(&wc);
      thread_id = GetCurrentThreadId();
      hwnd = CreateWindowW(L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(hwnd);
    });
    wait_until([&] { return hwnd != nullptr; }, 5s);
  }
  void remove() {
    PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
    t.join();
  }
};

std::wstring bin_dir() {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring s = exe;
  return s.substr(0, s.find_last_of(L'\\') + 1);
}

}  // namespace

TEST(TrayStartWine, TimerAddsTheIconOnceTheTaskbarTakesIcons) {
  GetDesktopWindow();
  ASSERT_TRUE(wait_until([] { return !icon_windows().empty() || FindWindowW(L"Shell_TrayWnd", nullptr); }, 10s));
  StandInTaskbar stand_in;
  ASSERT_NE(stand_in.hwnd.load(), nullptr);
  ASSERT_EQ(FindWindowW(L"Shell_TrayWnd", nullptr), stand_in.hwnd.load()) << "the stand-in is not the one found";

  std::wstring cmd = L"\"" + bin_dir() + L"winsvc_tray_helper.exe\" C:\\missing.ico";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  HWND owner = nullptr;
  ASSERT_TRUE(wait_until([&] { return (owner = FindWindowW(L"QMRNVYNTray", nullptr)) != nullptr; }, 10s));

  // While the stand-in refuses, no icon: its first add has been refused.
  ASSERT_TRUE(wait_until([] { return refused > 0; }, 10s));
  stand_in.remove();
  ASSERT_NE(FindWindowW(L"Shell_TrayWnd", nullptr), nullptr);
  EXPECT_FALSE(icon_present(owner));

  // No broadcast: the 10-second timer alone brings the icon.
  const auto removed = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return icon_present(owner); }, 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed, 11s);
  EXPECT_EQ(icon_windows().size(), 1u);
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, vyn_winsvc::test::wait_ms(5s));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}
