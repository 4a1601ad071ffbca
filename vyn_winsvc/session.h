// Terminal Services sessions, access tokens, process creation and desktops,
// for processes running as LocalSystem (the service and the agent it starts).
// Texts are wide strings throughout: console_user_sid() gives
// std::optional<std::wstring>, the SID's standard text form ("S-1-5-21-...").
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "vyn_winsvc/win_handle.h"

namespace vyn_winsvc {

// The Win32 calls under the process and token functions below, named and typed
// as Windows names them. Each goes to Windows unless a test has put other
// calls in their place, to see what is asked and to make a call fail.
class SessionCalls {
 public:
  virtual ~SessionCalls() = default;
  virtual BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
  virtual BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE copy);
  virtual BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD size);
  virtual BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit);
  virtual BOOL DestroyEnvironmentBlock(LPVOID environment);
  virtual BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR cmdline,
                                    LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES thread_attributes,
                                    BOOL inherit_handles, DWORD flags, LPVOID environment, LPCWSTR cwd,
                                    LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);
  virtual BOOL CloseHandle(HANDLE handle);
  virtual DWORD WTSGetActiveConsoleSessionId();
  virtual BOOL WTSQueryUserToken(ULONG session, PHANDLE token);
};

// For tests: the calls to use from now on; null puts Windows back.
void set_session_calls(SessionCalls* calls);

// Starts cmdline as this process's own (SYSTEM) token moved into session
// session_id, with that token's own environment, on winsta0\default.
// Returns the process handle (the caller's to keep) and the process id.
// Throws WinError naming the first call that failed; no handle stays open.
std::pair<UniqueHandle, DWORD> start_as_system_in_session(DWORD session_id, const std::wstring& cmdline,
                                                          const std::wstring& cwd);

// Starts cmdline as the user signed in at the console; true once it is created.
bool start_as_console_user(const std::wstring& cmdline, const std::wstring& cwd);

// The console session's user name; "" when nobody is signed in or on any error.
std::wstring console_user_name();

// The console session user's SID text; none on any error.
std::optional<std::wstring> console_user_sid();

// The name of desktop h; "" when it cannot be read.
std::wstring _desk_name(HDESK h);

// Moves the calling thread to the desktop that receives input, when that is a
// different one (always on a thread's first call). True when it moved.
bool follow_input_desktop();

// The desktop the calling thread was last moved to, or "Default".
std::wstring current_desktop();

}  // namespace vyn_winsvc
