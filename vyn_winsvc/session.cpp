/*
 * Starts processes in a session, looks up the console user and moves threads between desktops.
 * Both start functions get a token and its environment block, then meet in create_as, which fills
 * a Process whose handles close themselves. Token and process creation calls go through calls(),
 * so a test can replace them, while desktop, user name and SID text queries go straight to
 * Windows. The desktop a thread sits on is remembered per thread in _tls, which
 * follow_input_desktop writes and current_desktop reads.
 */
#include "vyn_winsvc/session.h"

#include <sddl.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

#include "vyn_winsvc/win_error.h"

namespace vyn_winsvc {
namespace {

constexpr DWORD _GENERIC_ALL = 0x10000000;
constexpr int _UOI_NAME = 2;

SessionCalls windows_calls;
// Atomic because one thread may replace the calls while others read them. The object is not owned
// here, so a replacement has to outlive its use.
std::atomic<SessionCalls*> current_calls{&windows_calls};
SessionCalls& calls() { return *current_calls.load(); }

// Looks up calls() at the moment of closing, so a handle is closed through the set that is current
// then, even if another set opened it.
void close_handle(HANDLE h) { calls().CloseHandle(h); }
void destroy_environment(LPVOID block) { calls().DestroyEnvironmentBlock(block); }

// What the functions open and close again themselves goes through calls().
using Handle = Owned<HANDLE, &close_handle>;
using UniqueEnvironment = Owned<LPVOID, &destroy_environment>;
using UniqueDesktop = Owned<HDESK, &CloseDesktop>;

// Per-thread desktop state. The handle is the desktop the thread sits on, so it
// is never closed while the thread uses it, not even when the thread ends. The
// state is trivially destructible on purpose: thread_local destructors of
// mingw-w64's static runtime can crash at thread exit. A name always fits,
// since _desk_name reads at most 255 characters.
struct DesktopState {
  HDESK hdesk;
  bool has_desk;      // false until the thread is first moved
  wchar_t desk[256];  // "" when the name was unreadable
};
thread_local DesktopState _tls{};

struct Process {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// CreateProcessAsUserW with what both start functions share: no application
// name, a writable copy of the command line, no inherited handles, the
// token's environment and the interactive default desktop.
bool create_as(HANDLE token, const std::wstring& cmdline, const std::wstring& cwd, DWORD flags, LPVOID env,
               Process& out) {
  // The wide form of the call may write into its command line, which rules out passing the
  // string's own const text.
  std::vector<wchar_t> cmd(cmdline.begin(), cmdline.end());
  cmd.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.lpDesktop = const_cast<LPWSTR>(L"winsta0\\default");
  PROCESS_INFORMATION pi{};
  if (!calls().CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, FALSE, flags, env,
                                    cwd.empty() ? nullptr : cwd.c_str(), &si, &pi))
    return false;
  // Both handles get an owner before anything else happens, so later exits in the callers cannot
  // leak them.
  out.process.reset(pi.hProcess);
  out.thread.reset(pi.hThread);
  out.pid = pi.dwProcessId;
  return true;
}

}  // namespace

BOOL SessionCalls::OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  return ::OpenProcessToken(process, access, token);
}
BOOL SessionCalls::DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                    SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE copy) {
  return ::DuplicateTokenEx(token, access, attributes, level, type, copy);
}
BOOL SessionCalls::SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD size) {
  return ::SetTokenInformation(token, info_class, info, size);
}
BOOL SessionCalls::CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  return ::CreateEnvironmentBlock(environment, token, inherit);
}
BOOL SessionCalls::DestroyEnvironmentBlock(LPVOID environment) { return ::DestroyEnvironmentBlock(environment); }
BOOL SessionCalls::CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR cmdline,
                                        LPSECURITY_ATTRIBUTES process_attributes,
                                        LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD flags,
                                        LPVOID environment, LPCWSTR cwd, LPSTARTUPINFOW startup,
                                        LPPROCESS_INFORMATION info) {
  return ::CreateProcessAsUserW(token, application, cmdline, process_attributes, thread_attributes, inherit_handles,
                                flags, environment, cwd, startup, info);
}
BOOL SessionCalls::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD SessionCalls::WTSGetActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }
BOOL SessionCalls::WTSQueryUserToken(ULONG session, PHANDLE token) { return ::WTSQueryUserToken(session, token); }

void set_session_calls(SessionCalls* c) { current_calls.store(c ? c : &windows_calls); }

std::pair<UniqueHandle, DWORD> start_as_system_in_session(DWORD session_id, const std::wstring& cmdline,
                                                          const std::wstring& cwd) {
  Handle own;
  if (!calls().OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, own.put())) throw_last_error("OpenProcessToken");
  Handle copy;
  // The session is changed on a copy, so this process's own token stays in its session. The copy
  // is a primary token because CreateProcessAsUserW does not start a process from an impersonation
  // token.
  if (!calls().DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, copy.put()))
    throw_last_error("DuplicateTokenEx");
  // Changing a token's session takes the privilege to act as part of the operating system, which
  // LocalSystem holds.
  if (!calls().SetTokenInformation(copy.get(), TokenSessionId, &session_id, sizeof session_id))
    throw_last_error("SetTokenInformation");
  // Has to live until the process is created. The block is Unicode text, hence
  // CREATE_UNICODE_ENVIRONMENT in the flags below.
  UniqueEnvironment env;
  if (!calls().CreateEnvironmentBlock(env.put(), copy.get(), FALSE)) throw_last_error("CreateEnvironmentBlock");
  Process p;
  if (!create_as(copy.get(), cmdline, cwd, CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                 env.get(), p))
    throw_last_error("CreateProcessAsUserW");
  p.thread.reset();
  // release() takes the handle away from p, which would otherwise close it on return; from here on
  // the caller has to close it.
  return {UniqueHandle(p.process.release()), p.pid};
}

bool start_as_console_user(const std::wstring& cmdline, const std::wstring& cwd) {
  try {
    Handle user;
    // With no console session the id is 0xFFFFFFFF, for which Windows has no user token, so the
    // result is false.
    if (!calls().WTSQueryUserToken(calls().WTSGetActiveConsoleSessionId(), user.put())) return false;
    UniqueEnvironment env;
    if (!calls().CreateEnvironmentBlock(env.put(), user.get(), FALSE)) return false;
    Process p;
    if (!create_as(user.get(), cmdline, cwd, CREATE_UNICODE_ENVIRONMENT, env.get(), p)) return false;
    // Nothing here waits for the new process, so both handles are closed; that does not end the
    // process.
    p.thread.reset();
    p.process.reset();
    return true;
  } catch (...) {
    return false;
  }
}

std::wstring console_user_name() {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, calls().WTSGetActiveConsoleSessionId(), WTSUserName, &buf,
                                   &bytes))
    return L"";
  // Frees the buffer after the returned string has been copied from it.
  Owned<PVOID, &WTSFreeMemory> owned(buf);
  return buf ? std::wstring(buf) : std::wstring();
}

std::optional<std::wstring> console_user_sid() {
  try {
    Handle token;
    if (!calls().WTSQueryUserToken(calls().WTSGetActiveConsoleSessionId(), token.put())) return std::nullopt;
    DWORD len = 0;
    // Meant to fail: without a buffer it only writes the needed byte count to len, so its result
    // is ignored. A len still at 0 means that the token could not be queried.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &len);
    if (len == 0) return std::nullopt;
    std::vector<unsigned char> buf(len);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), len, &len)) return std::nullopt;
    // The SID lies inside buf and User.Sid points to it, so buf must live until the text has been
    // made.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
    // The conversion allocates its text with LocalAlloc, so LocalFree has to release it, after the
    // copy is made.
    Owned<HLOCAL, &LocalFree> owned(text);
    return std::wstring(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::wstring _desk_name(HDESK h) {
  std::vector<wchar_t> buf(256, L'\0');
  DWORD needed = 0;
  // The size is in bytes: 256 characters of two bytes each are 512. A name that does not fit makes
  // the call fail and gives "".
  if (!GetUserObjectInformationW(h, _UOI_NAME, buf.data(), 512, &needed)) return L"";
  buf.back() = L'\0';
  return std::wstring(buf.data());
}

bool follow_input_desktop() {
  UniqueDesktop fresh(OpenInputDesktop(0, FALSE, _GENERIC_ALL));
  if (!fresh) return false;
  std::wstring name = _desk_name(fresh.get());
  // An unreadable name never counts as the same desktop, so the thread is moved again in that
  // case. On a match, fresh closes the handle just opened.
  if (!name.empty() && _tls.has_desk && name == _tls.desk) return false;
  // Windows refuses this while the thread has windows or hooks on its present desktop. _tls is
  // then left as it was.
  if (!SetThreadDesktop(fresh.get())) return false;
  // Closed only after the move, because Windows does not close a desktop that a thread is still
  // using.
  UniqueDesktop previous(_tls.hdesk);
  _tls.hdesk = fresh.release();
  _tls.has_desk = true;
  // copy() adds no terminator, so the next line does: "Default" has 7 characters and the zero goes
  // to index 7. The cap keeps that index at 255 or below.
  name.copy(_tls.desk, std::size(_tls.desk) - 1);
  _tls.desk[std::min(name.size(), std::size(_tls.desk) - 1)] = L'\0';
  return true;
}

std::wstring current_desktop() {
  // A desktop whose name was unreadable also comes out as "Default".
  return _tls.has_desk && _tls.desk[0] ? std::wstring(_tls.desk) : std::wstring(L"Default");
}

}  // namespace vyn_winsvc
