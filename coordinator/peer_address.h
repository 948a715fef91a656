#pragma once

#include "coordinator/keyed_hash.h"
#include "coordinator/udp_endpoint.h"

#include <algorithm>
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

// Keyed: members pick their own addresses and ports, and hellos come from anyone's.
struct PeerAddressHash {
    KeyedHash hash;

    std::size_t operator()(const PeerAddress& peer) const noexcept {
        std::array<std::uint8_t, 18> bytes{};
        std::ranges::copy(peer.address, bytes.begin());
        bytes[16] = static_cast<std::uint8_t>(peer.port);
        bytes[17] = static_cast<std::uint8_t>(peer.port >> 8);
        return hash(std::span<const std::uint8_t>(bytes));
    }
};

// None when `endpoint` is not a numeric IPv4 or IPv6 address.
std::optional<PeerAddress> peerAddressOf(const UdpEndpoint& endpoint);

// The numeric text form, IPv4-mapped addresses as plain IPv4: for logs and the room state.
UdpEndpoint endpointOf(const PeerAddress& peer);

}  // namespace quintarel::coordinator
