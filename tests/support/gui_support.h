// Helpers for tests that drive real Tk windows under Xvfb.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "base/tk.h"
#include "tests/support/test_time.h"

namespace vyn::testing {

// Runs the event loop until pred() holds; false once the deadline of ms
// milliseconds (stretched for slow builds) has passed.
inline bool pump_until(tk::Interp& in, const std::function<bool()>& pred, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(ms));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!in.do_one_event(false)) Tcl_Sleep(2);
  }
  return true;
}

// Runs the event loop for ms milliseconds, and at least once.
inline void pump_for(tk::Interp& in, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    if (!in.do_one_event(false)) Tcl_Sleep(2);
  } while (std::chrono::steady_clock::now() < end);
}

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base / ("vyn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + "-" + std::to_string(i));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

}  // namespace vyn::testing
