// The agent service for the Wine tests, and its agent: one program, as in
// production. As a service it logs to service.log beside itself (each line
// after the tick count) and is enrolled while a file "enrolled" is there; each
// time it is asked, it adds a line to asked.log.
// Started with --agent it writes agent-<pid>.txt beside itself and stays up,
// or, while a file "agent-exit" beside it holds a number, exits at once with it.
// Started with --own-exe FILE it writes the path it finds for itself to FILE.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "crash_guard.h"
#include "vyn_winsvc/agent_service.h"
#include "win_test_util.h"

using namespace vyn_winsvc;
using namespace vyn_winsvc::test;

int wmain(int argc, wchar_t** argv) {
  install_crash_guard();
  const std::wstring dir = exe_dir();
  if (argc >= 2 && std::wstring(argv[1]) == L"--agent") {
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    write_text(dir + L"\\agent-" + std::to_wstring(GetCurrentProcessId()) + L".txt",
               "cmdline=" + narrow(GetCommandLineW()) + "\ncwd=" + narrow(cwd) + "\n");
    if (exists(dir + L"\\agent-exit")) return std::atoi(read_text(dir + L"\\agent-exit").c_str());
    Sleep(600000);
    return 0;
  }
  for (int i = 1; i + 1 < argc; ++i) {  // the path before it may have been split
    if (wcscmp(argv[i], L"--own-exe") == 0) {
      write_text(argv[i + 1], narrow(_own_exe()));
      return 0;
    }
  }
  const std::wstring log = dir + L"\\service.log";
  try {
    return run_service(
        [&](const std::string& text) { append_line(log, std::to_string(GetTickCount64()) + " " + text); },
        [&] {
          append_line(dir + L"\\asked.log", std::to_string(GetTickCount64()));
          return exists(dir + L"\\enrolled");
        });
  } catch (const std::exception& e) {
    append_line(log, std::string("error: ") + e.what());
    return 2;
  }
}
