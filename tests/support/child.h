// Steps that a test runs in a child process of its own: as another user, in
// a mount namespace of its own, or wherever it must not change the test
// process itself.
#pragma once
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vyn::testing {

// Runs fn in a forked child and gives back the text that it returned, or "E "
// and the error's text. fn may do anything, so the test process should have
// no threads of its own at this point.
inline std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "E pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "E fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("E ") + e.what();
    }
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got;
}

// What another local user does to the file system before a test acts. The
// steps run in a forked child that makes system calls only, so this is safe
// when the test process already has threads.
inline constexpr uid_t kOtherUser = 65534;

struct OtherUserStep {
  enum Kind { make_dir, make_link } kind;
  std::string path;
  mode_t mode = 0;     // make_dir: exactly this mode, whatever the umask
  std::string target;  // make_link: what the link points at

  static OtherUserStep dir(std::string path, mode_t mode) { return {make_dir, std::move(path), mode, {}}; }
  static OtherUserStep link(std::string path, std::string target) {
    return {make_link, std::move(path), 0, std::move(target)};
  }
};

// Only root can act as another user.
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

// True when every step was taken.
inline bool as_other_user(const std::vector<OtherUserStep>& steps) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
    for (const auto& s : steps) {
      const bool ok = s.kind == OtherUserStep::make_dir
                          ? ::mkdir(s.path.c_str(), s.mode) == 0 && ::chmod(s.path.c_str(), s.mode) == 0
                          : ::symlink(s.target.c_str(), s.path.c_str()) == 0;
      if (!ok) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vyn::testing
