/*
 * Keeps one agent process alive in the console session by polling. run() calls cycle() after each
 * timed-out wait and kills the agent once the wait ends otherwise. A cycle checks enrolment,
 * session and child in that order, and starts a process only when no child is left and the
 * back-off has passed. The child, back-off and last start carry over between cycles without a
 * lock, so the calls belong on one thread.
 */
#include "vyn_winsvc/supervisor.h"

#include <algorithm>
#include <exception>

#include "vyn_winsvc/error_text.h"

namespace vyn_winsvc {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

// The quotes keep a path with spaces together as one argument.
std::wstring agent_command_line(const std::wstring& exe) { return L"\"" + exe + L"\" --agent --svc"; }

std::wstring folder_of(const std::wstring& path) {
  std::wstring drive, rest = path;
  if (path.size() >= 2 && path[1] == L':') {
    drive = path.substr(0, 2);
    rest = path.substr(2);
  }
  // For "C:\a\b.exe", rest is "\a\b.exe", the scan stops at 3 and head "\a\" is trimmed to "\a".
  // For "C:\b.exe", head is a single separator, end reaches 0 and it is kept.
  size_t i = rest.size();
  while (i > 0 && !is_separator(rest[i - 1])) --i;
  std::wstring head = rest.substr(0, i);
  size_t end = head.size();
  while (end > 0 && is_separator(head[end - 1])) --end;
  if (end > 0) head.resize(end);  // a root keeps its separator
  return drive + head;
}

AgentSupervisor::AgentSupervisor(SupervisorOs& os, LogFn log, EnrolledFn agent_enrolled)
    : os_(os), log_(std::move(log)), agent_enrolled_(std::move(agent_enrolled)) {}

void AgentSupervisor::_kill_child() {
  if (!child_) return;
  child_->process->terminate();
  child_.reset();  // closes the handle
}

bool AgentSupervisor::_child_alive() { return child_ && child_->process->running(); }

void AgentSupervisor::run(const std::wstring& display_name) {
  os_.event_log_info(display_name + L" started");
  log_("Service started");
  backoff_ = 3;
  last_start_.reset();
  while (!os_.wait_stop(CYCLE_WAIT_MS)) cycle();
  _kill_child();
  log_("Service stopped");
}

void AgentSupervisor::cycle() {
  try {
    guarded_cycle();
  } catch (const std::exception& e) {
    log_("Service: " + error_kind(e) + ": " + e.what());
  } catch (...) {
    log_("Service: unknown: unknown error");
  }
}

void AgentSupervisor::guarded_cycle() {
  if (!agent_enrolled_()) {
    _kill_child();
    return;
  }
  std::uint32_t sid = os_.console_session();
  // A running child is left alone until there is a console session again.
  if (sid == NO_CONSOLE_SESSION) return;
  if (child_ && child_->session != sid) {
    log_("Console session changed " + std::to_string(child_->session) + " -> " + std::to_string(sid) +
         " - moving the agent");
    _kill_child();
  }
  if (_child_alive()) {
    // One cycle that finds the agent alive is enough to reset the delay.
    backoff_ = 3;
    return;
  }
  if (child_) {
    std::uint32_t code = child_->process->exit_code();
    log_("Agent stopped (exit " + std::to_string(code) + ") - starting it again");
    child_.reset();
    // The child is already dropped, so a later cycle does the start.
    if (code == 3) return;
  }
  if (last_start_ && os_.tick_ms() - *last_start_ < static_cast<std::uint64_t>(backoff_) * 1000) return;
  std::optional<std::wstring> newest = os_.registry_exe();
  std::wstring exe = newest ? *newest : os_.own_exe();
  StartedAgent started = os_.start_in_session(sid, agent_command_line(exe), folder_of(exe));
  child_ = Child{std::move(started.process), started.pid, sid};
  // Reached only when the start did not throw. After a failed start, time and back-off stay
  // unchanged, so the next cycle may try again.
  last_start_ = os_.tick_ms();
  // Successive starts raise the delay from 3 to 6, 12, 24, 48 and then 60 seconds, where it stays.
  backoff_ = std::min(backoff_ * 2, 60);
  log_("Agent started in session " + std::to_string(sid) + " (pid " + std::to_string(started.pid) + ")");
}

}  // namespace vyn_winsvc
