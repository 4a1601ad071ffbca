// The POSIX platform layer: the program's own path.
#include "base/platform.h"
#include "tests/support/child.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

namespace {
namespace fs = std::filesystem;
namespace platform = vyn::platform;

TEST(ProgramPath, IsThisProgram) {
  const fs::path p = platform::program_path();
  EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_EQ(p.filename(), "platform_test");
  EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(platform::program_dir(), p.parent_path());
}

// Without /proc the path cannot be learnt, and it must not be guessed. The
// child hides /proc in a mount namespace of its own and reports what it got.
TEST(ProgramPath, FailsRatherThanGuessesWithoutProc) {
  const std::string got = vyn::testing::in_child([]() -> std::string {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      return "skip";
    return "path " + platform::program_path().string();
  });
  if (got == "skip") GTEST_SKIP() << "no mount namespace for this user";
  EXPECT_EQ(got, "E filesystem error: cannot learn the program's own path: No such file or directory "
                 "[/proc/self/exe]");
}

}  // namespace
