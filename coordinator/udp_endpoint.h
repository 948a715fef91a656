#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace quintarel::coordinator {

// A numeric IPv4 or IPv6 address and a port, as a datagram's sender or destination.
struct UdpEndpoint {
    std::string address;
    std::uint16_t port = 0;

    auto operator<=>(const UdpEndpoint&) const = default;

    // "1.2.3.4:51820", or "[::1]:51820" for IPv6.
    std::string text() const {
        if (address.find(':') != std::string::npos) {
            return "[" + address + "]:" + std::to_string(port);
        }
        return address + ":" + std::to_string(port);
    }
};

}  // namespace quintarel::coordinator
