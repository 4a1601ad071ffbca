// How long a test may wait for the event it waits for. Deadlines are written
// for a plain build on a busy machine; sanitizer builds and programs under
// Wine run several times slower, and this one factor stretches every deadline
// for them. Tests wait for the event itself and use the deadline only to fail.
#pragma once
#include <chrono>

namespace vyn::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
inline constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * kSlowdown;
}

}  // namespace vyn::testing
