// The agent supervisor: the run handler of the agent service, which keeps one
// agent process running as SYSTEM in the console session. Portable: it reaches
// Windows only through SupervisorOs, so that tests can run it against a fake.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vyn_winsvc {

inline constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFF;
inline constexpr unsigned CYCLE_WAIT_MS = 2000;

// A started process. Dropping it closes its handle.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // False once the process has ended.
  virtual bool running() = 0;
  // The exit code of the ended process; throws on failure.
  virtual std::uint32_t exit_code() = 0;
  // Ends the process with exit code 0; failures are ignored.
  virtual void terminate() noexcept = 0;
};

struct StartedAgent {
  std::unique_ptr<AgentProcess> process;
  std::uint32_t pid = 0;
};

// The Windows calls of the run handler.
class SupervisorOs {
 public:
  virtual ~SupervisorOs() = default;
  // Waits on the stop event for at most ms; true when the wait ended any way
  // other than by its time-out.
  virtual bool wait_stop(unsigned ms) = 0;
  // An information entry in the event log.
  virtual void event_log_info(const std::wstring& text) = 0;
  // WTSGetActiveConsoleSessionId.
  virtual std::uint32_t console_session() = 0;
  // The newest installed agent executable (CurrentExe), or none.
  virtual std::optional<std::wstring> registry_exe() = 0;
  // The absolute path of the service process's own executable.
  virtual std::wstring own_exe() = 0;
  // Starts cmdline as SYSTEM in the session, in folder cwd; throws on failure.
  virtual StartedAgent start_in_session(std::uint32_t session, const std::wstring& cmdline,
                                        const std::wstring& cwd) = 0;
  // Milliseconds since the system started (GetTickCount64). Unlike the wall
  // clock it is never set back, so a clock change cannot hold up a restart.
  virtual std::uint64_t tick_ms() = 0;
};

using LogFn = std::function<void(const std::string&)>;
using EnrolledFn = std::function<bool()>;

// The agent's command line for executable exe.
std::wstring agent_command_line(const std::wstring& exe);
// The folder part of a Windows path ("C:\a\b.exe" -> "C:\a", "C:\b.exe" -> "C:\").
std::wstring folder_of(const std::wstring& path);

class AgentSupervisor {
 public:
  AgentSupervisor(SupervisorOs& os, LogFn log, EnrolledFn agent_enrolled);

  // The run handler: runs cycles until the stop event is set, then ends the agent.
  // display_name heads the event-log entry.
  void run(const std::wstring& display_name);
  // One cycle, under the error guard.
  void cycle();

  void _kill_child();
  bool _child_alive();

  struct Child {
    std::unique_ptr<AgentProcess> process;
    std::uint32_t pid = 0;
    std::uint32_t session = 0;
  };
  const std::optional<Child>& child() const { return child_; }
  int backoff() const { return backoff_; }
  // The tick of the last successful start; none before the first.
  std::optional<std::uint64_t> last_start() const { return last_start_; }

 private:
  void guarded_cycle();

  SupervisorOs& os_;
  LogFn log_;
  EnrolledFn agent_enrolled_;
  std::optional<Child> child_;
  int backoff_ = 3;
  std::optional<std::uint64_t> last_start_;
};

}  // namespace vyn_winsvc
