#pragma once

#include <windows.h>

namespace quintarel::gui::windows {

// Per-monitor DPI (v2) for the process, so that the system does not stretch the window as a bitmap on
// a scaled screen. The functions come from user32 at run time: older systems lack them and keep the
// system DPI.
void becomePerMonitorDpiAware();

// The window's outer size that gives it a client area of `width` x `height` at 96 DPI, scaled to the
// DPI of the monitor the window is on.
SIZE windowSizeForClient(HWND window, int width, int height);

}  // namespace quintarel::gui::windows
