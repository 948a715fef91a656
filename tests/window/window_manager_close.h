#pragma once

#include <string>

namespace quintarel::gui::testing {

// Asks the top-level window titled `title` on `display` to close as a window manager does for the
// title bar's close button or Alt+F4: a WM_DELETE_WINDOW message. False when no such window was found.
bool requestWindowClose(const std::string& display, const std::string& title);

}  // namespace quintarel::gui::testing
