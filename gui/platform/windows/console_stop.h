#pragma once

#include <windows.h>

namespace quintarel::gui::windows {

// The window's class name, by which a console stop finds it.
inline constexpr wchar_t kWindowClass[] = L"QuintarelWindow";

// A console control handler: Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down close
// the program's window as the user would, so the session is left and the tunnel taken down before the
// process exits. Returns TRUE when there was a window to close.
BOOL WINAPI closeWindowOnConsoleStop(DWORD event);

// Installs closeWindowOnConsoleStop while it lives.
class ConsoleStop {
public:
    ConsoleStop() { ::SetConsoleCtrlHandler(&closeWindowOnConsoleStop, TRUE); }
    ~ConsoleStop() { ::SetConsoleCtrlHandler(&closeWindowOnConsoleStop, FALSE); }
    ConsoleStop(const ConsoleStop&) = delete;
    ConsoleStop& operator=(const ConsoleStop&) = delete;
};

}  // namespace quintarel::gui::windows
