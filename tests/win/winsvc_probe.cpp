// Started by the session tests: writes what it was started with to the report
// file named by its first argument, then exits with the code of the second.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "crash_guard.h"
#include "win_test_util.h"

using namespace vyn_winsvc::test;

int wmain(int argc, wchar_t** argv) {
  install_crash_guard();
  if (argc < 3) return 100;
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  std::string report = "cmdline=" + narrow(GetCommandLineW()) + "\n" + "cwd=" + narrow(cwd) + "\n" +
                       "parent_only=" + (GetEnvironmentVariableW(L"VYN_PARENT_ONLY", nullptr, 0) ? "set" : "unset") +
                       "\n" + "session=" + std::to_string(session) + "\n";
  write_text(std::wstring(argv[1]) + L".tmp", report);
  MoveFileExW((std::wstring(argv[1]) + L".tmp").c_str(), argv[1], MOVEFILE_REPLACE_EXISTING);
  return _wtoi(argv[2]);
}
