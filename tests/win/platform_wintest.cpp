// The Windows side of the console's platform layer: the program's own path
// and the private download folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/platform.h"
#include "tests/support/platform_checks.h"

namespace {
namespace fs = std::filesystem;
namespace platform = vyn::platform;

using vyn::testing::slurp;

TEST(ProgramPath, IsThisProgram) { vyn::testing::expect_program_path_is("platform_wintest.exe"); }

// Each test works in a temporary folder named after the process id, so test processes running side
// by side don't share one. SetUp also clears that folder, since ids are reused and an earlier run
// may have died before TearDown.
class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("platform_wintest-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(PrivateDirTest, NewFilesReplaceWhatWasThere) {
  const fs::path dir = root / "Quillmoren-VYN-Tech-update";
  {
    const platform::PrivateDir d(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    // Both names are taken beforehand. The stale text has 17 characters and the new one 13, so a
    // create that didn't truncate would leave "new installerfile".
    std::ofstream(dir / "Setup.exe.part") << "a stale part file";
    std::ofstream(dir / "Setup.exe") << "an older installer";
    auto f = d.create("Setup.exe.part");
    f.write("new ");
    f.write("installer");
    // Closed before the rename, as Windows refuses to rename a file that is held open without
    // delete sharing.
    f.close();
    d.rename("Setup.exe.part", "Setup.exe");
    EXPECT_EQ(slurp(dir / "Setup.exe"), "new installer");
    EXPECT_FALSE(fs::exists(dir / "Setup.exe.part"));
    d.remove("Setup.exe");
    EXPECT_FALSE(fs::exists(dir / "Setup.exe"));
    EXPECT_THROW(d.rename("missing", "Setup.exe"), fs::filesystem_error);
  }
  // An existing folder of this user's is used as it is.
  const platform::PrivateDir again(dir);
}

TEST_F(PrivateDirTest, AFileInPlaceOfTheFolderIsRefused) {
  std::ofstream(root / "taken") << "x";
  // Caught by hand rather than with EXPECT_THROW, because the message must show that this check
  // refused the path.
  try {
    const platform::PrivateDir d(root / "taken");
    ADD_FAILURE() << "a file was taken for the folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("refusing a folder that is not a folder"), std::string::npos) << e.what();
  }
  EXPECT_EQ(slurp(root / "taken"), "x");
}

}  // namespace
