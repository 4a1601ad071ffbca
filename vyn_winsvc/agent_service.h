// The agent service QMRNVYNAgent, hosted in the calling process.
#pragma once
#include <optional>
#include <string>

#include "vyn_winsvc/supervisor.h"

namespace vyn_winsvc {

inline constexpr wchar_t SERVICE_NAME[] = L"QMRNVYNAgent";
inline constexpr wchar_t SERVICE_DISPLAY[] = L"Quillmoren VYN Client Agent";
inline constexpr wchar_t SERVICE_DESCRIPTION[] =
    L"Keeps Quillmoren VYN Client unattended access running (installed by the customer's choice).";

// Hosts the service until it has stopped, then returns 0. log receives one
// text per call (UTF-8) and agent_enrolled is asked once per cycle, both on the
// service's run thread. Throws WinError when the process was not started by the
// service control manager.
int run_service(LogFn log, EnrolledFn agent_enrolled);

// HKLM\SOFTWARE\Quillmoren\VYN CurrentExe (64-bit view) when it names an
// existing file, else none.
std::optional<std::wstring> _registry_exe();

// The full path of this process's executable, from the loader: the service
// control manager may start it with an unquoted path that holds spaces, so the
// first command-line argument can name only part of it.
std::wstring _own_exe();

}  // namespace vyn_winsvc
