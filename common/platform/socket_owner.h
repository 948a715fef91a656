#pragma once

#include <cstdint>
#include <optional>

struct sockaddr;

namespace quintarel {

// The user id that owns the client's end of a TCP connection made from this computer: the socket
// whose own address and port are `peer` and whose remote ones are `local` (the server's side). None
// when no such socket is found (a connection from another computer, one already closed) or the
// system cannot tell.
std::optional<std::uint32_t> localConnectionOwner(const sockaddr* peer, const sockaddr* local);

// The same over `netlink`, a NETLINK_SOCK_DIAG socket not yet connected, which it connects to the
// kernel; only the kernel's answer is read, whatever other processes sent to the socket.
std::optional<std::uint32_t> localConnectionOwner(int netlink, const sockaddr* peer, const sockaddr* local);

}  // namespace quintarel
