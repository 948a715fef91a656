#include "daemon/wireguard/address.h"

#include "daemon/wireguard/parse_number.h"

#include "common/platform/inet.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quintarel::wireguard {
namespace {

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    if (text.empty() || text.size() > 45) {
        return std::nullopt;
    }
    std::string copy(text);
    IpAddress address;
    if (text.find(':') == std::string_view::npos) {
        if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) != 1) {
            return std::nullopt;
        }
        return address;
    }
    address.v6 = true;
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

std::string formatIpAddress(const IpAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    auto address = parseIpAddress(host);
    auto number = parseNumber<std::uint16_t>(port);
    if (!address || !number || address->v6 != text.starts_with('[')) {
        return std::nullopt;
    }
    // The IPv6 socket takes IPv6 only, so an IPv4-mapped address leaves as the IPv4 address it carries.
    constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address->v6 && std::equal(kMapped.begin(), kMapped.end(), address->bytes.begin())) {
        IpAddress v4;
        std::copy_n(address->bytes.begin() + 12, 4, v4.bytes.begin());
        address = v4;
    }
    return Endpoint{*address, *number};
}

std::string formatEndpoint(const Endpoint& endpoint) {
    std::string host = formatIpAddress(endpoint.address);
    return endpoint.address.v6 ? fmt::format("[{}]:{}", host, endpoint.port)
                               : fmt::format("{}:{}", host, endpoint.port);
}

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
