// Ownership of Windows handles and system-allocated memory: each owner frees
// what it holds when it is dropped, on every path.
#pragma once
#include <windows.h>

#include <utility>

namespace vyn_winsvc {

// Holds one T released by Free (unless it is Null). put() hands the address to
// an out-parameter of a Windows call, after freeing what was held.
template <class T, auto Free, T Null = T{}>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T v) : v_(v) {}
  Owned(Owned&& o) noexcept : v_(std::exchange(o.v_, Null)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.v_, Null));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T get() const { return v_; }
  explicit operator bool() const { return v_ != Null; }
  T* put() {
    reset();
    return &v_;
  }
  T release() { return std::exchange(v_, Null); }
  void reset(T v = Null) {
    T old = std::exchange(v_, v);
    if (old != Null) Free(old);
  }

 private:
  T v_ = Null;
};

using UniqueHandle = Owned<HANDLE, &CloseHandle>;

}  // namespace vyn_winsvc
