/*
 * Finds a window by its title in the X window tree and sends it the close message, over a display
 * connection that lasts for one call. The search goes depth first from the root window and stops
 * at the first match.
 */
#include "tests/window/window_manager_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace quintarel::gui::testing {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The window below `root` (or `root` itself) whose WM_NAME is `title`; 0 when none.
Window findTitled(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        bool match = title == name;
        XFree(name);
        if (match) {
            return window;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        // The loop stops on a match instead of returning, so the child list is still freed below.
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            found = findTitled(display, children[i], title);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return found;
}

}  // namespace

bool requestWindowClose(const std::string& displayName, const std::string& title) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.c_str()));
    if (!display) {
        return false;
    }
    Window window = findTitled(display.get(), DefaultRootWindow(display.get()), title);
    if (window == 0) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // Format 32 means an array of longs, even where a long has 64 bits, hence the cast of the
    // atom.
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
    // True says that the message was sent, not that the window has closed.
    return true;
}

}  // namespace quintarel::gui::testing
