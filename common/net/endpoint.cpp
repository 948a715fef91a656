/*
 * Turns IP addresses and endpoints into text and back, and moves addresses between their IPv4 and
 * IPv4-mapped IPv6 forms. parseEndpoint splits its text, hands the halves to parseIpAddress and
 * parsePort, and unmaps the result; parseIpAddress alone leaves a mapped address as IPv6.
 * Malformed text gives an empty optional.
 */
#include "common/net/endpoint.h"

#include "common/platform/inet.h"

#include <algorithm>
#include <charconv>

namespace quintarel {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const IpAddress& address) {
    return address.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    if (text.empty() || text.size() > 45) {
        return std::nullopt;
    }
    // inet_pton reads up to a terminating zero, which a string_view need not have.
    std::string copy(text);
    IpAddress address;
    address.v6 = text.find(':') != std::string_view::npos;
    if (::inet_pton(address.v6 ? AF_INET6 : AF_INET, copy.c_str(), address.bytes.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

std::string formatIpAddress(const IpAddress& address) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
    return buffer;
}

IpAddress unmapped(const IpAddress& address) {
    if (!isV4Mapped(address)) {
        return address;
    }
    // Starting from a fresh value leaves the last twelve bytes zero, so the result compares equal
    // to the same address parsed from IPv4 text.
    IpAddress v4;
    std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
    return v4;
}

IpAddress v4Mapped(const IpAddress& address) {
    if (address.v6) {
        return address;
    }
    IpAddress v6;
    v6.v6 = true;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), v6.bytes.begin());
    std::copy_n(address.bytes.begin(), 4, v6.bytes.begin() + 12);
    return v6;
}

std::string addressBlock(const IpAddress& address) {
    const IpAddress plain = unmapped(address);
    if (!plain.v6) {
        return formatIpAddress(plain);
    }
    IpAddress block = plain;
    // Clears the lower 64 bits: 2001:db8:0:1::5 becomes 2001:db8:0:1::/64.
    std::fill(block.bytes.begin() + 8, block.bytes.end(), 0);
    return formatIpAddress(block) + "/64";
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first non-digit and still succeeds, so "80x" is caught by end
    // falling short of the text; 65536 sets error instead.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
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
        // IPv6 without brackets is refused, since its last group can't be told from a port:
        // 2001:db8::1:80 could be read either way.
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    auto address = parseIpAddress(host);
    auto number = parsePort(port);
    if (!address || !number || address->v6 != text.starts_with('[')) {
        return std::nullopt;
    }
    // An IPv6 socket that takes IPv6 only cannot send to it, so an IPv4-mapped address stands for the
    // IPv4 address it carries.
    return Endpoint{unmapped(*address), *number};
}

std::string formatEndpoint(const Endpoint& endpoint) {
    std::string host = formatIpAddress(endpoint.address);
    std::string port = std::to_string(endpoint.port);
    return endpoint.address.v6 ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace quintarel
