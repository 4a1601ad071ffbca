// Small helpers shared by the Windows tests and their helper programs.
#pragma once
#include <windows.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_time.h"
#include "vyn_winsvc/win_error.h"
#include "vyn_winsvc/win_handle.h"

namespace vyn_winsvc::test {

inline std::wstring module_path() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return std::wstring(buf.data(), n);
}

inline std::wstring dir_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

inline std::wstring exe_dir() { return dir_of(module_path()); }

inline std::string read_text(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::wstring& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << text;
}

inline void append_line(const std::wstring& path, const std::string& line) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::app);
  out << line << "\n";
}

inline bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Polls pred every 50 ms until it holds (true) or the deadline passes (false).
// The deadline is written for a plain build on a busy machine; it is stretched
// by the one slowdown factor, as every test deadline is.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + vyn::testing::scaled(deadline);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A deadline for a Windows wait call, stretched like every test deadline.
inline DWORD wait_ms(std::chrono::milliseconds deadline) {
  return static_cast<DWORD>(vyn::testing::scaled(deadline).count());
}

// Runs cmdline to its end (at most timeout_ms); returns its exit code, or -1.
inline long run(const std::wstring& cmdline, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  std::vector<wchar_t> cmd(cmdline.begin(), cmdline.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (WaitForSingleObject(process.get(), wait_ms(deadline)) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  return static_cast<long>(code);
}

inline std::string narrow(const std::wstring& s) { return to_utf8(s); }

}  // namespace vyn_winsvc::test
