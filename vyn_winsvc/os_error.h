// The one error kind for a failed operating-system call. It builds on any
// platform so that the logic above the Windows calls can be tested natively.
#pragma once
#include <stdexcept>
#include <string>

namespace vyn_winsvc {

class OsError : public std::runtime_error {
 public:
  OsError(unsigned long code, const std::string& text) : std::runtime_error(text), code_(code) {}
  unsigned long code() const noexcept { return code_; }

 private:
  unsigned long code_;
};

}  // namespace vyn_winsvc
