#include "gui/platform/windows/balloon_notifier.h"

#include "common/logger.h"
#include "common/platform/windows/wide_text.h"

#include <shellapi.h>

#include <algorithm>

namespace quintarel::gui {

namespace {

constexpr UINT kIconId = 1;

// Copies as much of `text` as the fixed field holds, always terminated.
template <std::size_t N>
void fill(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t count = std::min(text.size(), N - 1);
    std::copy_n(text.data(), count, field);
    field[count] = L'\0';
}

NOTIFYICONDATAW iconData(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = kIconId;
    return data;
}

}  // namespace

BalloonNotifier::~BalloonNotifier() {
    if (added_) {
        NOTIFYICONDATAW data = iconData(window_);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
}

void BalloonNotifier::attach(HWND window) {
    window_ = window;
}

void BalloonNotifier::notify(const std::string& title, const std::string& body) {
    if (window_ == nullptr) {
        return;
    }
    NOTIFYICONDATAW data = iconData(window_);
    if (!added_) {
        data.uFlags = NIF_ICON | NIF_TIP;
        HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        // 32512 is IDI_APPLICATION, which the headers spell for the narrow call only.
        data.hIcon = icon != nullptr ? icon : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
        fill(data.szTip, L"Quintarel");
        if (::Shell_NotifyIconW(NIM_ADD, &data) == FALSE) {
            logf("[WARN] Sin notificaciones del escritorio: el área de notificación no aceptó el icono");
            window_ = nullptr;
            return;
        }
        added_ = true;
    }
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    fill(data.szInfoTitle, quintarel::windows::widen(title));
    fill(data.szInfo, quintarel::windows::widen(body));
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace quintarel::gui
