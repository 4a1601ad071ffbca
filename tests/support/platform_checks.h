// Checks of the platform layer that hold on every system it is built for;
// the Linux tests and the Windows tests under Wine both run them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/platform.h"

namespace vyn::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// program_path names this very program, whose file is called `name`.
inline void expect_program_path_is(const std::string& name) {
  const std::filesystem::path p = platform::program_path();
  EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_EQ(p.filename(), name);
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << p;
  EXPECT_EQ(platform::program_dir(), p.parent_path());
}

}  // namespace vyn::testing
