/*
 * Replaces an application bundle by driving the macOS command-line tools, each run as a child
 * process under a deadline. install finds the bundle around the executable, makes a mount point
 * and hands over to swap, which mounts the image, checks the app in it, moves the old bundle aside
 * and copies the new one in. install then detaches and deletes the image whatever came of it. A
 * successful swap records the target in a process-wide slot, and relaunch does nothing until that
 * slot is filled, so it must come after install.
 */
#include "mac_update.h"

#include "base/platform.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace qmrnupd::mac_update {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path>& new_bundle_slot() {
  static std::optional<fs::path> slot;
  return slot;
}

std::string strip(const std::string& s) {
  constexpr const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool ends_with_app(const fs::path& p) { return p.filename().string().ends_with(".app"); }

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, perhaps after it had been given to another file. run also reads get() >= 0 as
// "this pipe is still open".
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A pipe whose ends are not inherited; the child gets its write end by dup2.
struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    r.reset(fds[0]);
    w.reset(fds[1]);
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The pointers lead into the strings of args, so args must stay alive and unchanged until the
// spawn call returns. The closing null is how the spawned program finds the end of its arguments.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// An exit with code 1 gives 1 and an end by SIGKILL gives -9, so a caller that tests for non-zero
// catches both.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
  return -1;
}

// Starts a program that the caller does not wait for. A thread of its own
// reaps it when it ends, so it never lingers as a zombie; in a session of its
// own it also outlives this process.
void start_detached(std::vector<std::string> cmd, bool new_session, bool search_path) {
  SpawnAttr sa;
  if (new_session) posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID);
  auto argv = argv_of(cmd);
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, argv[0], nullptr, &sa.attr, argv.data(), environ)
                       : posix_spawn(&pid, argv[0], nullptr, &sa.attr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "could not start " + cmd[0]);
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// A value of a property list in its XML form, without the document around it.
std::string xml_of(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  if (!xml) throw std::runtime_error("cannot write a property list value");
  std::unique_ptr<char, void (*)(char*)> owner(xml, plist_to_xml_free);
  std::string text(xml, len);
  const std::string open = "<plist version=\"1.0\">", close = "</plist>";
  const auto b = text.find(open), e = text.rfind(close);
  // plist_to_xml wraps the value in a header and a plist element. Cutting between the tags leaves,
  // for a number 5, just <integer>5</integer>, short enough for the refusal message in swap.
  if (b != std::string::npos && e != std::string::npos && e > b)
    text = text.substr(b + open.size(), e - b - open.size());
  return strip(text);
}

struct Identifier {
  bool text;          // a string, the only kind that can name this app
  std::string shown;  // as the message gives it
};

// The CFBundleIdentifier of an Info.plist (XML or binary), or nothing.
std::optional<Identifier> bundle_identifier(const fs::path& info) {
  std::string data;
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(info.c_str(), "rb"), std::fclose);
    if (!f) throw std::system_error(errno, std::generic_category(), "cannot read " + info.string());
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;) data.append(chunk, n);
    if (std::ferror(f.get())) throw std::system_error(EIO, std::generic_category(), "cannot read " + info.string());
  }
  plist_t root = nullptr;
  // The library takes a 32-bit length, so a larger file is not passed on, where the cast would cut
  // its size. Like an empty file, it leaves root null and is reported as not being a property
  // list.
  if (!data.empty() && data.size() <= UINT32_MAX)
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) throw std::runtime_error(info.string() + " is not a property list");
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
  if (!item) return std::nullopt;
  // An identifier of another type is returned with text false, so that swap can refuse it and
  // still show what it found.
  if (plist_get_node_type(item) != PLIST_STRING) return Identifier{false, xml_of(item)};
  uint64_t len = 0;
  const char* s = plist_get_string_ptr(item, &len);
  return Identifier{true, s ? std::string(s, len) : std::string()};
}

// The steps from mounting to the end of the swap; install runs its clean-up
// after them whatever they do.
Result swap(const fs::path& dmg, const fs::path& target, const fs::path& mnt, bool& attached,
            const Timeouts& timeouts) {
  auto att =
      run({"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mnt.string(), dmg.string()},
          timeouts.tool);
  if (att.status != 0) {
    std::string why = strip(att.err);
    if (why.empty()) why = strip(att.out);
    return {false, "Could not open the update (.dmg): " + why};
  }
  // Set only after a successful attach: install detaches on this flag, and there is nothing to
  // detach when the mount failed.
  attached = true;

  std::vector<std::string> apps;
  for (const auto& entry : fs::directory_iterator(mnt))
    if (ends_with_app(entry.path())) apps.push_back(entry.path().filename().string());
  if (apps.size() != 1) return {false, "The update .dmg doesn't contain exactly one app - not installed."};
  fs::path src = mnt / apps.front();

  auto bid = bundle_identifier(src / "Contents" / "Info.plist");
  // This check and the signature check come before the installed bundle is touched, so a refusal
  // needs no undoing.
  if (!bid || !bid->text || bid->shown != BUNDLE_ID)
    return {false, "The update is for a different app (" + (bid ? bid->shown : "no identifier") + ") - not installed."};

  auto sig = run({"codesign", "--verify", "--deep", src.string()}, timeouts.tool);
  if (sig.status != 0) return {false, "The update's code signature is not valid - not installed.\n" + strip(sig.err)};

  fs::path old = target;
  // The suffix goes straight onto the name, as in Name.app.old-1700000000. The old bundle thus
  // stays in the same folder, where a rename moves it without copying, and it no longer ends in
  // ".app".
  old += ".old-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  fs::rename(target, old);

  std::string failure;
  // run throws when ditto cannot start or runs out of time. Catching that here turns it into a
  // failure text, so the old bundle is put back in these cases too and not only after a non-zero
  // exit.
  try {
    auto copy = run({"ditto", src.string(), target.string()}, timeouts.copy);
    if (copy.status != 0) {
      failure = strip(copy.err);
      if (failure.empty()) failure = "ditto failed";
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::error_code ignored;
  if (!failure.empty()) {
    // The partial copy has to go first, since a directory cannot be renamed onto one that is not
    // empty.
    fs::remove_all(target, ignored);
    fs::rename(old, target);
    return {false, "Update not installed (your current version was kept): " + failure};
  }
  fs::remove_all(old, ignored);
  new_bundle_slot() = target;
  return {true, "Update installed. VYN Tech will now reopen."};
}

}  // namespace

const std::optional<fs::path>& new_bundle() { return new_bundle_slot(); }

// Climbs from the executable towards the root, so /Applications/X.app/Contents/MacOS/x gives
// /Applications/X.app. With nested bundles the innermost one wins. The error_code form makes a
// folder that cannot be examined count as no match instead of throwing.
std::optional<fs::path> bundle_of(const fs::path& exe) {
  fs::path p = fs::absolute(exe).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  while (!p.empty() && p != "/") {
    std::error_code ec;
    if (ends_with_app(p) && fs::is_directory(p / "Contents", ec)) return p;
    fs::path up = p.parent_path();
    if (up == p) break;
    p = up;
  }
  return std::nullopt;
}

Finished run(const std::vector<std::string>& cmd, std::chrono::seconds timeout) {
  if (cmd.empty()) throw std::invalid_argument("run: empty command");
  Pipe out, err;
  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, out.w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa.fa, err.w.get(), STDERR_FILENO);
  std::vector<std::string> args = cmd;
  auto argv = argv_of(args);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa.fa, nullptr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "could not start " + cmd[0]);
  // The parent must drop its own write ends. While it held them, read would never report end of
  // file and the loop below would run until the deadline.
  out.w.reset();
  err.w.reset();

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  // The time left, cut to 60000 ms so that it fits poll's int. With the default 120 s the first
  // poll waits at most 60 s, finds nothing ready and the loop simply polls again. Zero means that
  // the deadline has passed.
  auto left_ms = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return ms > 0 ? static_cast<int>(std::min<long long>(ms, 60000)) : 0;
  };

  Finished done;
  // Both pipes are drained together, so a child filling one cannot stall.
  Fd* fds[2] = {&out.r, &err.r};
  std::string* bufs[2] = {&done.out, &done.err};
  bool timed_out = false;
  while (out.r.get() >= 0 || err.r.get() >= 0) {
    pollfd pf[2];
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i]->get() >= 0) {
        // Closed pipes are left out, so pf is packed from the front and which[k] leads back to the
        // right pipe and buffer. If only stderr is open, pf[0] is stderr and which[0] is 1.
        pf[n] = {fds[i]->get(), POLLIN, 0};
        which[n++] = i;
      }
    int ms = left_ms();
    if (ms == 0) {
      timed_out = true;
      break;
    }
    int r = ::poll(pf, n, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up also has to lead to a read: data may still be waiting, and only a read of 0
      // bytes closes the pipe and lets the loop end.
      if (!(pf[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t got = ::read(pf[k].fd, chunk, sizeof chunk);
      if (got > 0) bufs[which[k]]->append(chunk, static_cast<size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fds[which[k]]->reset();
    }
  }

  int wstatus = 0;
  while (!timed_out) {
    // Closed pipes do not prove that the child has ended, because it can close its output and go
    // on working. It is therefore polled every 5 ms against the same deadline rather than waited
    // for without limit.
    pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (left_ms() == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(cmd[0] + " did not finish within " + std::to_string(timeout.count()) +
                             " s and was stopped");
  }
  done.status = status_of(wstatus);
  return done;
}

Result install(const fs::path& dmg, const fs::path& exe, const Timeouts& timeouts) {
  auto target = bundle_of(exe);
  if (!target) return {false, "This copy of VYN Tech isn't running from an .app - install the update by hand."};

  fs::path parent = target->parent_path();
  // The swap renames and creates entries in the folder that holds the bundle, so that folder is
  // the one that must be writable. On this path the image is not deleted, since Finder has just
  // been asked to open it.
  if (::access(parent.c_str(), W_OK) != 0) {
    start_detached({"open", dmg.string()}, false, true);
    return {false, "You don't have permission to change " + parent.string() +
                       ".\n\nThe update has been opened in Finder: drag Quillmoren VYN Tech onto Applications "
                       "and replace the old one."};
  }

  // mkdtemp replaces the X characters in place, so tmpl names the real folder only after the call.
  std::string tmpl = (vyn::platform::temp_dir() / "qmrnvyntech-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "cannot make " + tmpl);
  const fs::path mnt = tmpl;

  // The clean-up may itself throw (a detach that cannot run), which then
  // replaces the outcome, so it runs here rather than in a destructor.
  bool attached = false;
  Result result;
  std::exception_ptr error;
  try {
    result = swap(dmg, *target, mnt, attached, timeouts);
  } catch (...) {
    error = std::current_exception();
  }
  if (attached) run({"hdiutil", "detach", "-quiet", mnt.string()}, timeouts.tool);
  std::error_code ignored;
  // This removes only an empty folder. If the image is still mounted there, the call fails quietly
  // and does not reach into the mounted files.
  fs::remove(mnt, ignored);
  fs::remove(dmg, ignored);
  if (error) std::rethrow_exception(error);
  return result;
}

void relaunch() {
  const auto& bundle = new_bundle_slot();
  if (!bundle || bundle->empty()) return;
  // The path is the script's $1, so the shell never reads it as script text.
  start_detached({"/bin/sh", "-c", "sleep 2; open -n \"$1\"", "sh", bundle->string()}, true, false);
}

}  // namespace qmrnupd::mac_update
