// Helpers for tests that drive real Tk windows under Xvfb.
#pragma once
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// What a photo image holds, as RGB rows read back through the toolkit.
inline std::vector<unsigned char> photo_rgb(tk::Interp& in, const std::string& photo, int* w = nullptr,
                                            int* h = nullptr) {
  tk::Obj ppm = in({photo, "data", "-format", "ppm"});
  int len = 0;
  const unsigned char* b = Tcl_GetByteArrayFromObj(ppm.get(), &len);
  int pw = 0, ph = 0, head = 0;
  if (std::sscanf(reinterpret_cast<const char*>(b), "P6 %d %d 255%n", &pw, &ph, &head) != 2) return {};
  ++head;  // the one white-space character after the maximum
  if (w) *w = pw;
  if (h) *h = ph;
  return {b + head, b + std::min(len, head + pw * ph * 3)};
}

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0;; ++i) {
      path_ = base /
              ("vyn-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + "-" + std::to_string(i));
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
