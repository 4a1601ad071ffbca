// The POSIX platform layer: the program's own path and the desktop's "open".
#include "base/platform.h"
#include "tests/support/child.h"
#include "tests/support/platform_checks.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

namespace {
namespace fs = std::filesystem;
namespace platform = vyn::platform;

using vyn::testing::slurp;

TEST(ProgramPath, IsThisProgram) { vyn::testing::expect_program_path_is("platform_test"); }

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
  EXPECT_EQ(got,
            "E filesystem error: cannot learn the program's own path: No such file or directory "
            "[/proc/self/exe]");
}

class ShellOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "platform_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    fs::create_directories(dir / "bin");
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir / "bin").c_str(), 1);  // nothing else: a real opener must not be found
    file = dir / "Setup 9.9.9 $x.exe";
    std::ofstream(file) << "installer";
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    fs::remove_all(dir);
  }
  // An opener that records its argument, then runs `then`.
  void opener(const std::string& then) {
    const fs::path p = dir / "bin" / "xdg-open";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "arg").string() << "'\n" << then << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string outcome() {
    try {
      platform::shell_open(file);
      return "opened";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path dir, file;
  std::string saved_path;
};

TEST_F(ShellOpen, ReportsWhatTheOpenerDid) {
  const std::string cannot = "xdg-open could not open " + file.string() + ": ";
  const struct {
    const char* then;
    std::string want;
  } cases[] = {
      {"exit 0", "opened"},
      {"exit 4", cannot + "it exited with status 4"},
      {"kill -9 $$", cannot + "it was ended by signal 9"},
  };
  for (const auto& c : cases) {
    opener(c.then);
    EXPECT_EQ(outcome(), c.want) << c.then;
    EXPECT_EQ(slurp(dir / "arg"), file.string()) << c.then;
    fs::remove(dir / "arg");
  }
}

TEST_F(ShellOpen, OpenerThatCannotStart) {
  try {
    platform::shell_open(file);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "could not start xdg-open: No such file or directory");
  }
}

}  // namespace
