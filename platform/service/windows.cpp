// The Windows service manager: the service control dispatcher and the event log.
//
// Built only for Windows (the Linux build leaves this file out; scripts/check-windows compiles
// it with the mingw-w64 cross compiler).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the tool help header needs its types.
#include <tlhelp32.h>

#include <thread>

#include "platform/service/service.h"

namespace svc {
namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::wstring(s.begin(), s.end());
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}

// The system's text of a Win32 error code ("The service process could not connect to the
// service controller.").
std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(buf);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return text;
}

utils::Error LastError(const char* call) {
  return utils::Error(std::string(call) + ": " + ErrorText(::GetLastError()));
}

// ---- event log --------------------------------------------------------------------------------

class EventLog final : public Logger {
 public:
  explicit EventLog(HANDLE h) : h_(h) {}
  ~EventLog() override { ::DeregisterEventSource(h_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  utils::Status Error(std::uint32_t eventId, const std::string& message) override {
    std::wstring text = Widen(message);
    LPCWSTR strings[1] = {text.c_str()};
    if (!::ReportEventW(h_, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
      return utils::Fail(LastError("ReportEvent"));
    }
    return {};
  }

 private:
  HANDLE h_;
};

// ---- dispatcher ---------------------------------------------------------------------------------

// What the dispatcher's callbacks share with Run. One service per process.
struct Dispatch {
  std::wstring name;
  Handler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  Requests requests;
  Statuses statuses;
  std::mutex mu;
  Status current{State::StartPending};
  utils::Error error;  // what went wrong inside ServiceMain
};

Dispatch* gDispatch = nullptr;

void Report(Dispatch& d, const Status& st, DWORD win32Exit, DWORD specificExit) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = static_cast<DWORD>(st.state);
  s.dwControlsAccepted = st.accepts;
  s.dwWin32ExitCode = win32Exit;
  s.dwServiceSpecificExitCode = specificExit;
  s.dwCheckPoint = st.checkPoint;
  s.dwWaitHint = st.waitHint;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.current = st;
  }
  ::SetServiceStatus(d.statusHandle, &s);
}

// Called by the service control manager on a thread of its own; must answer at once, so it
// only hands the request on.
DWORD WINAPI ControlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/,
                            LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest r;
  r.cmd = static_cast<Cmd>(control);
  {
    std::lock_guard<std::mutex> lock(d->mu);
    r.currentStatus = d->current;
  }
  d->requests.Push(r);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *gDispatch;
  d.statusHandle = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), ControlHandler, &d);
  if (d.statusHandle == nullptr) {
    d.error = LastError("RegisterServiceCtrlHandlerEx");
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));

  ExitCode result;
  std::thread exec([&] {
    result = d.handler->Execute(args, d.requests, d.statuses);
    d.statuses.Close();
  });
  while (auto st = d.statuses.Pop()) Report(d, *st, NO_ERROR, 0);
  exec.join();
  d.requests.Close();

  Status stopped{State::Stopped};
  if (result.serviceSpecific) {
    Report(d, stopped, ERROR_SERVICE_SPECIFIC_ERROR, result.code);
  } else {
    Report(d, stopped, result.code, 0);
  }
}

class WindowsManager final : public Manager {
 public:
  // A service is a process in session 0 whose parent is the service control manager.
  utils::Result<bool> IsService() override {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
      return utils::Fail(LastError("ProcessIdToSessionId"));
    }
    if (session != 0) return false;

    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return utils::Fail(LastError("CreateToolhelp32Snapshot"));
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    bool found = false;
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
      if (e.th32ProcessID == self) {
        parent = e.th32ParentProcessID;
        found = true;
        break;
      }
    }
    bool fromServices = false;
    if (found) {
      e.dwSize = sizeof e;
      for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
        if (e.th32ProcessID == parent) {
          fromServices = ::lstrcmpiW(e.szExeFile, L"services.exe") == 0;
          break;
        }
      }
    }
    ::CloseHandle(snap);
    if (!found) return utils::Fail("cannot find this process among the running processes");
    return fromServices;
  }

  utils::Result<std::unique_ptr<Logger>> OpenEventLog(const std::string& source) override {
    HANDLE h = ::RegisterEventSourceW(nullptr, Widen(source).c_str());
    if (h == nullptr) return utils::Fail(LastError("RegisterEventSource"));
    return std::unique_ptr<Logger>(std::make_unique<EventLog>(h));
  }

  utils::Status Run(const std::string& name, Handler& handler) override {
    if (gDispatch != nullptr) return utils::Fail("a service is already running in this process");
    Dispatch d;
    d.name = Widen(name);
    d.handler = &handler;
    gDispatch = &d;
    SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
    BOOL ok = ::StartServiceCtrlDispatcherW(table);
    utils::Error err = ok ? d.error : LastError("StartServiceCtrlDispatcher");
    gDispatch = nullptr;
    return utils::ToStatus(err);
  }
};

}  // namespace

std::unique_ptr<Manager> NewManager() { return std::make_unique<WindowsManager>(); }

}  // namespace svc
