// Looks at the tray icons from outside, the way a user would meet them: Wine's
// standalone systray window, its icon windows, the shell's tooltip, the popup menu.
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "win_test_util.h"

namespace tray_probe {

using vyn_winsvc::test::wait_until;

// Runs a program of the host (xdotool) and waits for it.
void host(const std::wstring& command_line);

// The icon windows of the systray, in the order they were added.
std::vector<HWND> icon_windows();

// Whether the shell holds an icon (hwnd, 1): a modify that changes nothing.
bool icon_present(HWND owner);

// The shell's tooltip for an icon window, read by moving the pointer onto it,
// again and again until it reads `expected` or a deadline passes; gives the
// text read last ("(no tooltip)" when none showed).
std::wstring hover_tip(HWND icon, const std::wstring& expected);

// Clicks the middle of a window or a rectangle of the screen with xdotool.
void click(const RECT& r);

// The open popup menu, or null; its window goes to *window when asked for.
HMENU open_menu(std::chrono::milliseconds limit, HWND* window = nullptr);

// The pixels an icon window shows, row by row.
std::vector<COLORREF> icon_pixels(HWND icon);

// How many of the icon windows show red (the test's own icon file).
int red_icons();

// Writes a 32x32 all-red icon file.
void write_red_icon(const std::wstring& path);

}  // namespace tray_probe
