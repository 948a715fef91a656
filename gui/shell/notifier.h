#pragma once

#include <string>

namespace quintarel::gui {

// The desktop's notifications: a short message outside the window (freedesktop notifications on
// Linux, the notification area's balloon on Windows). Best effort: a desktop without them shows none.
class Notifier {
public:
    virtual ~Notifier() = default;

    // `title` and `body` are plain text.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace quintarel::gui
