#include "gui/platform/windows/console_stop.h"

#include "common/logger.h"

namespace quintarel::gui::windows {

// Runs on a thread the system starts for the event. The window is found by its class rather than
// kept in a variable: the handler gets no context.
BOOL WINAPI closeWindowOnConsoleStop(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    HWND window = ::FindWindowW(kWindowClass, nullptr);
    if (window == nullptr) {
        return FALSE;
    }
    logf("[INFO] Señal de cierre recibida: cerrando la ventana");
    if (::PostMessageW(window, WM_CLOSE, 0, 0) == 0) {
        return FALSE;
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        return TRUE;
    }
    // The system ends the process as soon as this returns (or when its own time is up): the window's
    // thread, which runs the shutdown and then ends the process, is waited for.
    HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, ::GetWindowThreadProcessId(window, nullptr));
    if (thread != nullptr) {
        ::WaitForSingleObject(thread, INFINITE);
        ::CloseHandle(thread);
    }
    return TRUE;
}

}  // namespace quintarel::gui::windows
