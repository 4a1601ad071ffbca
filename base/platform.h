// The few operating-system services of the console and the updater that
// differ between Windows and POSIX systems.
#pragma once
#include <cstdint>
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

// The running program's own executable, absolute. Throws (a system or
// file-system error) when the system cannot tell; it is never guessed.
std::filesystem::path program_path();

// The system's temporary folder.
std::filesystem::path temp_dir();

// The shell's default "open" of a file (on Windows it starts an installer).
// Throws std::system_error when the action cannot be started, and
// std::runtime_error when the opener itself reports a failure.
void shell_open(const std::filesystem::path& file);

// A file just created for writing; closed when it goes out of scope.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept : h_(other.h_) { other.h_ = -1; }
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();
  // Both throw std::system_error.
  void write(std::string_view data);
  void close();

 private:
  friend class PrivateDir;
  explicit NewFile(std::intptr_t handle) : h_(handle) {}
  std::intptr_t h_;
};

// A folder that no other user can change, so that what is checked in it stays
// as it was checked, even under a temporary folder that every user shares.
// Made for this user alone when missing. Refused with
// std::filesystem::filesystem_error when it is a link, not a folder, another
// user's, or open to other users' writes. Names are plain file names in it;
// no entry in it is ever followed as a link.
class PrivateDir {
 public:
  explicit PrivateDir(const std::filesystem::path& dir);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // A new empty file; an entry of that name goes first (a link itself, never
  // what it points at). Throws std::system_error.
  NewFile create(const std::string& name) const;
  // Errors are ignored.
  void remove(const std::string& name) const noexcept;
  // Replaces an entry called `to`, a link included, without following it.
  // Throws std::filesystem::filesystem_error.
  void rename(const std::string& from, const std::string& to) const;

 private:
  std::filesystem::path path_;
  std::intptr_t h_ = -1;  // the folder, held open
};

// Gives the toolkit's X display connection (its ConnectionNumber) a send
// buffer of a few MiB, so that putting a large picture does not wait on a
// full socket. Nothing on Windows, where the toolkit draws without X11.
void widen_display_socket(int fd);

// A process without a console may lack its standard streams; give the missing
// ones the null device so that nothing written to them lands in another file.
void ensure_std_streams();

}  // namespace vyn::platform
