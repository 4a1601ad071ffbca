// The few operating-system services of the console and the updater that
// differ between Windows and POSIX systems.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::platform {

// Groups the program's windows on the Windows taskbar; nothing elsewhere.
void set_app_user_model_id(std::string_view id);

// The signed-in user's name, or nothing when the system has none to give.
std::optional<std::string> user_name();

// The folder that holds the running program, absolute.
std::filesystem::path program_dir();

// The running program's own executable, absolute.
std::filesystem::path program_path();

// The system's temporary folder.
std::filesystem::path temp_dir();

// The shell's default "open" of a file (on Windows it starts an installer).
// Throws std::system_error when the action cannot be started.
void shell_open(const std::filesystem::path& file);

// Gives the toolkit's X display connection (its ConnectionNumber) a send
// buffer of a few MiB, so that putting a large picture does not wait on a
// full socket. Nothing on Windows, where the toolkit draws without X11.
void widen_display_socket(int fd);

// A process without a console may lack its standard streams; give the missing
// ones the null device so that nothing written to them lands in another file.
void ensure_std_streams();

}  // namespace vyn::platform
