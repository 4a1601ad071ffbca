// A small hosting layer for a Windows service: the base class, the control
// dispatcher, status reports to the service control manager and the event log.
// One process serves one service; it accepts the stop control only.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vyn_winsvc {

class ServiceBase {
 public:
  // args: the arguments that the service control manager passed to the service.
  explicit ServiceBase(std::vector<std::wstring> args);
  virtual ~ServiceBase() = default;
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  // The run handler, on the service's own thread. SERVICE_RUNNING is reported
  // before it is called; the stop is completed after it returns.
  virtual void run() = 0;
  // The stop handler, on the dispatcher's thread.
  virtual void stop() = 0;

  // Reports state to the service control manager (a pending state with its wait hint).
  void report_status(DWORD state, DWORD wait_hint_ms = 0);
  // Writes an entry to the Windows event log under the service's name.
  void log_event(WORD type, const std::wstring& text);

  const std::vector<std::wstring>& args() const { return args_; }
  const std::wstring& service_name() const { return name_; }

 private:
  friend struct ServiceHostAccess;
  std::vector<std::wstring> args_;
  std::wstring name_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  DWORD checkpoint_ = 0;
  DWORD exit_code_ = NO_ERROR;
};

using ServiceFactory = std::function<std::unique_ptr<ServiceBase>(std::vector<std::wstring>)>;

// Runs the service control dispatcher for the one service `name`, whose object
// factory makes; returns once the service has stopped. Throws WinError when
// the dispatcher cannot start, e.g. in a process that the service control
// manager did not start.
void serve(const std::wstring& name, ServiceFactory factory);

}  // namespace vyn_winsvc
