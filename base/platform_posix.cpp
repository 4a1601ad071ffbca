/*
 * Implements the platform services with POSIX calls: user and program lookup, opening a file
 * through the desktop, private files, and descriptor setup. The private folder is opened once,
 * checked through that descriptor, and then used as the base for creating, removing and renaming
 * entries, so its path is not looked up again. A created file hands its descriptor to a NewFile,
 * which owns it from then on. Failed system calls are mostly turned into exceptions carrying
 * errno.
 */
#include "platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace vyn::platform {

void set_app_user_model_id(std::string_view) {}

std::optional<std::string> user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 with found left null, so both are tested. The
  // name points into buf and is copied before buf goes away.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name || !*found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

#ifndef __APPLE__  // macOS: platform_mac.cpp
std::filesystem::path program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::filesystem::filesystem_error("cannot learn the program's own path", "/proc/self/exe", ec);
  return p;
}
#endif

std::filesystem::path program_dir() { return program_path().parent_path(); }

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

void shell_open(const std::filesystem::path& file) {
  // xdg-open is the desktop's "open"; run it as an argument list, never a shell line.
  std::string prog = "xdg-open";
  std::string arg = file.string();
  // The spawn call wants modifiable char pointers, so they point into the two local strings, which
  // outlive the call.
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "could not start xdg-open");
  int status = 0;
  // Blocks until xdg-open itself ends; a signal that interrupts the wait just starts it again.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot wait for xdg-open");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string how = WIFEXITED(status) ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                                            : "it was ended by signal " + std::to_string(WTERMSIG(status));
  throw std::runtime_error("xdg-open could not open " + arg + ": " + how);
}

// ---- files that no other user can swap

namespace {

// Reads errno when called, so it has to come straight after the failed call.
std::system_error os_error(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

[[noreturn]] void refuse(const std::filesystem::path& dir, const char* why) {
  throw std::filesystem::filesystem_error(std::string("refusing a folder that ") + why, dir,
                                          std::make_error_code(std::errc::permission_denied));
}

}  // namespace

// A failure to close goes unheard here; call close() first where it matters. A moved-from or
// closed file holds -1 and is left alone.
NewFile::~NewFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

// The system may take fewer bytes than offered: if 4 of 10 are written, the loop goes on with the
// remaining 6.
void NewFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void NewFile::close() {
  if (h_ < 0) return;
  const int fd = static_cast<int>(h_);
  // Cleared before the call, so that the destructor does not close the same number again after a
  // failure, when it may already belong to another file.
  h_ = -1;
  if (::close(fd) != 0 && errno != EINTR) throw os_error("close");
}

PrivateDir::PrivateDir(const std::filesystem::path& dir) : path_(dir) {
  auto fail = [&](const char* what, int err) {
    throw std::filesystem::filesystem_error(what, dir, std::error_code(err, std::generic_category()));
  };
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path());
  // A folder that exists already is no error; it goes through the same checks as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create the folder", errno);
  // Held open from here on, so that whatever takes the path later, every
  // entry below is looked up in the folder that was checked.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved because lstat may overwrite errno. The link test comes first, since opening a link
    // with these flags can also report ENOTDIR.
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse(dir, "is a symbolic link");
    if (err == ENOTDIR) refuse(dir, "is not a folder");
    fail("cannot open the folder", err);
  }
  struct stat st {};
  const int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // Stays null both when fstat failed and when the folder passes. Mode 0755 passes; 0770 is
  // refused for its group write bit.
  const char* why = err                                  ? nullptr
                    : st.st_uid != ::geteuid()           ? "belongs to another user"
                    : (st.st_mode & (S_IWGRP | S_IWOTH)) ? "other users may write to"
                                                         : nullptr;
  // The destructor does not run for a constructor that throws, so the descriptor is closed by hand
  // here.
  if (err || why) {
    ::close(fd);
    if (err) fail("cannot open the folder", err);
    refuse(dir, why);
  }
  h_ = fd;
}

PrivateDir::~PrivateDir() { ::close(static_cast<int>(h_)); }

NewFile PrivateDir::create(const std::string& name) const {
  const int dir = static_cast<int>(h_);
  // A missing entry is fine, but a subfolder of that name makes this fail, as unlinkat without
  // AT_REMOVEDIR does not remove folders.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw os_error("remove");
  // O_EXCL makes the call fail if an entry of that name turns up again after the removal, instead
  // of opening it. Mode 0600 gives access to the owner alone.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("create");
  return NewFile(fd);
}

void PrivateDir::remove(const std::string& name) const noexcept { ::unlinkat(static_cast<int>(h_), name.c_str(), 0); }

void PrivateDir::rename(const std::string& from, const std::string& to) const {
  const int dir = static_cast<int>(h_);
  // Both names are resolved against the held descriptor; path_ serves just the error text.
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0)
    throw std::filesystem::filesystem_error("cannot rename", path_ / from, path_ / to,
                                            std::error_code(errno, std::generic_category()));
}

void widen_display_socket(int fd) {
  // Once: later calls find it wide already. The system may grant less
  // (net.core.wmem_max); the program works either way.
  const int bytes = 4 << 20;
  int now = 0;
  socklen_t len = sizeof now;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &now, &len) == 0 && now >= bytes) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void ensure_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF is what tells a closed descriptor; other outcomes leave the stream as it is.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free number. Going up from 0, a missing stream normally gets its own
    // number at once: with 0 open and 1 closed, nul is 1 and nothing is left to copy.
    if (nul >= 0 && nul != fd) {
      dup2(nul, fd);
      close(nul);
    }
  }
}

}  // namespace vyn::platform
