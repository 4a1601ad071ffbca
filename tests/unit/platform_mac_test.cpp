// program_path as macOS finds it, against a stand-in for the loader's call.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/platform.h"

namespace {
namespace fs = std::filesystem;

std::string reported;  // what the stand-in loader says
int calls = 0;
bool never_fits = false;

}  // namespace

// It has to sit outside the unnamed namespace: inside it the function would have internal linkage,
// and program_path could not link to it.
extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize) {
  ++calls;
  // The size counts the terminating NUL, which the copy below also takes along.
  const auto need = static_cast<std::uint32_t>(reported.size() + 1);
  // With never_fits set, each call asks for one byte more than it was offered, so growing the
  // buffer to the requested size never succeeds.
  if (never_fits || *bufsize < need) {
    *bufsize = never_fits ? *bufsize + 1 : need;
    return -1;
  }
  std::memcpy(buf, reported.c_str(), need);
  return 0;
}

namespace {

class MacProgramPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "platform_mac_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    // The temporary directory may itself lie behind a link, and the expected paths are compared as
    // resolved text.
    root = fs::canonical(t);
    // The globals outlive each test, so they are put back here; reported is set by the tests
    // themselves.
    calls = 0;
    never_fits = false;
  }
  void TearDown() override { fs::remove_all(root); }
  std::string outcome() {
    try {
      return "path " + vyn::platform::program_path().string();
    } catch (const std::exception& e) {
      return std::string("error ") + e.what();
    }
  }
  fs::path root;
};

TEST_F(MacProgramPath, ResolvesLinksAndDotsOfTheLoadersPath) {
  // Longer than the first buffer, so the loader is asked twice.
  fs::path real = root / "Applications" / "Quillmoren VYN Tech.app" / "Contents" / "MacOS";
  // Eight names of 150 characters add up to 1200, past 1024, while each one stays below the usual
  // 255 limit for a single name.
  for (int i = 0; i < 8; ++i) real /= std::string(150, static_cast<char>('a' + i));
  fs::create_directories(real);
  std::ofstream(real / "vyn_tech") << "";
  fs::create_symlink(root / "Applications", root / "Apps");
  const fs::path via = root / "Apps" / "Quillmoren VYN Tech.app" / "Contents" / ".." / "Contents" /
                       fs::relative(real, root / "Applications" / "Quillmoren VYN Tech.app" / "Contents") / "vyn_tech";
  reported = via.string();
  ASSERT_GT(reported.size(), 1024u);
  EXPECT_EQ(outcome(), "path " + (real / "vyn_tech").string());
  EXPECT_EQ(calls, 2);

  fs::create_directories(root / "Applications" / "x");
  std::ofstream(root / "Applications" / "y") << "";
  // The directory x must exist for the ".." after it to resolve. This path is short enough for the
  // first buffer, hence the single call.
  reported = (root / "Apps" / "x" / ".." / "y").string();
  calls = 0;
  EXPECT_EQ(outcome(), "path " + (root / "Applications" / "y").string());
  EXPECT_EQ(calls, 1);
}

TEST_F(MacProgramPath, FailuresAreErrorsNotGuesses) {
  // The loader's answer is accepted here, but resolving it fails because "gone" was never created.
  reported = (root / "gone" / "vyn_tech").string();
  EXPECT_EQ(outcome(), "error cannot learn the program's own path: No such file or directory");
  never_fits = true;
  EXPECT_EQ(outcome(), "error cannot learn the program's own path: Value too large for defined data type");
}

}  // namespace
