#pragma once

#include "common/result.h"

#include <cstdint>
#include <string>

struct sockaddr;

namespace quintarel {

// A non-blocking TCP listener on a numeric IPv4 or IPv6 address; port 0 takes a free one. The address
// of connections still closing may be reused, but a port that someone listens on is refused, never
// shared (no SO_REUSEPORT). The caller owns the descriptor.
Result<int> openTcpListener(const std::string& address, std::uint16_t port, int backlog);

// The port a listener is bound to.
Result<std::uint16_t> listenerPort(int socket);

// A connection's peer as numeric text ("127.0.0.1", "2001:db8::1"); empty for other families.
std::string numericAddress(const sockaddr* address);

// Ends both directions of a connection without releasing its descriptor, whose owner still closes it.
void shutdownConnection(int socket);

}  // namespace quintarel
