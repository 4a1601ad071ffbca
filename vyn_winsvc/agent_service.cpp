/*
 * Connects the supervisor to Windows: the service object passes itself to AgentSupervisor as the
 * operating-system interface and lets it run the whole service. Stopping goes through one event,
 * which stop() sets and the supervisor sees through wait_stop. Agents are started in a session and
 * handed over as process objects that own their handles. Two lookups supply executable paths, one
 * from the registry and one from the loader.
 */
#include "vyn_winsvc/agent_service.h"

#include <windows.h>

#include <vector>

#include "vyn_winsvc/service_host.h"
#include "vyn_winsvc/session.h"
#include "vyn_winsvc/win_error.h"
#include "vyn_winsvc/win_handle.h"

namespace vyn_winsvc {
namespace {

class WinAgentProcess : public AgentProcess {
 public:
  explicit WinAgentProcess(UniqueHandle h) : h_(std::move(h)) {}
  // A process handle is signalled once the process has exited, so a wait of zero is a poll that
  // returns at once.
  bool running() override { return WaitForSingleObject(h_.get(), 0) == WAIT_TIMEOUT; }
  std::uint32_t exit_code() override {
    DWORD code = 0;
    // A live process yields STILL_ACTIVE (259) here, so the value is an exit code only after
    // running() has returned false.
    if (!GetExitCodeProcess(h_.get(), &code)) throw_last_error("GetExitCodeProcess");
    return code;
  }
  void terminate() noexcept override { TerminateProcess(h_.get(), 0); }

 private:
  UniqueHandle h_;
};

class VYNAgentService : public ServiceBase, private SupervisorOs {
 public:
  // The event is manual-reset and starts unsignalled: once set it stays set, so later waits also
  // return at once.
  VYNAgentService(std::vector<std::wstring> args, LogFn& log, EnrolledFn& agent_enrolled)
      : ServiceBase(std::move(args)),
        stop_ev_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        supervisor_(*this, log, agent_enrolled) {
    if (!stop_ev_) throw_last_error("CreateEventW");
  }

  void stop() override {
    // Reported before the event is set, so the pending state goes out before run() can begin to
    // wind down.
    report_status(SERVICE_STOP_PENDING, 10000);
    SetEvent(stop_ev_.get());
  }

  void run() override { supervisor_.run(SERVICE_DISPLAY); }

 private:
  // Whatever is not a timeout counts as a stop, including a failed wait, which would otherwise
  // return at once each time and make a loop spin.
  bool wait_stop(unsigned ms) override { return WaitForSingleObject(stop_ev_.get(), ms) != WAIT_TIMEOUT; }
  void event_log_info(const std::wstring& text) override { log_event(EVENTLOG_INFORMATION_TYPE, text); }
  std::uint32_t console_session() override { return WTSGetActiveConsoleSessionId(); }
  std::optional<std::wstring> registry_exe() override { return _registry_exe(); }
  std::wstring own_exe() override { return _own_exe(); }
  StartedAgent start_in_session(std::uint32_t session, const std::wstring& cmdline, const std::wstring& cwd) override {
    auto [process, pid] = start_as_system_in_session(session, cmdline, cwd);
    return {std::make_unique<WinAgentProcess>(std::move(process)), pid};
  }
  std::uint64_t tick_ms() override { return GetTickCount64(); }

  UniqueHandle stop_ev_;
  AgentSupervisor supervisor_;
};

}  // namespace

std::optional<std::wstring> _registry_exe() {
  Owned<HKEY, &RegCloseKey> key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quillmoren\\VYN", 0, KEY_READ | KEY_WOW64_64KEY, key.put()) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key.get(), L"CurrentExe", nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The stored string may lack its final null, so one extra element stays zero: 20 bytes give 11
  // elements, of which the second query may fill 10. A value that has grown in between makes that
  // query fail, and none is returned.
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  DWORD size = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  if (RegQueryValueExW(key.get(), L"CurrentExe", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::wstring path(buf.data());  // up to the first null, as stored
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (path.empty() || attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return path;
}

std::wstring _own_exe() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw_last_error("GetModuleFileNameW");
    // A result equal to the buffer size means that the path was cut short; the buffer then
    // doubles, from 260 to 520 and so on.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

int run_service(LogFn log, EnrolledFn agent_enrolled) {
  // The service keeps using log and agent_enrolled by reference; they are this function's
  // parameters and live until serve returns.
  serve(SERVICE_NAME, [&](std::vector<std::wstring> args) -> std::unique_ptr<ServiceBase> {
    return std::make_unique<VYNAgentService>(std::move(args), log, agent_enrolled);
  });
  return 0;
}

}  // namespace vyn_winsvc
