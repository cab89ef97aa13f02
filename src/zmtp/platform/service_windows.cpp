// The bridge as a native Windows service. A process whose parent is the
// service control manager (services.exe, which starts every service process)
// offers itself to the manager; where the manager did not start it, that
// fails (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) and the program runs as the
// console program on the main thread, exactly as before. Any other process
// runs as the console program without asking: Windows would refuse it at
// once, but Wine's manager hands a program that asks the control pipe of the
// service it started last, so a console program started beside a starting
// service could take that service's place, and beside a running one waits
// ten seconds for its pipe.
//
// As a service the main thread stays in the manager's dispatcher, which
// calls service_main on a thread of its own: start-up and the forwarding
// loop run there, alone, and the dispatcher only answers control requests.
//
// A stop or shutdown request ends the process at once: the bridge has no
// orderly stop (nothing is flushed or closed on any other platform either),
// and the forwarding thread waits in the event loop with no way to be told.
// The control handler reports the service stopped, so the manager counts it
// as stopped rather than crashed (no recovery restart), and returns, so that
// the manager has its answer; the dispatcher then returns on the main
// thread, which terminates the process, and the system closes its sockets,
// releasing the ports. TerminateProcess rather than ExitProcess or a return
// from main: the forwarding thread may hold a lock of the C runtime or the
// heap, and the library clean-up of a normal exit could wait on it for ever.
#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>

#include "zmtp/platform/service.hpp"

namespace zmtp::platform {
namespace {

// The event source that the Windows Installer package registers, with the
// program's message table ("%1" for each event identifier) as its message
// file.
constexpr wchar_t kEventSource[] = L"QuorvelBridge";
// The event identifiers of the message table, one per level.
constexpr DWORD kEventInformation = 1;
constexpr DWORD kEventWarning = 2;
constexpr DWORD kEventError = 3;

// Start-up binds three ports and needs no more than a moment; the manager
// waits this long before it gives up on a service that has not reported.
constexpr DWORD kStartWaitHintMs = 30000;

int (*service_program)() = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
// Serialises reports, so that nothing is reported once the service is stopped.
std::mutex status_mutex;
bool stopped = false;

void report(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = specific_code;
  status.dwWaitHint = state == SERVICE_START_PENDING ? kStartWaitHintMs : 0;
  ::SetServiceStatus(status_handle, &status);
}

[[noreturn]] void stop_and_terminate(DWORD exit_code, DWORD specific_code, UINT process_status) {
  std::lock_guard lock(status_mutex);
  stopped = true;
  report(SERVICE_STOPPED, exit_code, specific_code);
  ::TerminateProcess(::GetCurrentProcess(), process_status);
  std::_Exit(static_cast<int>(process_status));  // not reached
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard lock(status_mutex);
      stopped = true;
      report(SERVICE_STOPPED);
      return NO_ERROR;  // the dispatcher returns now, and the process ends
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI service_main(DWORD argc, wchar_t** argv) {
  status_handle = ::RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", control, nullptr);
  if (status_handle == nullptr) return;  // the manager gave no handle: nothing to report to
  {
    std::lock_guard lock(status_mutex);
    report(SERVICE_START_PENDING);
  }
  const int status = service_program();
  // Only reached if the program ever returns.
  std::lock_guard lock(status_mutex);
  stopped = true;
  report(SERVICE_STOPPED, status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
         static_cast<DWORD>(status));
}

// Whether the parent process is the service control manager, by the names
// in a snapshot of the processes.
bool parent_is_service_manager() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // let the manager decide
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = ::Process32FirstW(snapshot, &entry); more && parent == 0;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool manager = false;
  entry.dwSize = sizeof entry;
  for (bool more = parent != 0 && ::Process32FirstW(snapshot, &entry); more && !manager;
       more = ::Process32NextW(snapshot, &entry)) {
    manager = entry.th32ProcessID == parent && ::_wcsicmp(entry.szExeFile, L"services.exe") == 0;
  }
  ::CloseHandle(snapshot);
  return manager;
}

HANDLE event_source() {
  static const HANDLE source = ::RegisterEventSourceW(nullptr, kEventSource);
  return source;
}

}  // namespace

int run_as_service_or_console(int (*program)()) {
  if (!parent_is_service_manager()) return program();
  service_program = program;
  // The name is not checked for a service that has its process to itself.
  wchar_t name[] = L"";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table)) {
    // The service has stopped; its thread may still be in the loop.
    ::TerminateProcess(::GetCurrentProcess(), 0);
    return 0;
  }
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started by the manager. The
  // other failures (a malformed table, a second dispatcher) cannot happen
  // here; running as the console program is the useful answer to any.
  return program();
}

bool is_service() {
  return status_handle != nullptr;
}

void report_running() {
  if (!is_service()) return;
  std::lock_guard lock(status_mutex);
  if (!stopped) report(SERVICE_RUNNING);
}

void record_event(EventLevel level, std::u16string_view text) {
  const HANDLE source = event_source();
  if (source == nullptr) return;  // dropped, like a line nobody can read
  const std::wstring line(text.begin(), text.end());
  const wchar_t* strings[] = {line.c_str()};
  WORD type = EVENTLOG_INFORMATION_TYPE;
  DWORD id = kEventInformation;
  if (level == EventLevel::warning) {
    type = EVENTLOG_WARNING_TYPE;
    id = kEventWarning;
  } else if (level == EventLevel::error) {
    type = EVENTLOG_ERROR_TYPE;
    id = kEventError;
  }
  ::ReportEventW(source, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

void exit_failed() {
  if (is_service()) stop_and_terminate(ERROR_SERVICE_SPECIFIC_ERROR, 1, 1);
  std::_Exit(1);
}

}  // namespace zmtp::platform
