#pragma once

#include "common/net/endpoint.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Addresses as the core sees them beyond IP addresses and endpoints (common/net/endpoint.h):
// prefixes of allowed IPs, the addresses inside IP packets, and what a cookie is bound to.
namespace quintarel::wireguard {

// An address with its first `length` bits kept and the others cleared.
struct Prefix {
    IpAddress address;
    std::uint8_t length = 0;

    auto operator<=>(const Prefix&) const = default;
};

// The address bytes, then the port in network order: what a cookie is bound to.
std::array<std::uint8_t, 18> endpointBytes(const Endpoint& endpoint, std::size_t& size);

// "10.0.0.0/8"; the length is required and the host bits are cleared.
std::optional<Prefix> parsePrefix(std::string_view text);
std::string formatPrefix(const Prefix& prefix);
Prefix makePrefix(const IpAddress& address, std::uint8_t length);

// The addresses of an IP packet and its length as its header gives it.
struct PacketAddresses {
    IpAddress source;
    IpAddress destination;
    std::size_t length = 0;
};

// Nothing when `packet` is neither a whole IPv4 nor a whole IPv6 packet.
std::optional<PacketAddresses> readPacketAddresses(std::span<const std::uint8_t> packet);

}  // namespace quintarel::wireguard
