// The build self-test: proves that a finished build carries working copies of
// the libraries the windowed program relies on, without showing a window.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyn {

// The two failures the self-test raises itself.
struct AssertionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct MissingFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The WebSocket round trip through a local server; returns the detail text.
std::string ws_loopback();

// The readable name of the type of the exception being handled (no namespaces).
std::string current_error_kind();

// Runs every check and writes the report to out_file; 0 when all passed, else 1.
// A report that cannot be written throws std::system_error with its path.
int selftest(const std::filesystem::path& out_file);

}  // namespace vyn
