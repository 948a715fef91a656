#include "daemon/wireguard/address.h"

#include "daemon/wireguard/parse_number.h"

#include <fmt/format.h>

#include <algorithm>

namespace quintarel::wireguard {

std::array<std::uint8_t, 18> endpointBytes(const Endpoint& endpoint, std::size_t& size) {
    std::array<std::uint8_t, 18> out{};
    std::size_t n = endpoint.address.size();
    std::copy_n(endpoint.address.bytes.begin(), n, out.begin());
    out[n] = static_cast<std::uint8_t>(endpoint.port >> 8);
    out[n + 1] = static_cast<std::uint8_t>(endpoint.port);
    size = n + 2;
    return out;
}

Prefix makePrefix(const IpAddress& address, std::uint8_t length) {
    Prefix prefix{address, length};
    for (std::size_t i = 0; i < prefix.address.bytes.size(); ++i) {
        std::size_t bitsHere = length > 8 * i ? std::min<std::size_t>(length - 8 * i, 8) : 0;
        auto mask = static_cast<std::uint8_t>(0xff00u >> bitsHere);
        prefix.address.bytes[i] &= mask;
    }
    return prefix;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto address = parseIpAddress(text.substr(0, slash));
    auto length = parseNumber<unsigned>(text.substr(slash + 1));
    if (!address || !length || *length > address->size() * 8) {
        return std::nullopt;
    }
    return makePrefix(*address, static_cast<std::uint8_t>(*length));
}

std::string formatPrefix(const Prefix& prefix) {
    return fmt::format("{}/{}", formatIpAddress(prefix.address), prefix.length);
}

std::optional<PacketAddresses> readPacketAddresses(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return std::nullopt;
    }
    PacketAddresses out;
    switch (packet[0] >> 4) {
    case 4: {
        if (packet.size() < 20) {
            return std::nullopt;
        }
        out.length = std::size_t{packet[2]} << 8 | packet[3];
        if (out.length < 20 || out.length > packet.size()) {
            return std::nullopt;
        }
        std::copy_n(packet.begin() + 12, 4, out.source.bytes.begin());
        std::copy_n(packet.begin() + 16, 4, out.destination.bytes.begin());
        return out;
    }
    case 6: {
        if (packet.size() < 40) {
            return std::nullopt;
        }
        out.length = 40 + (std::size_t{packet[4]} << 8 | packet[5]);
        if (out.length > packet.size()) {
            return std::nullopt;
        }
        out.source.v6 = out.destination.v6 = true;
        std::copy_n(packet.begin() + 8, 16, out.source.bytes.begin());
        std::copy_n(packet.begin() + 24, 16, out.destination.bytes.begin());
        return out;
    }
    default:
        return std::nullopt;
    }
}

}  // namespace quintarel::wireguard
