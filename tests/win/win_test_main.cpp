/*
 * Installs the crash guard before GoogleTest parses arguments and runs the tests.
 */
#include <gtest/gtest.h>

#include "crash_guard.h"

int wmain(int argc, wchar_t** argv) {
  vyn_winsvc::test::install_crash_guard();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
