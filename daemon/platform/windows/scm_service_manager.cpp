#include "daemon/platform/windows/scm_service_manager.h"

#include "common/platform/windows/wide_text.h"
#include "daemon/platform/windows/access_rules.h"
#include "daemon/platform/windows/unique_handle.h"

#include <windows.h>

#include <fmt/format.h>

#include <memory>
#include <thread>
#include <type_traits>

namespace quintarel::daemon::windows_backend {
namespace {

struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

std::string lastError() {
    return windows::errorText(::GetLastError());
}

Result<ServiceHandle> openManager(DWORD access) {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) {
        return fail(lastError());
    }
    return manager;
}

Result<ServiceHandle> openService(const ServiceConfig& config, DWORD access) {
    auto manager = openManager(SC_MANAGER_CONNECT);
    if (!manager) {
        return fail(manager.error());
    }
    ServiceHandle service(::OpenServiceW(manager->get(), windows::widen(config.name).c_str(), access));
    if (!service) {
        if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            return fail(fmt::format("service {} is not installed", config.name));
        }
        return fail(lastError());
    }
    return service;
}

Status registerEventSource(const ServiceConfig& config) {
    HKEY key = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(config).c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return fail(windows::errorText(static_cast<DWORD>(status)));
    }
    // Messages of the system's own event tool, which takes any text; the daemon writes no events.
    const std::wstring messages = L"%SystemRoot%\\System32\\EventCreate.exe";
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(messages.c_str()),
                              static_cast<DWORD>((messages.size() + 1) * sizeof(wchar_t)));
    if (status == ERROR_SUCCESS) {
        status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                  sizeof types);
    }
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return fail(windows::errorText(static_cast<DWORD>(status)));
    }
    return {};
}

// What one run of the service shares between the dispatcher's thread, the service's main function
// and the control handler.
struct ServiceRun {
    std::wstring name;
    ServiceHooks* hooks = nullptr;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    UniqueHandle stopRequested{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Status outcome;
};

// The service control manager calls the service's main function without a context of its own, so the
// run in progress is reached through this one pointer, set only for the dispatcher's lifetime.
ServiceRun* currentRun = nullptr;

void report(ServiceRun& run, DWORD state, DWORD exitCode = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 30000 : 0;
    ::SetServiceStatus(run.statusHandle, &status);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* run = static_cast<ServiceRun*>(context);
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(*run, SERVICE_STOP_PENDING);
        ::SetEvent(run->stopRequested.get());
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    ServiceRun& run = *currentRun;
    run.statusHandle = ::RegisterServiceCtrlHandlerExW(run.name.c_str(), controlHandler, &run);
    if (!run.statusHandle) {
        run.outcome = fail(fmt::format("register the control handler: {}", lastError()));
        return;
    }
    report(run, SERVICE_START_PENDING);
    run.outcome = run.hooks->Start();
    if (!run.outcome) {
        report(run, SERVICE_STOPPED, 1);
        return;
    }
    report(run, SERVICE_RUNNING);
    ::WaitForSingleObject(run.stopRequested.get(), INFINITE);
    run.outcome = run.hooks->Stop();
    report(run, SERVICE_STOPPED, run.outcome ? NO_ERROR : 1);
}

// The console's interrupt handler has no context either; it only sets the first event, and waits for
// the second when the console is closing.
HANDLE consoleStop = nullptr;
HANDLE consoleStopped = nullptr;

BOOL WINAPI consoleHandler(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        ::SetEvent(consoleStop);
        // The system ends the process as soon as the handler of a closing console returns, and gives it
        // five seconds: the tunnel and the token file are cleaned up within them.
        if (event == CTRL_CLOSE_EVENT) {
            ::WaitForSingleObject(consoleStopped, 4500);
        }
        return TRUE;
    }
    return FALSE;
}

Status runInConsole(ServiceHooks& hooks) {
    UniqueHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop || !stopped) {
        return fail(lastError());
    }
    consoleStop = stop.get();
    consoleStopped = stopped.get();
    if (!::SetConsoleCtrlHandler(consoleHandler, TRUE)) {
        return fail(lastError());
    }
    Status status = hooks.Start();
    if (status) {
        ::WaitForSingleObject(stop.get(), INFINITE);
        status = hooks.Stop();
    }
    ::SetEvent(stopped.get());
    ::SetConsoleCtrlHandler(consoleHandler, FALSE);
    consoleStop = nullptr;
    return status;
}

// The service runs the program, and the libraries it loads from the program's folder, as the local
// system account: anyone else who may change them could run code as that account.
Status onlyAdministratorsMayChange(const std::filesystem::path& executable) {
    // wine's rules come from the Unix modes, which are what protect the folder there.
    if (runningUnderWine()) {
        return {};
    }
    for (const std::filesystem::path& path : {executable.parent_path(), executable}) {
        auto rules = AccessRules::of(path);
        if (!rules) {
            return fail(rules.error());
        }
        if (std::string other = rules->changeableByOthers(); !other.empty()) {
            return fail(fmt::format("{} may be changed by {}; the service would run it as the local system "
                                    "account: install from a folder that only administrators may change, such as "
                                    "Program Files",
                                    path.string(), other));
        }
    }
    return {};
}

}  // namespace

std::wstring eventSourceKey(const ServiceConfig& config) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + windows::widen(config.name);
}

ScmServiceManager::ScmServiceManager(ServiceConfig config, Settings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {}

Status ScmServiceManager::install() {
    if (!settings_.executable) {
        return fail("the path of the executable is unknown");
    }
    if (Status safe = onlyAdministratorsMayChange(*settings_.executable); !safe) {
        return safe;
    }
    auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
        return fail(manager.error());
    }
    const std::wstring name = windows::widen(config_.name);
    // The path is quoted, so that a path with spaces cannot be read as a shorter program.
    const std::wstring command = L"\"" + settings_.executable->wstring() + L"\"";
    ServiceHandle service(::CreateServiceW(manager->get(), name.c_str(), windows::widen(config_.displayName).c_str(),
                                           SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                           SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
    if (!service) {
        if (::GetLastError() == ERROR_SERVICE_EXISTS) {
            return fail(fmt::format("service {} already exists", config_.name));
        }
        return fail(lastError());
    }
    std::wstring description = windows::widen(config_.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    Status status;
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) {
        status = fail(lastError());
    }
    if (status) {
        status = registerEventSource(config_);
    }
    // A registration that is only half done is taken back, so that "install" can simply be retried.
    if (!status) {
        ::DeleteService(service.get());
    }
    return status;
}

Status ScmServiceManager::uninstall() {
    auto service = openService(config_, DELETE);
    if (!service) {
        return fail(service.error());
    }
    if (!::DeleteService(service->get())) {
        return fail(lastError());
    }
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(config_).c_str());
    return {};
}

Status ScmServiceManager::start() {
    auto service = openService(config_, SERVICE_START);
    if (!service) {
        return fail(service.error());
    }
    if (!::StartServiceW(service->get(), 0, nullptr)) {
        return fail(lastError());
    }
    return {};
}

Status ScmServiceManager::stop() {
    auto service = openService(config_, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) {
        return fail(service.error());
    }
    SERVICE_STATUS status{};
    const auto deadline = std::chrono::steady_clock::now() + settings_.stopTimeout;
    while (true) {
        // A service that is not running is where "stop" would bring it; one that cannot take the
        // control yet is still starting (asked again) or already stopping (waited for).
        if (::ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
            break;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_NOT_ACTIVE) {
            return {};
        }
        if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
            return fail(windows::errorText(error));
        }
        if (!::QueryServiceStatus(service->get(), &status)) {
            return fail(lastError());
        }
        if (status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the service did not stop in time");
        }
        std::this_thread::sleep_for(settings_.stopPoll);
    }
    while (true) {
        if (!::QueryServiceStatus(service->get(), &status)) {
            return fail(lastError());
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the service did not stop in time");
        }
        std::this_thread::sleep_for(settings_.stopPoll);
    }
}

Status ScmServiceManager::run(ServiceHooks& hooks) {
    ServiceRun run;
    run.name = windows::widen(config_.name);
    run.hooks = &hooks;
    if (!run.stopRequested) {
        return fail(lastError());
    }
    currentRun = &run;
    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    const bool dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD error = ::GetLastError();
    currentRun = nullptr;
    if (dispatched) {
        return run.outcome;
    }
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        return runInConsole(hooks);
    }
    return fail(windows::errorText(error));
}

}  // namespace quintarel::daemon::windows_backend
