#include "platform/service.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/output.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "platform/text.h"
#else
#include <csignal>
#include <pthread.h>
#endif

namespace tarnwick::platform {

namespace {

std::mutex STEPS_LOCK;
std::vector<std::function<void(StopDeadline)>> STOP_STEPS;

// What run_program was given, for the service and console callbacks.
struct Program {
  std::string name;
  std::filesystem::path log;
  std::function<int(RunForm)> serve;
  std::function<void()> request_stop;
};
Program* PROGRAM = nullptr;

// serve, then the rest of the stop order; never throws.
int serve_and_stop(RunForm form) {
  int code = 0;
  try {
    code = PROGRAM->serve(form);
  } catch (const std::exception&) {
    code = 2;
  }
  run_stop_steps(std::chrono::steady_clock::now() + STOP_GRACE);
  flush_output();
  return code;
}

#ifdef _WIN32

// Set once the stop order has run, so that a console or session-end callback that waits for
// it may let Windows end the process.
HANDLE STOPPED = nullptr;
// Longest wait of such a callback: the grace time plus a margin for the steps after it.
constexpr DWORD STOP_WAIT_MS = 25000;

void stop_and_wait() {
  PROGRAM->request_stop();
  WaitForSingleObject(STOPPED, STOP_WAIT_MS);
}

// ---- the service form

SERVICE_STATUS_HANDLE STATUS_HANDLE = nullptr;
SERVICE_STATUS STATUS{};
std::mutex STATUS_LOCK;

void report(DWORD state, DWORD wait_hint = 0, DWORD exit_code = 0) {
  std::lock_guard<std::mutex> lock(STATUS_LOCK);
  STATUS.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  STATUS.dwCurrentState = state;
  STATUS.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  STATUS.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  STATUS.dwServiceSpecificExitCode = exit_code;
  STATUS.dwWaitHint = wait_hint;
  STATUS.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : STATUS.dwCheckPoint + 1;
  SetServiceStatus(STATUS_HANDLE, &STATUS);
}

DWORD WINAPI service_control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      report(SERVICE_STOP_PENDING, STOP_WAIT_MS + 5000);
      PROGRAM->request_stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's "Environment" value (REG_MULTI_SZ of NAME=value), which the installer writes.
// The service manager applies it too; applying it here makes the form independent of that.
void apply_service_environment(const std::wstring& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  DWORD type = 0;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type, nullptr,
                   &size) != ERROR_SUCCESS || size == 0) {
    return;
  }
  std::wstring block(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type,
                   block.data(), &size) != ERROR_SUCCESS) {
    return;
  }
  for (const wchar_t* entry = block.c_str(); *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const auto equals = text.find(L'=');
    if (equals == std::wstring::npos || equals == 0) continue;
    SetEnvironmentVariableW(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str());
  }
}

void WINAPI service_main(DWORD, LPWSTR*) {
  const std::wstring name = wide_from_utf8(PROGRAM->name);
  STATUS_HANDLE = RegisterServiceCtrlHandlerExW(name.c_str(), service_control, nullptr);
  if (STATUS_HANDLE == nullptr) return;
  report(SERVICE_START_PENDING, 10000);
  try {
    send_output_to_log(PROGRAM->log);
  } catch (const std::exception&) {
    // Without its log the service still serves; what it prints is lost.
  }
  apply_service_environment(name);
  report(SERVICE_RUNNING);
  const int code = serve_and_stop(RunForm::service);
  SetEvent(STOPPED);
  report(SERVICE_STOPPED, 0, static_cast<DWORD>(code));
}

// Whether the service manager started this process (its parent is services.exe). Asking the
// dispatcher instead costs a console start ten seconds under Wine before it gives up.
bool started_by_service_manager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parent_name;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok && parent != 0; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) parent_name = entry.szExeFile;
  }
  CloseHandle(snapshot);
  return CompareStringOrdinal(parent_name.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

// ---- the console form

BOOL WINAPI console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Windows ends the process when this returns (after about five seconds for a closed
      // window, whatever happens): wait for the stop order as long as it allows.
      stop_and_wait();
      return TRUE;
    default:
      return FALSE;
  }
}

// A program that uses user32 (as this one does through shell32) gets no console events at
// logoff and shutdown, only the session-end messages of a top-level window: a hidden one
// receives them on a thread of its own.
LRESULT CALLBACK session_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam) stop_and_wait();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void watch_session_end() {
  std::thread([] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = session_window;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TarnwickSessionEnd";
    if (RegisterClassW(&window_class) == 0) return;
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Tarnwick", WS_OVERLAPPED, 0, 0, 0, 0,
                                  nullptr, nullptr, window_class.hInstance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }).detach();
}

#endif

}  // namespace

void add_stop_step(std::function<void(StopDeadline)> step) {
  std::lock_guard<std::mutex> lock(STEPS_LOCK);
  STOP_STEPS.push_back(std::move(step));
}

void run_stop_steps(StopDeadline deadline) {
  std::vector<std::function<void(StopDeadline)>> steps;
  {
    std::lock_guard<std::mutex> lock(STEPS_LOCK);
    steps.swap(STOP_STEPS);
  }
  for (const auto& step : steps) {
    try {
      step(deadline);
    } catch (const std::exception&) {
      // One failing step does not keep the others from running.
    }
  }
}

int run_program(const std::string& service_name, const std::filesystem::path& service_log,
                const std::function<int(RunForm)>& serve, const std::function<void()>& request_stop) {
  static Program program;
  program = Program{service_name, service_log, serve, request_stop};
  PROGRAM = &program;
#ifdef _WIN32
  STOPPED = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::wstring name = wide_from_utf8(service_name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (started_by_service_manager()) {
    if (StartServiceCtrlDispatcherW(table)) return static_cast<int>(STATUS.dwServiceSpecificExitCode);
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 3;
  }
  // Started from a console, Explorer or a script: the console form.
  decouple_console_output();
  SetConsoleCtrlHandler(console_control, TRUE);
  watch_session_end();
  const int code = serve_and_stop(RunForm::console);
  SetEvent(STOPPED);
  return code;
#else
  // SIGINT and SIGTERM are taken by a thread of their own; blocked before any other thread
  // exists, so that every later thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int received = 0;
    if (sigwait(&signals, &received) != 0) return;
    PROGRAM->request_stop();
    // A second signal while the stop runs ends the program at once.
    if (sigwait(&signals, &received) == 0) std::_Exit(128 + received);
  }).detach();
  return serve_and_stop(RunForm::console);
#endif
}

}  // namespace tarnwick::platform
