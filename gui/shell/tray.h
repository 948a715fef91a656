#pragma once

#include <string>

namespace quintarel::gui {

// An icon of the program in the desktop's tray while a session is on: its tip names the room, and
// its menu holds the room's code and "Desconectar". Optional: a desktop without a tray shows none.
class Tray {
public:
    virtual ~Tray() = default;

    // Shows the icon, or updates it, with `code` in its tip and menu.
    virtual void show(const std::string& code) = 0;
    virtual void hide() = 0;
};

}  // namespace quintarel::gui
