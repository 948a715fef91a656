// Another program with a window of the shell's class, for the console stop's cases: it says "ready" on
// its standard output once the window is there, ends when its standard input is closed, and exits with
// the number of times its window was asked to close meanwhile.
#include "gui/platform/windows/console_stop.h"

#include <windows.h>

#include <cstdio>
#include <thread>

namespace {

constexpr UINT kEndMessage = WM_APP;

// The close requests are counted in the window's own user data.
LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CLOSE:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, ::GetWindowLongPtrW(window, GWLP_USERDATA) + 1);
        return 0;
    case kEndMessage:
        ::PostQuitMessage(static_cast<int>(::GetWindowLongPtrW(window, GWLP_USERDATA)));
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int main() {
    using quintarel::gui::windows::kWindowClass;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &windowProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&windowClass) == 0) {
        return 100;
    }
    HWND window = ::CreateWindowExW(0, kWindowClass, L"otro", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                    windowClass.hInstance, nullptr);
    if (window == nullptr) {
        return 101;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // Posted after anything the test posted before closing the pipe: the queue keeps their order.
    std::thread input([window] {
        while (std::getchar() != EOF) {
        }
        ::PostMessageW(window, kEndMessage, 0, 0);
    });
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::DispatchMessageW(&message);
    }
    input.join();
    ::DestroyWindow(window);
    return static_cast<int>(message.wParam);
}
