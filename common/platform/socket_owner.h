#pragma once

#include <cstdint>
#include <optional>

struct sockaddr;

namespace quintarel {

// Who owns the client's end of a TCP connection made from this computer (on Linux the user id, on
// Windows the session of the owning process, each signed-in user having their own): the socket
// whose own address and port are `peer` and whose remote ones are `local` (the server's side). None
// when no such socket is found (a connection from another computer, one already closed) or the
// system cannot tell.
std::optional<std::uint32_t> localConnectionOwner(const sockaddr* peer, const sockaddr* local);

#ifndef _WIN32
// The same over `netlink`, a NETLINK_SOCK_DIAG socket not yet connected, which it connects to the
// kernel; only the kernel's answer is read, whatever other processes sent to the socket.
std::optional<std::uint32_t> localConnectionOwner(int netlink, const sockaddr* peer, const sockaddr* local);
#endif

}  // namespace quintarel
