#pragma once

#include "gui/shell/notifier.h"
#include "gui/shell/tray.h"

#include <windows.h>

#include <functional>
#include <string>

namespace quintarel::gui {

// The program's icon in the notification area: during a session it shows the room's code in its tip
// and a menu with the code and "Desconectar"; notifications are its balloons, which Windows 10 and
// later show as toasts. The icon comes with the session or the first notification and goes when the
// session is no longer shown, or with this object. UI thread only.
class NotificationAreaIcon final : public Notifier, public Tray {
public:
    // The window's message for the icon's clicks; the window hands it to handleMessage.
    static constexpr UINT kIconMessage = WM_APP + 2;

    // `onLeave` runs, on the UI thread, when the menu's "Desconectar" is picked.
    explicit NotificationAreaIcon(std::function<void()> onLeave) : onLeave_(std::move(onLeave)) {}
    ~NotificationAreaIcon() override;

    NotificationAreaIcon(const NotificationAreaIcon&) = delete;
    NotificationAreaIcon& operator=(const NotificationAreaIcon&) = delete;

    // The window the icon belongs to; nothing is shown before it.
    void attach(HWND window);
    void notify(const std::string& title, const std::string& body) override;
    void show(const std::string& code) override;
    void hide() override;
    // kIconMessage's `lparam`: a right click or the keyboard's menu key opens the menu.
    void handleMessage(LPARAM lparam);

private:
    bool ensureIcon();
    void updateTip();

    std::function<void()> onLeave_;
    HWND window_ = nullptr;
    bool added_ = false;
    std::string code_;
};

}  // namespace quintarel::gui
