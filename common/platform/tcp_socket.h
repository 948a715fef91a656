#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quintarel {

// A socket as the system names it: a descriptor on Linux, a SOCKET (a pointer-sized handle) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// A non-blocking TCP listener on a numeric IPv4 or IPv6 address; port 0 takes a free one. The address
// of connections still closing may be reused, but a port that someone listens on is refused, never
// shared. The caller owns the socket and closes it with closeSocket.
Result<SocketHandle> openTcpListener(const std::string& address, std::uint16_t port, int backlog);

void closeSocket(SocketHandle socket);

// The port a listener is bound to.
Result<std::uint16_t> listenerPort(SocketHandle socket);

// The sockets among `sockets` whose peer has closed or broken its connection.
std::vector<SocketHandle> closedByPeer(std::span<const SocketHandle> sockets);

// Ends both directions of a connection without releasing its socket, whose owner still closes it.
void shutdownConnection(SocketHandle socket);

}  // namespace quintarel
