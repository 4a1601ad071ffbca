#include "platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace vyn::platform {

void set_app_user_model_id(std::string_view) {}

std::optional<std::string> user_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name ||
      !*found->pw_name)
    return std::nullopt;
  return std::string(found->pw_name);
}

std::filesystem::path program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::absolute("vyn_tech");
  return p;
}

std::filesystem::path program_dir() { return program_path().parent_path(); }

std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }

void shell_open(const std::filesystem::path& file) {
  // xdg-open is the desktop's "open"; run it as an argument list, never a shell line.
  std::string prog = "xdg-open";
  std::string arg = file.string();
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "xdg-open");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "xdg-open could not open " + arg);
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
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul >= 0 && nul != fd) {
      dup2(nul, fd);
      close(nul);
    }
  }
}

}  // namespace vyn::platform
