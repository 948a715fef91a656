#pragma once

#include <windows.h>

namespace quintarel::gui::windows {

// The window's class name, by which a console stop finds it.
inline constexpr wchar_t kWindowClass[] = L"QuintarelWindow";

// This process's window of that class, visible or not; null when there is none (any more).
HWND ownWindow();

// A console control handler: Ctrl+C, Ctrl+Break, closing the console, logging off or shutting down close
// the program's window as the user would, so the session is left and the tunnel taken down before the
// process exits. The window stays (hidden) until the session has been left, so a second event during
// the shutdown is handled too. Returns TRUE when there was a window to close.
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
