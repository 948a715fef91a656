#pragma once

#include "coordinator/udp_endpoint.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quintarel::coordinator {

// A datagram's sender or destination as the socket hands it over: compared and hashed as bytes, so
// the relay never turns addresses into text per datagram. IPv4 addresses are held IPv4-mapped.
struct PeerAddress {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;

    auto operator<=>(const PeerAddress&) const = default;
};

struct PeerAddressHash {
    std::size_t operator()(const PeerAddress& peer) const noexcept {
        // FNV-1a over the 18 bytes: cheap, and the table's keys are members' own addresses.
        std::uint64_t hash = 14695981039346656037ull;
        const auto mix = [&hash](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
        for (std::uint8_t byte : peer.address) {
            mix(byte);
        }
        mix(static_cast<std::uint8_t>(peer.port));
        mix(static_cast<std::uint8_t>(peer.port >> 8));
        return static_cast<std::size_t>(hash);
    }
};

// None when `endpoint` is not a numeric IPv4 or IPv6 address.
std::optional<PeerAddress> peerAddressOf(const UdpEndpoint& endpoint);

// The numeric text form, IPv4-mapped addresses as plain IPv4: for logs and the room state.
UdpEndpoint endpointOf(const PeerAddress& peer);

}  // namespace quintarel::coordinator
