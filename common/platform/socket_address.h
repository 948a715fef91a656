#pragma once

#include "common/net/endpoint.h"
#include "common/platform/inet.h"

#include <cstdint>
#include <string>
#include <vector>

// Endpoints as the system's socket calls take and give them. BSD sockets and Winsock share these
// structures, so this is the one conversion of both systems.
namespace quintarel {

// Fills `address` with `endpoint` and returns its size.
int socketAddressOf(const Endpoint& endpoint, sockaddr_storage& address);

// The endpoint of an AF_INET or AF_INET6 address; an IPv4-mapped IPv6 address stays IPv6 (see
// `unmapped`). Any other family gives the zero IPv4 endpoint.
Endpoint endpointOf(const sockaddr* address);
inline Endpoint endpointOf(const sockaddr_storage& address) {
    return endpointOf(reinterpret_cast<const sockaddr*>(&address));
}

// The wildcard address of `family` (AF_INET or AF_INET6) with `port`.
inline Endpoint wildcardEndpoint(int family, std::uint16_t port) {
    Endpoint endpoint;
    endpoint.address.v6 = family == AF_INET6;
    endpoint.port = port;
    return endpoint;
}

// The IPv4 and IPv6 addresses of a name lookup's answer in its order: `list` is getaddrinfo's
// addrinfo, or Windows' ADDRINFOW, which has the same fields.
template <typename AddressInfo>
std::vector<IpAddress> ipAddressesOf(const AddressInfo* list) {
    std::vector<IpAddress> addresses;
    for (const AddressInfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) {
            addresses.push_back(endpointOf(entry->ai_addr).address);
        }
    }
    return addresses;
}

// A connection's peer as numeric text ("127.0.0.1", "2001:db8::1"); empty for other families.
std::string numericAddress(const sockaddr* address);

// The block (see addressBlock of an IpAddress) a connection's peer is counted in; empty for other
// families.
std::string addressBlock(const sockaddr* address);

}  // namespace quintarel
