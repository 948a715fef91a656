#pragma once

namespace quintarel::gui::platform {

// Starts Winsock for this process once, before its first socket or name lookup; Winsock counts its
// users and this one never ends it, so the session client's sockets stay usable whoever else starts
// and ends it. False when Winsock cannot be started; WSAGetLastError is not set then, so callers name
// the failure themselves.
bool winsockReady();

}  // namespace quintarel::gui::platform
