#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// IP addresses and UDP endpoints as every program holds them: binary, compared and hashed as bytes,
// turned into text only at the edges (logs, configuration, the room state).
namespace quintarel {

struct IpAddress {
    bool v6 = false;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    std::size_t size() const { return v6 ? 16 : 4; }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size()}; }
    auto operator<=>(const IpAddress&) const = default;
};

// An address and a port. The zero address of a family (the default) is its wildcard for binding.
struct Endpoint {
    IpAddress address;
    std::uint16_t port = 0;

    auto operator<=>(const Endpoint&) const = default;
};

// Dotted IPv4 or IPv6 text, without zone.
std::optional<IpAddress> parseIpAddress(std::string_view text);
std::string formatIpAddress(const IpAddress& address);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries; any other as it is.
IpAddress unmapped(const IpAddress& address);
inline Endpoint unmapped(const Endpoint& endpoint) {
    return {unmapped(endpoint.address), endpoint.port};
}
// An IPv4 address as an IPv6 socket names it (::ffff:a.b.c.d); an IPv6 address as it is.
IpAddress v4Mapped(const IpAddress& address);

// The block an address is counted in: an IPv4 address (also when IPv4-mapped) as text, an IPv6
// address by its /64 ("2001:db8::/64"), since one subscriber is handed a whole /64.
std::string addressBlock(const IpAddress& address);

// The whole of `text` as a decimal port; none for a sign, space, trailing text or a value over 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// "192.0.2.1:51820" or "[2001:db8::1]:51820"; "[::ffff:192.0.2.1]:51820" is read as "192.0.2.1:51820".
std::optional<Endpoint> parseEndpoint(std::string_view text);
std::string formatEndpoint(const Endpoint& endpoint);

}  // namespace quintarel
