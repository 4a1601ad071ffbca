/*
 * Drives the X pointer through xdotool and reads the outcome back through window calls, so a test
 * sees the tray as a user does. Icons are found as child windows of Wine's systray; their screen
 * rectangles then say where to hover, click or sample pixels. Pointer moves take effect some time
 * after xdotool ends, so tooltips and menus are polled with a deadline. Nothing is kept between
 * calls except the pointer's position, which hover_tip moves off the icon before it returns.
 */
#include "tray_probe.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tray_probe {

// A program that can't be started is passed over silently; callers notice because the expected
// tooltip or menu never appears. One that outlasts the wait is left running.
void host(const std::wstring& command_line) {
  std::wstring cmd = command_line;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
  WaitForSingleObject(pi.hProcess, vyn_winsvc::test::wait_ms(std::chrono::seconds(10)));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

namespace {

// EnumWindows callback: out carries the caller's vector, and TRUE keeps the enumeration going.
BOOL CALLBACK collect(HWND h, LPARAM out) {
  wchar_t cls[64] = L"";
  GetClassNameW(h, cls, 64);
  if (!wcscmp(cls, L"__winex11_standalone_tray")) {
    for (HWND c = FindWindowExW(h, nullptr, L"__winex11_tray_icon", nullptr); c;
         c = FindWindowExW(h, c, L"__winex11_tray_icon", nullptr))
      if (IsWindowVisible(c)) reinterpret_cast<std::vector<HWND>*>(out)->push_back(c);
  }
  return TRUE;
}

BOOL CALLBACK visible_tip(HWND h, LPARAM out) {
  wchar_t cls[64] = L"";
  GetClassNameW(h, cls, 64);
  if (!wcscmp(cls, L"tooltips_class32") && IsWindowVisible(h)) {
    *reinterpret_cast<HWND*>(out) = h;
    // Stops at the first visible tooltip. EnumWindows then returns FALSE as well, so find_tip
    // judges by the handle instead.
    return FALSE;
  }
  return TRUE;
}

// Wine maps drive Z: to the root of the host's file system.
std::wstring xdotool(const std::wstring& args) { return L"Z:\\usr\\bin\\xdotool " + args; }

}  // namespace

std::vector<HWND> icon_windows() {
  std::vector<HWND> out;
  EnumWindows(collect, reinterpret_cast<LPARAM>(&out));
  // Windows are enumerated in z-order, which can change, so the left edge gives a stable order.
  std::sort(out.begin(), out.end(), [](HWND a, HWND b) {
    RECT ra, rb;
    GetWindowRect(a, &ra);
    GetWindowRect(b, &rb);
    return ra.left < rb.left;
  });
  return out;
}

bool icon_present(HWND owner) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner;
  nid.uID = 1;
  // uFlags is still 0, so no field is updated and the result only tells whether the shell knows
  // this window and id.
  return Shell_NotifyIconW(NIM_MODIFY, &nid);
}

std::wstring hover_tip(HWND icon, const std::wstring& expected) {
  RECT r, tray;
  GetWindowRect(icon, &r);
  GetWindowRect(GetParent(icon), &tray);
  const int y = (r.top + r.bottom) / 2;
  // Leave onto the systray's empty end, a window Wine sees, so that the
  // tooltip notices the pointer has left and shows afresh next time.
  const std::wstring away = xdotool(L"mousemove " + std::to_wstring(tray.right - 8) + L" " + std::to_wstring(y));
  const std::wstring onto =
      xdotool(L"mousemove " + std::to_wstring((r.left + r.right) / 2) + L" " + std::to_wstring(y));
  HWND tip = nullptr;
  auto find_tip = [&] {
    tip = nullptr;
    EnumWindows(visible_tip, reinterpret_cast<LPARAM>(&tip));
    return tip != nullptr;
  };
  auto leave = [&] {
    host(away);
    wait_until([&] { return !find_tip(); }, std::chrono::seconds(3));
  };
  // The tooltip may not show at the first hover, and may still show the text
  // of before an update that the tray has not handled yet.
  std::wstring text = L"(no tooltip)";
  // Each try starts by leaving the icon and waiting for the old tooltip to go, so find_tip can't
  // pick up the previous one.
  wait_until(
      [&] {
        leave();
        host(onto);
        if (!wait_until(find_tip, std::chrono::seconds(3))) return false;
        wchar_t buf[256] = L"";
        SendMessageW(tip, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
        text = buf;
        return text == expected;
      },
      std::chrono::seconds(10));
  leave();
  return text;
}

void click(const RECT& r) {
  host(xdotool(L"mousemove " + std::to_wstring((r.left + r.right) / 2) + L" " +
               std::to_wstring((r.top + r.bottom) / 2) + L" click 1"));
}

HMENU open_menu(std::chrono::milliseconds limit, HWND* window) {
  HMENU menu = nullptr;
  wait_until(
      [&] {
        HWND pop = FindWindowW(L"#32768", nullptr);
        // Written on each try, so the caller may get a null or hidden window when the returned
        // menu is null.
        if (window) *window = pop;
        menu = pop && IsWindowVisible(pop) ? reinterpret_cast<HMENU>(SendMessageW(pop, MN_GETHMENU, 0, 0)) : nullptr;
        return menu != nullptr;
      },
      limit);
  return menu;
}

std::vector<COLORREF> icon_pixels(HWND icon) {
  std::vector<COLORREF> out;
  RECT r;
  GetWindowRect(icon, &r);
  // The device context of the whole screen takes the screen coordinates of GetWindowRect directly,
  // and reads whatever is displayed there, including a window on top.
  HDC screen = GetDC(nullptr);
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) out.push_back(GetPixel(screen, x, y));
  ReleaseDC(nullptr, screen);
  return out;
}

int red_icons() {
  int red = 0;
  for (HWND icon : icon_windows()) {
    const auto pixels = icon_pixels(icon);
    // The margins accept slightly blended reds, and more than 50 such pixels are required, so a
    // few stray ones don't count.
    const auto count = std::count_if(pixels.begin(), pixels.end(), [](COLORREF c) {
      return GetRValue(c) > 200 && GetGValue(c) < 60 && GetBValue(c) < 60;
    });
    if (count > 50) ++red;
  }
  return red;
}

void write_red_icon(const std::wstring& path) {
  const int size = 32;
  // Sizes in bytes: 32 * 32 * 4 = 4096 of colour, a mask of 32 rows of 4 bytes = 128, and with the
  // 40-byte header an image of 4264.
  const std::uint32_t pixels = size * size * 4, mask = size * 4, image = 40 + pixels + mask;
  std::string f;
  // Little-endian, low byte first: 4264 is 0x10A8 and goes out as A8 10.
  auto u16 = [&](std::uint32_t v) { f.append({char(v & 0xFF), char(v >> 8 & 0xFF)}); };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  u16(0), u16(1), u16(1);                                  // icon file, one image
  f += char(size), f += char(size), f += '\0', f += '\0';  // 32x32, no palette
  // The offset 22 is the 6-byte file header plus this one 16-byte directory entry.
  u16(1), u16(32), u32(image), u32(22);                    // planes, bits, size, offset
  // The height is doubled to 64 because in an icon it covers the colour rows and the mask rows
  // together.
  u32(40), u32(size), u32(size * 2), u16(1), u16(32);      // BITMAPINFOHEADER
  u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
  for (int i = 0; i < size * size; ++i) f.append({'\0', '\0', char(0xFF), char(0xFF)});  // BGRA red
  f.append(mask, '\0');                                                                  // AND mask: all shown
  // Binary mode, since text mode on Windows would put a carriage return before any 0x0A byte.
  std::ofstream(std::filesystem::path(path), std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
}

}  // namespace tray_probe
