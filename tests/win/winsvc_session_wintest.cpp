#include <gtest/gtest.h>

#include "vyn_winsvc/session.h"

using namespace vyn_winsvc;

TEST(CurrentDesktop, ThreadNeverMovedAnswersDefault) { EXPECT_EQ(current_desktop(), L"Default"); }
