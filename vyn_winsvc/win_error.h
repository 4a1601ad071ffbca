// The error that a failed Windows call raises, and text conversions.
#pragma once
#include <windows.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace vyn_winsvc {

class WinError : public std::runtime_error {
 public:
  // what(): "<call> failed: <the system's message> (error <code>)", UTF-8.
  WinError(std::string_view call, DWORD code);
  DWORD code() const { return code_; }

 private:
  DWORD code_;
};

// Throws WinError for `call` with GetLastError().
[[noreturn]] void throw_last_error(std::string_view call);

std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view utf8);

}  // namespace vyn_winsvc
