// Replaces the running macOS application bundle with the one inside a
// downloaded disk image, and reopens the program from it afterwards.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn_config.h"

namespace qmrnupd::mac_update {

// The identifier that an update's application must carry.
inline constexpr std::string_view BUNDLE_ID = vyn::config::bundle_id;

// What install returns: the message is meant for the user, shown unchanged.
struct Result {
  bool ok = false;
  std::string message;
};

// A command that ran to its end. The exit status is not judged here; a
// command ended by a signal has the negated signal number.
struct Finished {
  int status = 0;
  std::string out;
  std::string err;
};

// How long install lets each tool run before it is killed.
struct Timeouts {
  std::chrono::seconds tool{120};  // hdiutil and codesign
  std::chrono::seconds copy{600};  // ditto
};

// The freshly installed bundle; set once, by a successful install.
const std::optional<std::filesystem::path>& new_bundle();

// The application bundle (a folder ending in ".app" that holds "Contents")
// that contains the executable, or nothing.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe);

// Runs the argument list (no shell; the program is looked up on PATH) and
// captures its output. Throws std::system_error when it cannot be started and
// std::runtime_error when it runs past the time-out (it is killed first).
Finished run(const std::vector<std::string>& cmd, std::chrono::seconds timeout = std::chrono::seconds(120));

// Swaps the running bundle that holds exe for the one in the image dmg.
// Refusals and failures come back as (false, message); anything else throws,
// after the clean-up once the image has been handed to hdiutil.
Result install(const std::filesystem::path& dmg, const std::filesystem::path& exe, const Timeouts& timeouts = {});

// When install succeeded: starts a shell in a session of its own that waits
// 2 s and opens a new instance of the new bundle; not waited for. Throws
// std::system_error when the shell cannot be started.
void relaunch();

}  // namespace qmrnupd::mac_update
