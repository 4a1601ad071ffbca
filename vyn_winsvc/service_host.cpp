/*
 * Runs one service in this process. serve gives service_main to the dispatcher, which calls it on
 * a thread of its own; there the object is made, its control handler registered, and run() called
 * between the running and stopped reports. A stop request comes in on the dispatcher's thread
 * while run() is busy, so stop() has to make run() return. The name and factory are passed through
 * globals that must stay set until the dispatcher returns.
 */
#include "vyn_winsvc/service_host.h"

#include <exception>

#include "vyn_winsvc/win_error.h"
#include "vyn_winsvc/win_handle.h"

namespace vyn_winsvc {

struct ServiceHostAccess {
  static void attach(ServiceBase& s, std::wstring name, SERVICE_STATUS_HANDLE h) {
    s.name_ = std::move(name);
    s.status_handle_ = h;
  }
  // This code tells the control manager to look at the service-specific exit code, which
  // report_status then sets to 1.
  static void fail(ServiceBase& s) { s.exit_code_ = ERROR_SERVICE_SPECIFIC_ERROR; }
};

namespace {

// The dispatcher calls plain functions; a process hosts one service, so its
// name and factory live here while serve() runs.
std::wstring g_name;
ServiceFactory g_factory;

constexpr DWORD STOP_WAIT_HINT_MS = 10000;

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* service = static_cast<ServiceBase*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP: service->stop(); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  std::vector<std::wstring> args(argv, argv + argc);
  std::unique_ptr<ServiceBase> service;
  try {
    service = g_factory(std::move(args));
  } catch (const std::exception&) {
    return;  // without a status handle nothing can be reported
  }
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(g_name.c_str(), control_handler, service.get());
  if (!h) return;
  // Must precede the first report: report_status does nothing while the handle is null, and
  // log_event needs the name.
  ServiceHostAccess::attach(*service, g_name, h);
  service->report_status(SERVICE_START_PENDING, 3000);
  service->report_status(SERVICE_RUNNING);
  std::wstring failure;
  try {
    service->run();
  } catch (const std::exception& e) {
    failure = to_wide(e.what());
  } catch (...) {
    failure = L"unknown error";
  }
  if (!failure.empty()) {
    // A failing event log must not keep the stopped state from being reported.
    try {
      service->log_event(EVENTLOG_ERROR_TYPE, g_name + L": " + failure);
    } catch (...) {
    }
    ServiceHostAccess::fail(*service);
  }
  service->report_status(SERVICE_STOPPED);
}

}  // namespace

ServiceBase::ServiceBase(std::vector<std::wstring> args) : args_(std::move(args)) {}

void ServiceBase::report_status(DWORD state, DWORD wait_hint_ms) {
  if (!status_handle_) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // A stop can arrive as soon as the running state is reported, even before run() has been
  // entered.
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  st.dwWin32ExitCode = state == SERVICE_STOPPED ? exit_code_ : NO_ERROR;
  st.dwServiceSpecificExitCode = exit_code_ == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // Pending reports show progress by a rising number, 1 then 2 and so on; settled states carry 0.
  st.dwCheckPoint = pending ? ++checkpoint_ : 0;
  st.dwWaitHint = wait_hint_ms;
  SetServiceStatus(status_handle_, &st);
}

void ServiceBase::log_event(WORD type, const std::wstring& text) {
  Owned<HANDLE, &DeregisterEventSource> source(RegisterEventSourceW(nullptr, name_.c_str()));
  if (!source) throw_last_error("RegisterEventSourceW");
  LPCWSTR strings[] = {text.c_str()};
  if (!ReportEventW(source.get(), type, 0, 0, nullptr, 1, 0, strings, nullptr)) throw_last_error("ReportEventW");
}

void serve(const std::wstring& name, ServiceFactory factory) {
  g_name = name;
  g_factory = std::move(factory);
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(g_name.c_str()), service_main}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // Read before the factory is cleared, since destroying what it holds could change the last
  // error.
  DWORD err = GetLastError();
  g_factory = nullptr;
  if (!ok) throw WinError("StartServiceCtrlDispatcherW", err);
}

}  // namespace vyn_winsvc
