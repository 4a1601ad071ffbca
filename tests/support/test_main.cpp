// The tests' main: like the program, it ends without waiting for detached
// workers and without running static destructors underneath them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(rc);
}
