// How this module writes an error into a log line.
#pragma once
#include <exception>
#include <string>

namespace vyn_winsvc {

// The error's kind: its class name without the namespace ("WinError", "logic_error").
std::string error_kind(const std::exception& e);

// A system message fetched without its arguments, with the unfilled inserts
// ("%1", "%2!d!") taken out: "Bad EXE format for %1." gives "Bad EXE format for".
std::wstring without_inserts(const std::wstring& message);

}  // namespace vyn_winsvc
