#pragma once

#include "gui/shell/notifier.h"

#include <windows.h>

#include <string>

namespace quintarel::gui {

// Notifications as balloons of an icon in the notification area, which Windows 10 and later show as
// toasts. The icon is added with the first notification and removed with this object. UI thread only.
class BalloonNotifier final : public Notifier {
public:
    BalloonNotifier() = default;
    ~BalloonNotifier() override;

    BalloonNotifier(const BalloonNotifier&) = delete;
    BalloonNotifier& operator=(const BalloonNotifier&) = delete;

    // The window the icon belongs to; notifications before it are dropped.
    void attach(HWND window);
    void notify(const std::string& title, const std::string& body) override;

private:
    HWND window_ = nullptr;
    bool added_ = false;
};

}  // namespace quintarel::gui
