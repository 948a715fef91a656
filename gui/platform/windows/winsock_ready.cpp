#include "gui/platform/windows/winsock_ready.h"

#include <winsock2.h>

namespace quintarel::gui::platform {

bool winsockReady() {
    // A function-local static starts it exactly once even when the first users run on several threads.
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

}  // namespace quintarel::gui::platform
