#include "common/platform/socket_address.h"

#include <cstring>

namespace quintarel {
namespace {

bool isIp(const sockaddr* address) {
    return address != nullptr && (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

}  // namespace

int socketAddressOf(const Endpoint& endpoint, sockaddr_storage& address) {
    address = {};
    if (endpoint.address.v6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        std::memcpy(&v6.sin6_addr, endpoint.address.bytes.data(), 16);
        v6.sin6_port = htons(endpoint.port);
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, endpoint.address.bytes.data(), 4);
    v4.sin_port = htons(endpoint.port);
    return sizeof v4;
}

Endpoint endpointOf(const sockaddr* address) {
    Endpoint endpoint;
    if (!isIp(address)) {
        return endpoint;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        endpoint.address.v6 = true;
        std::memcpy(endpoint.address.bytes.data(), &v6->sin6_addr, 16);
        endpoint.port = ntohs(v6->sin6_port);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(endpoint.address.bytes.data(), &v4->sin_addr, 4);
        endpoint.port = ntohs(v4->sin_port);
    }
    return endpoint;
}

std::string numericAddress(const sockaddr* address) {
    return isIp(address) ? formatIpAddress(endpointOf(address).address) : std::string();
}

std::string addressBlock(const sockaddr* address) {
    return isIp(address) ? addressBlock(endpointOf(address).address) : std::string();
}

}  // namespace quintarel
