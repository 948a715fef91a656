#pragma once

#include <windows.h>

namespace quintarel::gui::windows {

// Whether a console control event asks the program to stop: Ctrl+C, Ctrl+Break, closing the console,
// logging off or shutting down.
inline bool isStopEvent(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return true;
    default:
        return false;
    }
}

}  // namespace quintarel::gui::windows
