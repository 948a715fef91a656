#include "gui/platform/windows/console_stop.h"

#include "common/logger.h"
#include "gui/platform/windows/console_control.h"

#include <cwchar>
#include <iterator>

namespace quintarel::gui::windows {

namespace {

// The handler gets no context, and a window of the same class may belong to another process (a second
// copy of the program): the window is this process's own top-level window of the class, hidden ones
// included, since the window stays (hidden) until the session has been left.
BOOL CALLBACK findOwnWindow(HWND candidate, LPARAM found) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(candidate, &process);
    if (process != ::GetCurrentProcessId()) {
        return TRUE;
    }
    wchar_t name[std::size(kWindowClass) + 1] = {};
    if (::GetClassNameW(candidate, name, static_cast<int>(std::size(name))) == 0 ||
        std::wcscmp(name, kWindowClass) != 0) {
        return TRUE;
    }
    *reinterpret_cast<HWND*>(found) = candidate;
    return FALSE;
}

}  // namespace

HWND ownWindow() {
    HWND found = nullptr;
    ::EnumWindows(&findOwnWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Runs on a thread the system starts for the event.
BOOL WINAPI closeWindowOnConsoleStop(DWORD event) {
    if (!isStopEvent(event)) {
        return FALSE;
    }
    HWND window = ownWindow();
    if (window == nullptr) {
        return FALSE;
    }
    logf("[INFO] Señal de cierre recibida: cerrando la ventana");
    // A window already closing takes one more close as nothing: a second Ctrl+C during the shutdown
    // is handled too, or the system would end the process with the tunnel up.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;
    }
    // The system ends the process as soon as this returns (or when its own time is up): the window's
    // thread, which leaves the session, destroys the window and then ends the process, is waited for.
    HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetWindowThreadProcessId(window, nullptr));
    if (thread != nullptr) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    return TRUE;
}

}  // namespace quintarel::gui::windows
