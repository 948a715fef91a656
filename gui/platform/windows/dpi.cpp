#include "gui/platform/windows/dpi.h"

#include <cstdint>

namespace quintarel::gui::windows {

namespace {

constexpr UINT kBaseDpi = 96;

// A user32 function by name, or null where the system has none.
template <typename Function>
Function user32Function(const char* name) {
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(user32, name)));
}

}  // namespace

void becomePerMonitorDpiAware() {
    using SetContext = BOOL(WINAPI*)(HANDLE context);
    // The documented value of DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
    const auto perMonitorV2 = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4));
    if (auto set = user32Function<SetContext>("SetProcessDpiAwarenessContext")) {
        set(perMonitorV2);
    }
}

SIZE windowSizeForClient(HWND window, int width, int height) {
    using DpiForWindow = UINT(WINAPI*)(HWND window);
    using AdjustForDpi = BOOL(WINAPI*)(RECT* rect, DWORD style, BOOL menu, DWORD exStyle, UINT dpi);
    UINT dpi = kBaseDpi;
    if (auto dpiForWindow = user32Function<DpiForWindow>("GetDpiForWindow")) {
        if (UINT found = dpiForWindow(window); found != 0) {
            dpi = found;
        }
    }
    const int scale = static_cast<int>(dpi);
    RECT rect{0, 0, ::MulDiv(width, scale, kBaseDpi), ::MulDiv(height, scale, kBaseDpi)};
    const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (auto adjust = user32Function<AdjustForDpi>("AdjustWindowRectExForDpi")) {
        adjust(&rect, style, FALSE, exStyle, dpi);
    } else {
        ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    }
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace quintarel::gui::windows
