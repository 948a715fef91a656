#pragma once

#include "common/result.h"
#include "gui/shell/bound_object.h"

#include <string>

namespace quintarel::gui {

struct WindowOptions {
    std::string title;
    int width = 0;
    int height = 0;
    // Background colour, each channel out of 255.
    int red = 0, green = 0, blue = 0, alpha = 255;
    // Served to the page as window.QUINTAREL_SERVERS = {"es": primaryServer, "us": secondaryServer}.
    std::string primaryServer;
    std::string secondaryServer;
    // Lets a WebDriver session drive the window; only the window tests set it.
    bool allowAutomation = false;
};

// Opens the window with the built-in page, binds `app`, calls its startup hook, and runs until the
// window is closed; then calls the shutdown hook. An error means the shell could not start.
Status runWindowShell(BoundObject& app, const WindowOptions& options);

}  // namespace quintarel::gui
