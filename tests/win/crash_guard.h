// Under Wine a crashing test program can end with status 0; this turns any
// unhandled exception into a non-zero exit so that the run fails.
#pragma once
#include <windows.h>

#include <cstdio>

namespace vyn_winsvc::test {

inline constexpr UINT CRASH_EXIT_CODE = 0xC0DE;

inline LONG WINAPI crash_filter(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "crash: unhandled exception 0x%08lX\n",
               info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0UL);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), CRASH_EXIT_CODE);
  return EXCEPTION_EXECUTE_HANDLER;
}

inline void install_crash_guard() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(crash_filter);
}

}  // namespace vyn_winsvc::test
