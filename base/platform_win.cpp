// The Windows side of the platform layer.
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <cstdio>
#include <system_error>

#include "platform.h"

namespace vyn::platform {
namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

void set_app_user_model_id(std::string_view id) {
  std::wstring wid(id.begin(), id.end());  // the id is ASCII
  SetCurrentProcessExplicitAppUserModelID(wid.c_str());
}

std::optional<std::string> user_name() {
  wchar_t buf[257];
  DWORD n = 257;
  if (!GetUserNameW(buf, &n) || n <= 1) return std::nullopt;
  return utf8(std::wstring(buf, n - 1));
}

std::filesystem::path program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::absolute(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path program_dir() { return program_path().parent_path(); }

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

void shell_open(const std::filesystem::path& file) {
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "ShellExecute");
}

void widen_display_socket(int) {}

void ensure_std_streams() {
  // A program without a console starts without usable standard streams.
  if (_fileno(stdin) < 0) std::freopen("NUL", "r", stdin);
  if (_fileno(stdout) < 0) std::freopen("NUL", "w", stdout);
  if (_fileno(stderr) < 0) std::freopen("NUL", "w", stderr);
}

}  // namespace vyn::platform
