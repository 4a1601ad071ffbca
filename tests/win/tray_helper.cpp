// A second process with a tray icon from the file named on its command line;
// it keeps the icon for up to a minute (stretched like the tests' deadlines)
// or until it is ended.
#include <windows.h>

#include "crash_guard.h"
#include "vyn_winsvc/tray.h"
#include "win_test_util.h"

int wmain(int argc, wchar_t** argv) {
  vyn_winsvc::test::install_crash_guard();
  if (argc < 2) return 2;
  vyn_winsvc::Tray tray(argv[1], nullptr, nullptr);
  Sleep(vyn_winsvc::test::wait_ms(std::chrono::seconds(60)));
  return 0;
}
