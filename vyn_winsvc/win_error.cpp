/*
 * Builds the exception text for failed Windows calls and converts between UTF-16 and UTF-8. The
 * system's message passes through to_utf8 on its way into what(), while the numeric code is kept
 * separately.
 */
#include "vyn_winsvc/win_error.h"

#include <string>

#include "vyn_winsvc/error_text.h"

namespace vyn_winsvc {
namespace {

std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into buf, hence the
  // cast; LocalFree must release it after the copy.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  const std::wstring text = without_inserts(n && buf ? std::wstring(buf, n) : std::wstring());
  if (buf) LocalFree(buf);
  return text.empty() ? "unknown error" : to_utf8(text);
}

}  // namespace

WinError::WinError(std::string_view call, DWORD code)
    : std::runtime_error(std::string(call) + " failed: " + system_message(code) + " (error " + std::to_string(code) +
                         ")"),
      code_(code) {}

// The code is read before the constructor runs, since formatting the message makes calls that can
// overwrite the last error.
void throw_last_error(std::string_view call) { throw WinError(call, GetLastError()); }

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // This first call only measures. The length is passed explicitly, so n counts no terminator:
  // L"é" gives 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace vyn_winsvc
