#include "gui/platform/windows/notification_area_icon.h"

#include "common/logger.h"
#include "common/platform/windows/wide_text.h"

#include <shellapi.h>

#include <algorithm>

namespace quintarel::gui {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kLeaveCommand = 2;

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

std::wstring tipFor(const std::string& code) {
    return code.empty() ? std::wstring(L"Quintarel") : L"Quintarel · Sala " + quintarel::windows::widen(code);
}

}  // namespace

NotificationAreaIcon::~NotificationAreaIcon() {
    if (added_) {
        NOTIFYICONDATAW data = iconData(window_);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
    }
}

void NotificationAreaIcon::attach(HWND window) {
    window_ = window;
}

bool NotificationAreaIcon::ensureIcon() {
    if (window_ == nullptr) {
        return false;
    }
    if (added_) {
        return true;
    }
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = kIconMessage;
    HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    // 32512 is IDI_APPLICATION, which the headers spell for the narrow call only.
    data.hIcon = icon != nullptr ? icon : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    fill(data.szTip, tipFor(code_));
    if (::Shell_NotifyIconW(NIM_ADD, &data) == FALSE) {
        logf("[INFO] Sin icono en el área de notificación: el escritorio no lo aceptó");
        window_ = nullptr;
        return false;
    }
    added_ = true;
    return true;
}

void NotificationAreaIcon::updateTip() {
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_TIP;
    fill(data.szTip, tipFor(code_));
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotificationAreaIcon::notify(const std::string& title, const std::string& body) {
    if (!ensureIcon()) {
        return;
    }
    NOTIFYICONDATAW data = iconData(window_);
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    fill(data.szInfoTitle, quintarel::windows::widen(title));
    fill(data.szInfo, quintarel::windows::widen(body));
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

void NotificationAreaIcon::show(const std::string& code) {
    code_ = code;
    if (ensureIcon()) {
        updateTip();
    }
}

void NotificationAreaIcon::hide() {
    code_.clear();
    if (added_) {
        NOTIFYICONDATAW data = iconData(window_);
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        added_ = false;
    }
}

void NotificationAreaIcon::handleMessage(LPARAM lparam) {
    const UINT event = LOWORD(lparam);
    if ((event != WM_RBUTTONUP && event != WM_CONTEXTMENU) || code_.empty() || window_ == nullptr) {
        return;
    }
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) {
        return;
    }
    std::wstring room = L"Sala " + quintarel::windows::widen(code_);
    ::AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, room.c_str());
    ::AppendMenuW(menu, MF_STRING, kLeaveCommand, L"Desconectar");
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only while the window is in the foreground.
    ::SetForegroundWindow(window_);
    const UINT picked = static_cast<UINT>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x,
                                                           at.y, 0, window_, nullptr));
    ::DestroyMenu(menu);
    if (picked == kLeaveCommand) {
        onLeave_();
    }
}

}  // namespace quintarel::gui
