#pragma once

#include "common/platform/inet.h"
#include "daemon/wireguard/address.h"

namespace quintarel::daemon {

// The engine's endpoints as the system's socket addresses, on Linux and Windows alike.
wireguard::Endpoint endpointOf(const sockaddr_storage& address);

// Fills `address` and returns its size. An endpoint of the zero address is the wildcard of its family.
int socketAddressOf(const wireguard::Endpoint& endpoint, sockaddr_storage& address);

// The wildcard address of `family` (AF_INET or AF_INET6) with `port`.
inline wireguard::Endpoint wildcardEndpoint(int family, std::uint16_t port) {
    wireguard::Endpoint endpoint;
    endpoint.address.v6 = family == AF_INET6;
    endpoint.port = port;
    return endpoint;
}

}  // namespace quintarel::daemon
