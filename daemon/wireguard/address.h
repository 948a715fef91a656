#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Addresses as the core sees them: IP addresses, UDP endpoints, prefixes of allowed IPs, and the
// addresses inside IP packets.
namespace quintarel::wireguard {

struct IpAddress {
    bool v6 = false;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    std::size_t size() const { return v6 ? 16 : 4; }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }
    auto operator<=>(const IpAddress&) const = default;
};

struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;

    auto operator<=>(const Endpoint&) const = default;
};

// An address with its first `length` bits kept and the others cleared.
struct Prefix {
    IpAddress address;
    std::uint8_t length = 0;

    auto operator<=>(const Prefix&) const = default;
};

// Dotted IPv4 or IPv6 text, without zone.
std::optional<IpAddress> parseIpAddress(std::string_view text);
std::string formatIpAddress(const IpAddress& address);

// "192.0.2.1:51820" or "[2001:db8::1]:51820"; "[::ffff:192.0.2.1]:51820" is read as "192.0.2.1:51820".
std::optional<Endpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const Endpoint& endpoint);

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
